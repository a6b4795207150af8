#include "kivo/source_transfer.h"

#include <cmath>

namespace kivo {

source_transfer_record source_xfer[2];

double db20(double x) { return x < 1e-39 ? -800.0 : 20.0 * std::log10(x); }

}  // namespace kivo
