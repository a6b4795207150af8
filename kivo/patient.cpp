/*
 * Defines the shared patient and last-recording state with its startup values.
 */
#include "kivo/patient.h"

namespace kivo {

patient_record patient = {};
char data_file_name[data_file_name_size] = "Not Saved";
int last_test_type = last_teoae;

}  // namespace kivo
