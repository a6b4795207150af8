/*
 * Defines the two shared source records, which start without any buffers.
 */
#include "kivo/source_transfer.h"

namespace kivo {

source_transfer_record source_xfer[2];

}  // namespace kivo
