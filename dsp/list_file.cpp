#include "dsp/list_file.h"

bool read_list_line(std::FILE* list, std::string& line, bool* has_nul) {
  line.clear();
  if (has_nul) *has_nul = false;
  int c = std::fgetc(list);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (c == 0 && has_nul) *has_nul = true;
    line.push_back(static_cast<char>(c));
    c = std::fgetc(list);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
