// The registry text file and the sound-card table: the input is the registry's text, walked
// key by key (subkeys and the values the programs ask for), then read as the audio
// library's card records; then the same bytes as the card table's own file "zaph.cfg".
#include <cstdint>
#include <cstring>
#include <string>

#include "audio/io_core.h"
#include "fuzz/fuzz_scratch.h"
#include "platform/card_machine.h"
#include "platform/registry.h"

namespace {

void query_values(plat::hkey k) {
  static const char* const names[] = {"", "CLSID", "Description", "Name", "bits", "left",
                                      "nbps", "ncio", "ncad", "ncda", "ad1_mv_fs"};
  for (const char* name : names) {
    unsigned long type = 0, len = 0;
    // The size first, then into a buffer of exactly that size, then one too small.
    if (plat::reg_query_value(k, name, &type, nullptr, &len) != plat::reg_ok) continue;
    std::string buf(len, '\0');
    unsigned long got = len;
    const long r = plat::reg_query_value(k, name, &type, buf.data(), &got);
    if (r != plat::reg_ok || got > len) __builtin_trap();
    if (len > 0) {
      unsigned long small = len - 1;
      if (plat::reg_query_value(k, name, &type, buf.data(), &small) == plat::reg_ok)
        __builtin_trap();  // a value that does not fit is never given cut
    }
  }
}

void walk(plat::hkey k, int depth) {
  query_values(k);
  if (depth > 6) return;
  for (unsigned long i = 0; i < 64; ++i) {
    char name[256];
    unsigned long len = sizeof name;
    if (plat::reg_enum_key(k, i, name, &len) != plat::reg_ok) break;
    if (len >= sizeof name || name[len] != 0) __builtin_trap();  // terminated, in the buffer
    plat::hkey sub = nullptr;
    if (plat::reg_open_key(k, name, &sub) == plat::reg_ok) {
      walk(sub, depth + 1);
      plat::reg_close_key(sub);
    }
  }
}

void check_cards() {
  for (int row = 0; row < IO_CARD_ROWS; ++row) {
    card_type c;
    io_get_card(&c, row);
    if (strnlen(c.name, sizeof c.name) >= sizeof c.name) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string cfg = fuzz::scratch_path("zaph.cfg");
  const std::string text(reinterpret_cast<const char*>(data), size);
  plat::machine::set_registry_text(text);
  for (plat::hkey root : {plat::hkey_local_machine, plat::hkey_current_user}) {
    plat::hkey k = nullptr;
    if (plat::reg_open_key(root, "", &k) == plat::reg_ok) {
      walk(k, 0);
      plat::reg_close_key(k);
    }
  }
  card_reset_table();
  card_load_registry();
  check_cards();

  if (!fuzz::write_input(cfg, data, size)) return 0;
  setenv("ZAPH.CFG", cfg.c_str(), 1);
  card_reset_table();
  card_load_cfg();
  check_cards();
  return 0;
}
