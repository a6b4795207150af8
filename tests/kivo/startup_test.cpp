// The command line, the batch list files and the sample buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_test_util.h"

namespace {

using namespace kivo;

// The tests drive the parser through the same globals that main's arguments would fill, then look
// at the name buffers, at batch_print and at files written to the working folder.
class Startup : public kt::Fixture {
 protected:
  // Runs one command line given without the program name, which is put in front here. It can be
  // called repeatedly in a test. Only the argument globals are replaced, so what an earlier parse
  // stored elsewhere stays.
  void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kivo");
    storage = args;
    pointers.clear();
    // The pointers refer to the strings' own characters, so storage must not change after this
    // loop.
    for (std::string& a : storage) pointers.push_back(a.data());
    // As with main's argv, a null ends the array and arg_count leaves it out.
    pointers.push_back(nullptr);
    arg_count = static_cast<int>(storage.size());
    arg_vector = pointers.data();
    parse_command_line();
  }
  // Members rather than locals, because arg_vector still points into them after parse returns.
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

TEST_F(Startup, PlainNamesGoToTheTemporaryListWildcardsDoNot) {
  // The list's file name must be set before parsing, since the parser writes the plain names to
  // that file.
  std::snprintf(batch_list_name, sizeof batch_list_name, "26C03B00.TMP");
  parse({"a.dat", "b.tok", "*.dat", "c?.cal"});
  EXPECT_STREQ(batch_list_name, "26C03B00.TMP");
  EXPECT_EQ(kt::read_file("26C03B00.TMP"), "a.dat\nb.tok\n");
}

TEST_F(Startup, NoPlainNamesEmptiesTheListName) {
  std::snprintf(batch_list_name, sizeof batch_list_name, "26C03B00.TMP");
  parse({"*.dat", "-p"});
  EXPECT_STREQ(batch_list_name, "");
  EXPECT_FALSE(kt::exists("26C03B00.TMP"));
  EXPECT_EQ(batch_print, 1);
}

// Creation fails because the folder does not exist. The emptied name then reads the same as when
// no plain name was given.
TEST_F(Startup, AListThatCannotBeCreatedEmptiesTheName) {
  std::snprintf(batch_list_name, sizeof batch_list_name, "no/such/folder/B.TMP");
  parse({"a.dat"});
  EXPECT_STREQ(batch_list_name, "");
}

TEST_F(Startup, OptionsByTheirSecondCharacter) {
  std::snprintf(batch_list_name, sizeof batch_list_name, "L.TMP");
  // "-fast" counts as f and "-input" as i, and each takes the next argument as its value, so
  // list.txt and my.ini stay out of the temporary list. "-x", "-r1000" and a lone "-" are passed
  // over without taking a value.
  parse({"-fast", "list.txt", "-input", "my.ini", "-x", "-r1000", "-", "name.dat"});
  EXPECT_STREQ(list_option_name, "list.txt");
  EXPECT_STREQ(settings_file_name, "my.ini");
  EXPECT_EQ(kt::read_file("L.TMP"), "name.dat\n");
  EXPECT_EQ(batch_print, 0);
}

TEST_F(Startup, FOrIAsTheLastArgumentChangesNothing) {
  parse({"-f"});
  EXPECT_STREQ(list_option_name, "");
  parse({"-i"});
  EXPECT_STREQ(settings_file_name, "kivo.ini");
}

TEST_F(Startup, OverlongNamesAreRefusedNotCut) {
  const std::string long_list(128, 'f');
  const std::string long_ini(256, 'i');
  parse({"-f", long_list, "-i", long_ini});
  EXPECT_STREQ(list_option_name, "");
  EXPECT_STREQ(settings_file_name, "kivo.ini");
  // The longest names that fit: 127 characters for the list and 255 for the settings file. One
  // more, as above, leaves the previous value standing.
  parse({"-f", std::string(127, 'f'), "-i", std::string(255, 'i')});
  EXPECT_EQ(std::string(list_option_name), std::string(127, 'f'));
  EXPECT_EQ(std::string(settings_file_name), std::string(255, 'i'));
}

TEST_F(Startup, PrintedBatchLogsFilesThatAreNoKivoFiles) {
  batch_print = 1;
  // Three kinds of failure: a file that does not exist, one with foreign content, and a very long
  // name. Each gets its own log line, without the carriage return, and none stops the batch.
  kt::write_file("list.txt", "missing.dat\r\nforeign.txt\n" + std::string(200, 'x') + "\n");
  kt::write_file("foreign.txt", "just some text\n");
  batch_files("list.txt");
  EXPECT_EQ(kt::read_file("kivo.log"),
            "Open error:  missing.dat is not a valid KIVO file\n"
            "Open error:  foreign.txt is not a valid KIVO file\n"
            "Open error:  " + std::string(200, 'x') + " is not a valid KIVO file\n");
  // A later batch run starts the log afresh.
  kt::write_file("list2.txt", "other.dat\n");
  batch_files("list2.txt");
  EXPECT_EQ(kt::read_file("kivo.log"), "Open error:  other.dat is not a valid KIVO file\n");
}

TEST_F(Startup, AnUnreadableListIsSkippedSilently) {
  // Logging is on, so the absent log shows that the list itself was skipped.
  batch_print = 1;
  batch_files("no-such-list.txt");
  EXPECT_FALSE(kt::exists("kivo.log"));
}

TEST_F(Startup, ListLinesEndAtTheirNulAndTheBoundDropsACutLine) {
  struct {
    std::string text;
    long bound;
    std::vector<std::string> lines;
    int last;  // what the reader said at the end: 0 the end, -1 the bound
  } cases[] = {
      {std::string("a.dat\0b.dat\nc.dat\r\n", 19), 100, {"a.dat", "c.dat"}, 0},
      {std::string("\0\n\nx", 4), 100, {"", "", "x"}, 0},
      {"one\ntwo\n", 8, {"one", "two"}, 0},          // the bound on the end of the list
      {"one\ntwo\nthree\n", 8, {"one", "two"}, -1},  // more after it
      {"one\ntwo\n", 6, {"one"}, -1},                // "tw" would name another file
      {"", 10, {}, 0},
  };
  for (const auto& c : cases) {
    kt::write_file("list.txt", c.text);
    std::FILE* f = open_batch_list("list.txt");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    std::string line;
    // The bound covers the whole list, not each line, so the remainder carries over between calls.
    // With 8, "one" and "two" take 4 bytes each with their newlines, and "three" finds nothing
    // left.
    long left = c.bound;
    int r;
    while ((r = next_list_line(f, line, left)) > 0) got.push_back(line);
    std::fclose(f);
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_EQ(r, c.last) << c.text;
  }
  // Nothing but a regular file is a list.
  EXPECT_EQ(open_batch_list("/dev/zero"), nullptr);
  // On some platforms fopen opens a directory for reading without error, so a failed open alone
  // would not refuse it.
  EXPECT_EQ(open_batch_list("."), nullptr);
}

TEST_F(Startup, SampleBuffersOfBoardType3) {
  init_board();
  EXPECT_EQ(xfer_address, 0x18000);
  EXPECT_EQ(board_base, 0);
  EXPECT_EQ(buffer_capacity, 16384);
  EXPECT_EQ(xfer_image.word[dsp_bw_board], 3);
  EXPECT_EQ(xfer_image.word[dsp_bw_word_size], 2);
  EXPECT_EQ(xfer_image.word[dsp_bw_inputs], 1);
  const int cap = buffer_capacity;
  // Counted in elements: each sum holds 32768 samples, twice the board's capacity of 16384.
  EXPECT_EQ(sum_b - sum_a, cap * 2);
  EXPECT_EQ(static_cast<void*>(input16), static_cast<void*>(input32));
  EXPECT_EQ(reinterpret_cast<char*>(stim32) - reinterpret_cast<char*>(stim16), cap * 4);
  // Zeroed, and every byte of the blocks usable.
  for (int i = 0; i < cap * 2; ++i) ASSERT_EQ(sum_a[i] | sum_b[i] | input32[i], 0);
  for (int i = 0; i < cap; ++i) ASSERT_EQ(stim32[i], 0);
  sum_b[cap * 2 - 1] = 1;
  input16[cap * 4 - 1] = 1;
  stim16[cap * 2 - 1] = 1;

  set_input_channels(2);
  EXPECT_EQ(nchan, 2);
  EXPECT_EQ(xfer_image.word[dsp_bw_inputs], 2);
  EXPECT_EQ(buffer_capacity, 16384);
  EXPECT_EQ(sum_b[cap * 2 - 1], 0);  // a new allocation: the contents are gone
  // Counts outside 1 to 2 are brought to the nearer limit: 0 gives 1 and 7 gives 2.
  set_input_channels(0);
  EXPECT_EQ(nchan, 1);
  EXPECT_EQ(xfer_image.word[dsp_bw_inputs], 1);
  set_input_channels(7);
  EXPECT_EQ(nchan, 2);
}

TEST_F(Startup, OutOfMemoryEndsTheProgramWithAFailureStatus) {
  // The process ends at once with the banner and the message; whoever started it sees a
  // failure, not a success.
  EXPECT_EXIT(
      {
        sample_block_alloc = [](size_t bytes) -> void* {
          // Requests of 200000 bytes or more fail, so init_board must ask for at least one block
          // that large for this case to end the program.
          return bytes < 200000 ? std::calloc(bytes, 1) : nullptr;
        };
        init_board();
      },
      ::testing::ExitedWithCode(1), "KIVO  version 4.02.*\n.*Not enough memory!  Program aborted!");
  // The first allocation succeeds here and the change of channel count runs out of memory. The
  // statement runs in a child process, so the replaced allocator does not reach other tests.
  EXPECT_EXIT(
      {
        init_board();
        int calls = 0;
        static int* counter = &calls;
        sample_block_alloc = [](size_t bytes) -> void* {
          // Two blocks are granted and the third is refused, so the failure comes partway through.
          // The count is reached through a static pointer because a lambda without captures cannot
          // use the local variable.
          return ++*counter > 2 ? nullptr : std::calloc(bytes, 1);
        };
        set_input_channels(2);
      },
      ::testing::ExitedWithCode(1), "Not enough memory!  Program aborted!");
}

}  // namespace
