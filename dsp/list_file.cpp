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

void name_list_add(name_list& list, const char* name) {
  if (!list.tried) {
    list.tried = true;
    if (list.path && list.path[0]) list.file = std::fopen(list.path, "w");
  }
  if (list.file && std::fprintf(list.file, "%s\n", name) < 0) list.failed = true;
}

void name_list_discard(name_list& list) {
  if (!list.file) return;
  std::fclose(list.file);
  list.file = nullptr;
  std::remove(list.path);
}

int name_list_close(name_list& list) {
  if (!list.file) return 0;
  if (std::fclose(list.file) != 0) list.failed = true;
  list.file = nullptr;
  if (!list.failed) return 1;
  std::remove(list.path);
  return -1;
}
