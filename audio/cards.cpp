// The sound-card table: built-in rows, replaced at initialisation from the registry or
// from the configuration file "zaph.cfg", and the row search that describes a device.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/io_core.h"
#include "platform/crt.h"
#include "platform/registry.h"

namespace {

// Keeps one array of card records, with sample format, channel counts and full-scale volts, and
// maps a device to a row by its name. The array gets built-in values on first use, and the two
// loaders then overwrite rows through io_set_card. io_card_index compares the device name with the
// row names in order and falls back to row 0. The volt getter and setter work on the row it finds,
// so devices that match the same row share their volts.
card_type builtin_row(const char* name, int bits, int left, int nbps, int ncad, int ncda,
                      double ad0, double da0) {
  card_type r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  r.bits = bits;
  r.left = left;
  r.nbps = nbps;
  r.ncad = ncad;
  r.ncda = ncda;
  // Only channel 0 gets a value here; io_card_index later spreads it over the card's other
  // channels.
  r.ad[0] = ad0;
  r.da[0] = da0;
  return r;
}

card_type cards[IO_CARD_ROWS];
// io_get_card returns an empty record from this row on. io_card_index counts again, so a row
// appended by io_set_card becomes visible after that.
int card_rows = IO_CARD_ROWS;
bool cards_ready = false;

void load_builtin() {
  for (card_type& c : cards) c = card_type{};
  cards[0] = builtin_row("Default", 16, 0, 2, 2, 2, 2.66, 2.56);
  cards[1] = builtin_row("M-Audio Delta", 24, 8, 4, 2, 2, 1.826, 1.767);
  cards[2] = builtin_row("CardDeluxe Analog", 24, 8, 4, 2, 2, 10.2, 4.875);
  cards[3] = builtin_row("Indigo io", 24, 8, 4, 2, 2, 2.357, 2.19);
  cards[4] = builtin_row("Gina24", 24, 8, 4, 2, 8, 10.37, 10.25);
  cards[5] = builtin_row("Gina3G", 24, 8, 4, 2, 6, -8.183, 7.849);
  cards[6] = builtin_row("Layla3G", 24, 8, 4, 8, 8, 4.292, 7.995);
  cards[7] = builtin_row("LynxTWO-B", 24, 8, 4, 2, 6, 11.06, 11.009);
  cards[8] = builtin_row("MOTU UltraLite mk3", 24, 8, 4, 6, 8, 10, 10);
  cards[9] = builtin_row("Analog 1 (1) ASIO", 24, 8, 4, 2, 2, 12.734, 4.454);
  cards[10] = builtin_row("Babyface", 24, 8, 4, 2, 2, 12.734, 4.454);
  card_rows = IO_CARD_ROWS;
  cards_ready = true;
}

void ensure_table() {
  if (!cards_ready) load_builtin();
}

// True when key is a prefix of text, ignoring case. An empty key matches any text, so
// io_card_index tests for empty names first.
bool starts_nocase(const char* text, const char* key) {
  for (; *key; ++key, ++text)
    if (!*text || std::tolower(static_cast<unsigned char>(*text)) !=
                      std::tolower(static_cast<unsigned char>(*key)))
      return false;
  return true;
}

// A character that counts as a blank: codes up to 32, taken as signed bytes, so that bytes
// 128-255 are blanks too.
inline bool blank(char c) { return static_cast<signed char>(c) <= 32; }

// Decimal integer as atoi reads it, without its overflow: values beyond int stay at its ends.
int read_int(const char* s) {
  errno = 0;
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The value of a line begins `at` characters in; a shorter line has an empty value.
const char* value_at(const char* line, size_t at) {
  size_t len = std::strlen(line);
  return line + (at < len ? at : len);
}

void copy_name(char dst[40], const char* src) {
  size_t n = strnlen(src, 39);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Leaves *out alone on failure, so the caller keeps its default. The bits are taken as signed:
// 4294959113 is read as -8183, which allows negative millivolts.
bool read_dword(plat::hkey k, const char* name, int* out) {
  uint32_t v = 0;
  unsigned long len = sizeof v, type = 0;
  if (plat::reg_query_value(k, name, &type, &v, &len) != plat::reg_ok) return false;
  if (type != plat::reg_dword || len != 4) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

void card_reset_table() { load_builtin(); }

void io_get_card(card_type* out, int row) {
  ensure_table();
  if (!out) return;
  if (row < 0 || row >= card_rows || row >= IO_CARD_ROWS)
    *out = card_type{};
  else
    *out = cards[row];
}

void io_set_card(const card_type& record, int row) {
  ensure_table();
  if (row < 0 || row >= IO_CARD_ROWS) return;
  cards[row] = record;
  cards[row].name[39] = 0;
}

int io_card_index(int dev) {
  ensure_table();
  if (io_device_count == 0 || !io_valid(dev)) return 0;
  card_rows = IO_CARD_ROWS;
  for (int r = 0; r < IO_CARD_ROWS; ++r) {
    if (cards[r].name[0] == 0) {
      card_rows = r;
      break;
    }
    card_type& c = cards[r];
    // A zero in a channel the card has means "as channel 0", and the filled value stays in the
    // table. With ncda 8 and da[0] 10.25, da[1] to da[7] become 10.25; with ncad 2 only ad[1] is
    // filled.
    if (c.ad[0] != 0)
      for (int k = 1; k < (c.ncad < 8 ? c.ncad : 8); ++k)
        if (c.ad[k] == 0) c.ad[k] = c.ad[0];
    if (c.da[0] != 0)
      for (int k = 1; k < (c.ncda < 8 ? c.ncda : 8); ++k)
        if (c.da[k] == 0) c.da[k] = c.da[0];
  }
  const char* name = io_backend_name(dev);
  if (!name) name = "";
  // The first matching row wins, so a name that is the prefix of another must stand after it to
  // let the longer one match.
  for (int r = 0; r < card_rows; ++r)
    if (cards[r].name[0] && starts_nocase(name, cards[r].name)) return r;
  return 0;
}

int io_card_info(int dev, card_type* out) {
  io_init();
  int row = io_card_index(dev);
  io_get_card(out, row);
  return row;
}

void io_get_volts(int dev, double da[8], double ad[8]) {
  io_init();
  if (!io_valid(dev)) return;
  card_type c;
  io_get_card(&c, io_card_index(dev));
  if (da) std::memcpy(da, c.da, sizeof c.da);
  if (ad) std::memcpy(ad, c.ad, sizeof c.ad);
}

void io_set_volts(int dev, const double da[8], const double ad[8]) {
  io_init();
  if (!io_valid(dev)) return;
  int row = io_card_index(dev);
  card_type c;
  io_get_card(&c, row);
  // A null array keeps that side's present volts. A zero after channel 0 does not last: da of 5, 0
  // with ncda 2 reads back as 5, 5.
  if (da) std::memcpy(c.da, da, sizeof c.da);
  if (ad) std::memcpy(c.ad, ad, sizeof c.ad);
  io_set_card(c, row);
}

int card_load_registry() {
  ensure_table();
  plat::hkey info = nullptr;
  if (plat::reg_open_key(plat::hkey_local_machine, "SOFTWARE\\CVLN\\ZAPH\\CardInfo", &info) !=
      plat::reg_ok)
    return 1;
  for (int n = 0; n < IO_CARD_ROWS; ++n) {
    card_type rec{};
    char sub[32];
    std::snprintf(sub, sizeof sub, "CardType%d", n);
    plat::hkey k = nullptr;
    if (plat::reg_open_key(info, sub, &k) != plat::reg_ok) {
      // A missing subkey empties the row, so the search ends there, whereas a subkey without a
      // usable Name leaves the row as it was.
      io_set_card(rec, n);
      continue;
    }
    char name[40];
    unsigned long len = sizeof name, type = 0;
    if (plat::reg_query_value(k, "Name", &type, name, &len) != plat::reg_ok ||
        type != plat::reg_sz) {
      plat::reg_close_key(k);
      continue;
    }
    name[sizeof name - 1] = 0;
    copy_name(rec.name, name);
    int v;
    if (read_dword(k, "bits", &v)) rec.bits = v;
    if (read_dword(k, "left", &v)) rec.left = v;
    if (read_dword(k, "nbps", &v)) rec.nbps = v;
    // ncio sets both counts and must be read before ncad and ncda, which then override one side.
    if (read_dword(k, "ncio", &v)) rec.ncad = rec.ncda = v;
    if (read_dword(k, "ncad", &v)) rec.ncad = v;
    if (read_dword(k, "ncda", &v)) rec.ncda = v;
    if (read_dword(k, "gdsr", &v)) rec.gdsr = v;
    // Millivolts become volts: 2660 gives 2.66. The common value goes to all eight channels first,
    // and the numbered values below then replace single ones.
    if (read_dword(k, "ad_mv_fs", &v) && v != 0)
      for (double& x : rec.ad) x = v * 0.001;
    if (read_dword(k, "da_mv_fs", &v) && v != 0)
      for (double& x : rec.da) x = v * 0.001;
    for (int d = 1; d <= 8; ++d) {
      char key[16];
      std::snprintf(key, sizeof key, "ad%d_mv_fs", d);
      if (read_dword(k, key, &v)) rec.ad[d - 1] = v * 0.001;
      std::snprintf(key, sizeof key, "da%d_mv_fs", d);
      if (read_dword(k, key, &v)) rec.da[d - 1] = v * 0.001;
    }
    plat::reg_close_key(k);
    io_set_card(rec, n);
  }
  plat::reg_close_key(info);
  return 0;
}

// Reads up to eight blank-separated millivolt numbers into volts; when they run out, the last one
// repeats. "2660 2560" gives 2.66 and then 2.56 seven times, and empty or null text gives eight
// zeros.
void card_parse_mv(const char* text, double out[8]) {
  const char* p = text ? text : "";
  int last = 0;
  for (int ch = 0; ch < 8; ++ch) {
    while (*p && blank(*p)) ++p;
    if (*p) {
      last = read_int(p);
      while (*p && !blank(*p)) ++p;
    }
    out[ch] = last * 0.001;
  }
}

// Characters that are not hex digits are passed over rather than ending the number, so "0x1F"
// gives 31. Beyond eight digits the highest ones shift out.
int card_parse_hex(const char* text) {
  const char* p = text ? text : "";
  while (*p && blank(*p)) ++p;
  unsigned v = 0;
  for (; *p; ++p) {
    char c = *p;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d >= 0) v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<int>(v);
}

void card_load_cfg() {
  ensure_table();
  std::string path = plat::env("ZAPH.CFG");
  if (path.empty())
    path = "C:/Program Files/CVLN/ZAPH/zaph.cfg";
  else if (path.size() > 255)
    path.resize(255);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return;
  char line[80];
  int n = -1;
  card_type rec{};
  while (std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    while (len > 0 && blank(line[len - 1])) line[--len] = 0;
    if (starts_nocase(line, "[CardType")) {
      // The prefix is nine characters long, so "[CardType3]" leaves "3]", of which read_int takes
      // 3.
      n = read_int(value_at(line, 9));
      rec = card_type{};
    } else if (starts_nocase(line, "Name")) {
      copy_name(rec.name, value_at(line, 5));
    } else if (starts_nocase(line, "bits")) {
      rec.bits = read_int(value_at(line, 5));
    } else if (starts_nocase(line, "left")) {
      rec.left = read_int(value_at(line, 5));
    } else if (starts_nocase(line, "nbps")) {
      rec.nbps = read_int(value_at(line, 5));
    } else if (starts_nocase(line, "ncad")) {
      rec.ncad = read_int(value_at(line, 5));
    } else if (starts_nocase(line, "ncda")) {
      rec.ncda = read_int(value_at(line, 5));
    } else if (starts_nocase(line, "gdsr")) {
      rec.gdsr = card_parse_hex(value_at(line, 5));
    } else if (starts_nocase(line, "ad_mv_fs")) {
      card_parse_mv(value_at(line, 9), rec.ad);
    } else if (starts_nocase(line, "da_mv_fs")) {
      card_parse_mv(value_at(line, 9), rec.da);
    } else {
      // A line that begins with no known key, such as a blank one, stores the section's record.
      // Setting n to -1 keeps further such lines from storing it again; a row number outside the
      // table is parsed but dropped.
      if (n >= 0 && n < IO_CARD_ROWS) io_set_card(rec, n);
      n = -1;
    }
  }
  std::fclose(f);
}
