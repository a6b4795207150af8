/*
 * Maps characters to the keys of a US keyboard by range checks and table lookups. One function
 * gives the virtual-key code and the other tells whether Shift is held; both read the same two
 * tables, so an entry changed there changes both answers.
 */
#include "platform/window_keys.h"

#include <cstring>

namespace plat {

namespace {

// Punctuation keys of a US keyboard: the unshifted and shifted characters and the key's
// virtual-key code on the original platform.
struct punct_key {
  char plain, shifted;
  int vk;
};
constexpr punct_key punct_keys[] = {
    {';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
    {'.', '>', 0xBE}, {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
    {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE},
};
constexpr char shifted_digits[] = ")!@#$%^&*(";  // Shift + 0 ... Shift + 9

}  // namespace

int vk_of_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') return c;
  if (c == '\r' || c == '\n') return 0x0D;
  if (c == '\t') return 0x09;
  if (c == 8) return 0x08;
  if (c == 27) return 0x1B;
  if (c == 0) return 0;
  // The position in the string is the digit: '%' stands at index 5 and gives '5'. Zero has to be
  // turned away before this search, because strchr would match the terminating null.
  if (const char* p = std::strchr(shifted_digits, c)) return '0' + static_cast<int>(p - shifted_digits);
  for (const punct_key& k : punct_keys)
    if (c == static_cast<unsigned char>(k.plain) || c == static_cast<unsigned char>(k.shifted))
      return k.vk;
  return 0;
}

bool char_needs_shift(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c != 0 && std::strchr(shifted_digits, c)) return true;
  for (const punct_key& k : punct_keys)
    if (c == static_cast<unsigned char>(k.shifted)) return true;
  return false;
}

}  // namespace plat
