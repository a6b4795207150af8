// The patient information that every data file carries: its 132 bytes are stored as they
// stand in the TEOAE token files and read back from them, so the layout is a file format.
// Also the name of the last recording and the kind of test it came from, which the save,
// the viewers and the data-file headers share.
#pragma once
#include <cstdint>

namespace kivo {

struct patient_record {
  char comment[70];
  char threshold[12];
  char last_name[13];
  char first_name[12];
  char ear;  // 'L' or 'R'
  char id[12];
  char dob[12];
};
static_assert(sizeof(patient_record) == 132, "the patient record is a file layout");

extern patient_record patient;

// The name of the last recording; "Not Saved" until a save gave it its dated name.
constexpr int data_file_name_size = 128;
extern char data_file_name[data_file_name_size];

// 0 TEOAE, 1 DPOAE, 2 calibration: the kind of the recording shown last.
enum { last_teoae = 0, last_dpoae = 1, last_calibration = 2 };
extern int last_test_type;

}  // namespace kivo
