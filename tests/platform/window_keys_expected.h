// What typing the keys "Enter Esc Tab Shift+Tab Backspace F1 F10 Home End PgUp PgDn Up
// Down Left Right Ins Del Ctrl+X Shift+Left Ctrl+Home Alt+X a" must deliver, whether the
// keys come from a script or from an X server: the key downs (modifiers left out), the
// characters and the system keys, with the Shift and Control states of each.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "platform/window.h"

namespace keys_expected {

struct key_message {
  unsigned msg;
  plat::wparam wp;
  bool shift, control;
};

inline std::vector<key_message> typed_keys() {
  const unsigned kd = plat::msg_keydown, ch = plat::msg_char, sk = plat::msg_syskeydown,
                 sc = plat::msg_syschar;
  return {
      {kd, 0x0D, 0, 0}, {ch, 13, 0, 0}, {kd, 0x1B, 0, 0}, {ch, 27, 0, 0},
      {kd, 0x09, 0, 0}, {ch, 9, 0, 0},  {kd, 0x09, 1, 0}, {ch, 9, 1, 0},
      {kd, 0x08, 0, 0}, {ch, 8, 0, 0},  {kd, 0x70, 0, 0}, {sk, 0x79, 0, 0},
      {kd, plat::vk_home, 0, 0}, {kd, plat::vk_end, 0, 0}, {kd, plat::vk_prior, 0, 0},
      {kd, plat::vk_next, 0, 0}, {kd, plat::vk_up, 0, 0},  {kd, plat::vk_down, 0, 0},
      {kd, plat::vk_left, 0, 0}, {kd, plat::vk_right, 0, 0}, {kd, plat::vk_insert, 0, 0},
      {kd, plat::vk_delete, 0, 0},
      {kd, 'X', 0, 1}, {ch, 24, 0, 1}, {kd, plat::vk_left, 1, 0}, {kd, plat::vk_home, 0, 1},
      {sk, 'X', 0, 0}, {sc, 'x', 0, 0}, {kd, 'A', 0, 0}, {ch, 'a', 0, 0},
  };
}

inline bool is_modifier(plat::wparam vk) {
  return vk == plat::vk_shift || vk == plat::vk_control || vk == plat::vk_menu;
}

// Whether a message is one that typed_keys() lists.
inline bool is_typed(unsigned msg, plat::wparam wp) {
  return msg == plat::msg_char || msg == plat::msg_syschar ||
         ((msg == plat::msg_keydown || msg == plat::msg_syskeydown) && !is_modifier(wp));
}

// Compares what arrived (any record with msg, wp, shift and control) with the list.
template <class Got>
void expect_typed(const std::vector<Got>& got, const std::vector<key_message>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].msg, expected[i].msg) << i;
    EXPECT_EQ(got[i].wp, expected[i].wp) << i;
    EXPECT_EQ(got[i].shift, expected[i].shift) << i;
    EXPECT_EQ(got[i].control, expected[i].control) << i;
  }
}

}  // namespace keys_expected
