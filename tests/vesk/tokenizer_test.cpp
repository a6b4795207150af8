// The line tokenizer and the whole-word keyword matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crt.h"
#include "vesk/settings.h"

namespace {

using namespace vesk;

// The tokens of a line as the settings reader sees it: comment cut, then next_token with
// reset for the first and without for the rest.
std::vector<std::string> tokens_of(const std::string& line, int count) {
  // The line goes into the shared line_buffer, which next_token reads without being handed it. The
  // read position outlives this call, so a test can take one token here and then ask rest_of_line
  // for what follows.
  plat::copy_text(line_buffer, line.c_str());
  cut_comment(line_buffer);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(next_token(i == 0));
  return out;
}

// A blank ends only the first token; later ones run to the next '=' or ':' and lose just their
// outer blanks, so "Label=Hearing Lab 2" gives a value with its blanks inside.
TEST(Tokenizer, KeysEndAtBlanksValuesKeepThem) {
  struct {
    const char* line;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Level_start=40", {"Level_start", "40", ""}},
      {"Level_start = 40", {"Level_start", "40", ""}},
      {"   Level_start =   40   ", {"Level_start", "40", ""}},  // indented, blanks around
      {"\tMin_gap\t0.5", {"Min_gap", "0.5", ""}},
      {"Port: LPT1", {"Port", "LPT1", ""}},
      {"Label=Hearing Lab 2", {"Label", "Hearing Lab 2", ""}},
      {"Level_start 40", {"Level_start", "40", ""}},     // a blank ends the first token
      {"rate = 44100 ; the clock", {"rate", "44100", ""}},  // the comment is cut
      {"; only a comment", {"", ""}},
      {"[HEARING]", {"[HEARING]", ""}},
      {"[HEARING] ; section", {"[HEARING]", ""}},
      {"Calibrate = C:\\stim\\a.tok", {"Calibrate", "C", "\\stim\\a.tok"}},  // ':' separates
      {"a = b c d\r\n", {"a", "b c d", ""}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) {
    // The length of the expected list sets how many tokens are asked for, so a row can also ask
    // past the end of its line.
    EXPECT_EQ(tokens_of(c.line, static_cast<int>(c.tokens.size())), c.tokens) << c.line;
  }
}

TEST(Tokenizer, CutCommentEndsAtSemicolonCrOrLfAndDropsTrailingBlanks) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.tth   ; the left ear", "a.tth"},
      {"name with blanks.tth  \r\n", "name with blanks.tth"},
      {"x;y;z", "x"},
      {"   ", ""},
      {"one\rtwo", "one"},
  };
  for (const auto& c : cases) {
    // cut_comment shortens the text in place, so each case needs a writable copy.
    char line[64];
    plat::copy_text(line, c.in);
    cut_comment(line);
    EXPECT_STREQ(line, c.out) << c.in;
  }
}

TEST(Tokenizer, AnOverlongTokenKeepsItsHeadAndIsMarked) {
  const std::string value(100, 'v');
  // Of the 100 characters 79 are kept and the other 21 are skipped up to the '=', so the third
  // token is "7" and not the leftover v's.
  EXPECT_EQ(tokens_of("key = " + value + " = 7", 3),
            (std::vector<std::string>{"key", std::string(79, 'v'), "7"}));
  tokens_of("key = " + value, 2);
  EXPECT_TRUE(token_cut);
  // A short value after the long one shows that the mark does not stick.
  tokens_of("key = short", 2);
  EXPECT_FALSE(token_cut);
}

TEST(Tokenizer, RestOfLineSkipsSeparatorsButKeepsBlanks) {
  tokens_of("Label: Lab", 1);
  EXPECT_STREQ(rest_of_line(), " Lab");
  tokens_of("Label=Hearing Lab 2", 1);
  EXPECT_STREQ(rest_of_line(), "Hearing Lab 2");
  tokens_of("Label", 1);
  EXPECT_STREQ(rest_of_line(), "");
}

// The result is the 1-based place in the table, 0 for no match: "dsp" gives 2 although "DSP_code"
// comes first and begins with it. Leading blanks are ignored.
TEST(Tokenizer, MatchKeywordIsWholeWordAndCaseBlind) {
  const char* const table[] = {"DSP_code", "DSP", "Level_start", ""};
  struct {
    const char* word;
    int index;
  } cases[] = {
      {"DSP_code", 1}, {"dsp", 2}, {"  level_START", 3}, {"DSP_cod", 0},
      {"DSP_codes", 0}, {"Level", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(match_keyword(c.word, table), c.index) << c.word;
}

}  // namespace
