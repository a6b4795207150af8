// The line tokenizer, the keyword matcher and the level-unit parser that every text reader
// of the program shares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo/settings.h"

namespace {

// snprintf cuts the text to the shared buffer and always terminates it, so a line longer than the
// buffer loses its end.
void set_line(const std::string& text) {
  std::snprintf(kivo::line_buffer, sizeof kivo::line_buffer, "%s", text.c_str());
}

// Only the first call passes 1, which restarts at the line start; later calls go on from there.
// Each token is copied into a string before the next call.
std::vector<std::string> tokens_of(const std::string& line, int count) {
  set_line(line);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(kivo::next_token(i == 0));
  return out;
}

// The number of expected tokens sets the number of calls, so a trailing "" checks that a used-up
// line yields an empty token.
struct token_case {
  const char* line;
  std::vector<std::string> tokens;  // as many calls as entries
};

TEST(Tokenizer, SplitsAtSeparatorsAndCutsBlanks) {
  const token_case cases[] = {
      {"rate = 44100\n", {"rate", "44100", ""}},
      {"  key :\tvalue with blanks  \r\n", {"key", "value with blanks", ""}},
      {"a,b = c, d", {"a,b", "c, d"}},                    // blanks and ',' are characters
      {"list = C:\\lists\\a.lst", {"list", "C", "\\lists\\a.lst"}},  // ':' separates
      {"==key==value==", {"key", "value", ""}},
      {"Rate 44100", {"Rate 44100", ""}},                 // no separator: one token
      {"", {"", ""}},
      {"\t\r\n", {"", ""}},
      {"[DPOAE] more text", {"[DPOAE] more text"}},
      {"x=\n", {"x", ""}},
  };
  for (const token_case& c : cases) {
    EXPECT_EQ(tokens_of(c.line, static_cast<int>(c.tokens.size())), c.tokens) << c.line;
  }
}

TEST(Tokenizer, FirstRestartsAtTheLineStart) {
  set_line("one = two");
  EXPECT_STREQ(kivo::next_token(1), "one");
  EXPECT_STREQ(kivo::next_token(0), "two");
  EXPECT_STREQ(kivo::next_token(1), "one");
}

TEST(Tokenizer, OverlongTokenKeepsItsHeadAndItsTailIsNoToken) {
  const std::string key(100, 'k');
  // Of the 100 k's the token keeps 79; the other 21 are skipped, so the second call gives "5" and
  // not the leftover k's.
  std::vector<std::string> t = tokens_of(key + " = 5", 2);
  EXPECT_EQ(t[0], std::string(79, 'k'));
  EXPECT_EQ(t[1], "5");
}

TEST(Tokenizer, UnterminatedLineBufferStaysInBounds) {
  // No terminating zero is left anywhere, so the tokenizer has to stop at the array's end by
  // itself.
  std::memset(kivo::line_buffer, 'a', sizeof kivo::line_buffer);
  std::string t = kivo::next_token(1);
  EXPECT_EQ(t.size(), 79u);
  EXPECT_STREQ(kivo::next_token(0), "");
}

TEST(Tokenizer, RestOfLineFollowsTheTokenWithoutSeparatorsOrNewline) {
  // Only the ':' that ended the token goes; the blank after it and the later ':' stay.
  set_line("Comment: hello: world\n");
  kivo::next_token(1);
  EXPECT_STREQ(kivo::rest_of_line(), " hello: world");
  set_line(";LastName=Smith\n");
  kivo::next_token(1);
  EXPECT_STREQ(kivo::rest_of_line(), "Smith");
  set_line("alone");
  kivo::next_token(1);
  EXPECT_STREQ(kivo::rest_of_line(), "");
}

TEST(Tokenizer, Separators) {
  for (char c : std::string("\t\n\r=:")) EXPECT_TRUE(kivo::is_separator(c)) << int(c);
  for (char c : std::string(" ,;[]a0-")) EXPECT_FALSE(kivo::is_separator(c)) << c;
}

// For keywords the index is the entry's position counted from 1, with 0 for no match; for level
// units it is the unit's code.
struct match_case {
  const char* word;
  int index;
};

TEST(MatchKeyword, PrefixRuleCaseAndOrder) {
  // An entry matches when it is a prefix of the word, so "DSP_codec" gives 1 but "DS" gives 0.
  // Order decides: "rate" hides "Rate2x", and "a" takes "abc" before "ab" is tried. The empty
  // string ends the table.
  static const char* const table[] = {"DSP_code", "DSP", "rate", "Rate2x", "a", "ab", ""};
  const match_case cases[] = {
      {"DSP_code", 1}, {"DSP_codec", 1}, {"dsp_CODE", 1}, {"DSP", 2}, {"DSPx", 2},
      {"DS", 0},       {"Rate2", 3},     {"RATE", 3},     {"  rate", 3},  // leading blanks
      {"ra", 0},       {"Rate2x", 3},    // the first matching entry wins
      {"abc", 5},      {"", 0},          {"x", 0},        {"_DSP", 0},
  };
  for (const match_case& c : cases) EXPECT_EQ(kivo::match_keyword(c.word, table), c.index) << c.word;
}

TEST(MatchKeyword, EmptyTableMatchesNothing) {
  static const char* const empty[] = {""};
  EXPECT_EQ(kivo::match_keyword("anything", empty), 0);
}

TEST(MatchKeyword, BytesAboveAsciiAreOrdinary) {
  static const char* const table[] = {"\xE9t\xE9", ""};
  EXPECT_EQ(kivo::match_keyword("\xE9t\xE9s", table), 1);
  // The two bytes differ by 0x20, just as ASCII cases do, yet must not fold.
  EXPECT_EQ(kivo::match_keyword("\xC9T\xC9", table), 0);  // only ASCII letters fold
}

// V and F count in either case, the S pairs only in capitals. Unrecognized text gives 0, the same
// as SPL, so the result alone cannot tell them apart.
TEST(ParseLevelUnit, LettersAndPairs) {
  const match_case cases[] = {
      {"SPL", 0}, {"SP", 0},  {"SL", 1},  {"V", 2},   {"volts", 2}, {"FPL", 3},
      {"fpl", 3}, {"SIL", 4}, {"sil", 0}, {"sl", 0},  {"dB", 0},    {"D", 0},
      {"S", 0},   {"Sx", 0},  {"", 0},    {"x", 0},   {"Si", 0},
  };
  for (const match_case& c : cases) EXPECT_EQ(kivo::parse_level_unit(c.word), c.index) << c.word;
}

}  // namespace
