/*
 * Reads text lines under an optional byte budget, and writes a list of names whose file is created
 * by the first add and removed at close if anything failed.
 */
#include "dsp/list_file.h"

#include <cerrno>

int read_list_line(std::FILE* list, std::string& line, long* left, bool* has_nul) {
  line.clear();
  if (has_nul) *has_nul = false;
  bool any = false, ended = false;
  for (;;) {
    const int c = std::fgetc(list);
    if (c == EOF) break;
    if (left) {
      // Budget spent: the character goes back for the next read. With 3 left, "abcd" gives "abc"
      // and -1.
      if (*left <= 0) {
        std::ungetc(c, list);
        return -1;
      }
      --*left;
    }
    any = true;
    if (c == '\n') break;
    // From a zero byte on, the line is still consumed and counted but no longer stored.
    if (c == 0) {
      ended = true;
      if (has_nul) *has_nul = true;
    }
    if (!ended) line.push_back(static_cast<char>(c));
  }
  if (!any) return 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return 1;
}

void name_list_add(name_list& list, const char* name) {
  if (!list.tried) {
    list.tried = true;
    errno = 0;
    if (list.path && list.path[0]) list.file = std::fopen(list.path, "w");
    if (!list.file) {
      list.failed = true;
      list.error = errno ? errno : EEXIST;  // no free name for it
    }
  }
  if (list.file && !list.failed && std::fprintf(list.file, "%s\n", name) < 0) {
    list.failed = true;
    list.error = errno;
  }
}

void name_list_discard(name_list& list) {
  if (!list.file) return;
  std::fclose(list.file);
  list.file = nullptr;
  std::remove(list.path);
}

int name_list_close(name_list& list) {
  if (!list.tried) return 0;
  // Buffered text may reach the disk only here, so a full disk can first show as a failed fclose.
  if (list.file && std::fclose(list.file) != 0 && !list.failed) {
    list.failed = true;
    list.error = errno;
  }
  const bool created = list.file != nullptr;
  list.file = nullptr;
  if (!list.failed) return 1;
  if (created) std::remove(list.path);
  return -1;
}
