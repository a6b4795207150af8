// The command line, the batch lists, File New and the sample buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_test_util.h"

namespace {

using namespace vesk;

class Startup : public vt::Fixture {};

TEST_F(Startup, CommandLineOptions) {
  struct {
    std::vector<std::string> args;
    int level_ref;
    std::string list, settings;
    int mono, print, load;
  } cases[] = {
      {{}, level_ref_spl, "", "vesk.ini", 0, 0, 0},
      {{"-HL"}, level_ref_hl, "", "vesk.ini", 0, 0, 0},
      {{"-HL", "-SIL"}, level_ref_sil, "", "vesk.ini", 0, 0, 0},
      {{"-HL", "-SPL"}, level_ref_spl, "", "vesk.ini", 0, 0, 0},
      {{"-hl"}, level_ref_spl, "", "vesk.ini", 0, 0, 0},    // case matters
      {{"-HLX"}, level_ref_spl, "", "vesk.ini", 0, 0, 0},   // the whole word
      {{"-SILENT"}, level_ref_spl, "", "vesk.ini", 0, 0, 0},
      {{"-f", "list.txt", "-i", "my.ini"}, level_ref_spl, "list.txt", "my.ini", 0, 0, 0},
      {{"-fast", "l2", "-input", "i2"}, level_ref_spl, "l2", "i2", 0, 0, 0},  // by letter
      {{"-f"}, level_ref_spl, "", "vesk.ini", 0, 0, 0},      // a trailing -f is ignored
      {{"-i"}, level_ref_spl, "", "vesk.ini", 0, 0, 0},
      {{"-m", "-p", "-r"}, level_ref_spl, "", "vesk.ini", 1, 1, 1},
      {{"-r1024", "-print", "-x", "-"}, level_ref_spl, "", "vesk.ini", 0, 1, 1},
  };
  for (const auto& c : cases) {
    vt::startup_values().restore();
    parse(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(level_reference.at, c.level_ref) << shown;
    EXPECT_EQ(std::string(list_file_name), c.list) << shown;
    EXPECT_EQ(std::string(settings_file_name), c.settings) << shown;
    EXPECT_EQ(mono_request * 100 + print_each * 10 + recompute_load,
              c.mono * 100 + c.print * 10 + c.load)
        << shown;
  }
}

TEST_F(Startup, PlainNamesGoToTheBatchListWildcardsDoNot) {
  plat::copy_text(batch_list_name, "batch.fnf");
  parse({"a.tth", "*.tth", "-p", "b?.cal", "c.cal"});
  EXPECT_STREQ(batch_list_name, "batch.fnf");
  EXPECT_EQ(vt::read_file("batch.fnf"), "a.tth\nc.cal\n");
  // Without plain names there is no list, and the name is cleared.
  plat::copy_text(batch_list_name, "other.fnf");
  parse({"*.tth", "-p"});
  EXPECT_STREQ(batch_list_name, "");
  EXPECT_FALSE(vt::exists("other.fnf"));
  // A list that cannot be created is said so, and there is no list.
  plat::copy_text(batch_list_name, "no/such/folder/batch.fnf");
  fwt::post_char(' ');
  parse({"a.tth"});
  EXPECT_STREQ(batch_list_name, "");
}

TEST_F(Startup, OverlongNamesAreRefusedNotCut) {
  fwt::post_char(' ');  // each refusal is shown in a message box
  fwt::post_char(' ');
  parse({"-f", std::string(128, 'f'), "-i", std::string(200, 'i')});
  EXPECT_STREQ(list_file_name, "");
  EXPECT_STREQ(settings_file_name, "vesk.ini");
  parse({"-f", std::string(127, 'f'), "-i", std::string(127, 'i')});
  EXPECT_EQ(std::string(list_file_name), std::string(127, 'f'));
  EXPECT_EQ(std::string(settings_file_name), std::string(127, 'i'));
}

TEST_F(Startup, TheProgramFolderComesFromTheProgramPath) {
  parse({});
  program_folder.clear();
  std::vector<std::string> args = {"/opt/lab/bin/vesk"};
  storage = args;
  pointers = {storage[0].data(), nullptr};
  arg_count = 1;
  arg_vector = pointers.data();
  parse_command_line();
  EXPECT_EQ(program_folder, "/opt/lab/bin/");
}

// Each step of a printed batch run: the screen dump goes to the print port, so the dumps
// show which lines were taken as files.
TEST_F(Startup, PrintedBatchShowsEveryLineAndNamesNothingFromCommentsOrBadLines) {
  print_each = 1;
  plat::copy_text(print_settings.port, "dump.eps");
  print_settings.type.at = 0;
  std::string list = "a.tth   ; first\n\n; a comment line\n" + std::string(200, 'x') + "\n" +
                     std::string("bad\0name.tth\n", 13) + "b.tth\r\n";
  vt::write_file("list.txt", list);
  for (int i = 0; i < 4; ++i) fwt::post_char('x');  // each ends one 2 s hold
  ASSERT_EQ(batch_files("list.txt"), 1);
  EXPECT_EQ(poll_event(), 0) << "one hold per line that names something";
  // Four lines named something (a.tth, the long one, the one with a NUL, b.tth): four
  // dumps, each held 2 s unless an event ends the wait.
  EXPECT_TRUE(vt::exists("dump.eps"));
  EXPECT_STREQ(open_file_name, "b.tth");
  EXPECT_EQ(batch_files("no-such-list.txt"), 0);
}

TEST_F(Startup, ListsOfManyEntriesAreReadToTheEnd) {
  print_each = 1;
  plat::copy_text(print_settings.port, "dump.eps");
  std::string list;
  for (int i = 0; i < 100; ++i) list += "f" + std::to_string(i) + ".tth\n";
  vt::write_file("list.txt", list);
  // Every wait of 2 s is ended early by a pending event that is not Esc.
  for (int i = 0; i < 100; ++i) fwt::post_char('x');
  ASSERT_EQ(batch_files("list.txt"), 1);
  EXPECT_STREQ(open_file_name, "f99.tth");
}

TEST_F(Startup, BatchWithoutPrintWaitsForSpaceAndEscEndsTheList) {
  print_each = 0;
  vt::write_file("list.txt", "one.tth\ntwo.tth\nthree.tth\n");
  // one.tth: the message box takes 'x', then Space goes on; two.tth: the box takes 'x',
  // other keys are passed over until Esc ends the list.
  for (int c : {int{'x'}, int{' '}, int{'x'}, int{'q'}, 27}) fwt::post_char(c);
  ASSERT_EQ(batch_files("list.txt"), 1);
  EXPECT_STREQ(open_file_name, "two.tth");
  EXPECT_TRUE(fwt::screen_has_text("Batching"));
}

TEST_F(Startup, BatchListsShowFinishedAndKeepTheEventForTheMenuBar) {
  print_each = 1;
  plat::copy_text(print_settings.port, "dump.eps");
  vt::write_file("batch.fnf", "a.tth\n");
  plat::copy_text(batch_list_name, "batch.fnf");
  fwt::post_char('x');  // ends the 2 s hold
  fwt::post_char('k');  // the event that ends the Finished wait
  run_batch_lists();
  EXPECT_EQ(peek_event(), 'k');
  post_event(0);
  // The lists stay: a later turn of the main loop shows them again.
  EXPECT_STREQ(batch_list_name, "batch.fnf");
  // Without lists nothing is shown and nothing waits.
  batch_list_name[0] = 0;
  run_batch_lists();
}

TEST_F(Startup, FileNewReadsTheSettingsAgainUnderTheIName) {
  vt::write_file("vesk.ini", "[HEARING]\nLevel_start = 20\n");
  vt::write_file("other.ini", "[HEARING]\nLevel_start = 30\n");
  set_defaults();
  read_settings();
  parse({"-i", "other.ini", "-HL"});
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 20);  // the first reading: the default name
  plat::copy_text(patient.last_name, "Doe");
  plat::copy_text(patient.comment, "left ear only");
  patient.ear = 'R';
  plat::copy_text(cal_file_name, "26C03H00.CAL");
  stored_sensitivities.MP = 0.07f;
  level_reference.at = level_ref_fpl;
  EXPECT_EQ(file_new(), 27);
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 30);
  EXPECT_EQ(level_reference.at, level_ref_hl);
  EXPECT_STREQ(patient.last_name, "");
  EXPECT_STREQ(patient.comment, "");
  EXPECT_EQ(patient.ear, 'R');
  EXPECT_STREQ(cal_file_name, "");
  EXPECT_FLOAT_EQ(working_sensitivities.MP, 0.07f);
  EXPECT_DOUBLE_EQ(plot_mp, working_sensitivities.MP);
}

TEST_F(Startup, SampleBuffersOfBoardType2) {
  alloc_buffers();
  EXPECT_EQ(xfer_image.word[dsp_bw_board], 2);
  EXPECT_EQ(xfer_image.word[dsp_bw_inputs], 1);
  EXPECT_EQ(xfer_image.word[dsp_bw_word_size], 1);
  EXPECT_EQ(board_base, 0);
  EXPECT_EQ(xfer_address, 0x10000);
  EXPECT_EQ(buffer_capacity, 16384);
  EXPECT_EQ(view_offset, 8192);
  EXPECT_EQ(stim_buf2 - stim_buf, 8192);
  EXPECT_EQ(reinterpret_cast<char*>(kept_average) - reinterpret_cast<char*>(stim_copy), 16384);
  EXPECT_EQ(sum_a, work_buf);
  EXPECT_EQ(sum_b - sum_a, 8192);
  // Zeroed, and every byte usable (2 x capacity x 4 bytes each).
  for (int i = 0; i < sample_buffer_words(); ++i) ASSERT_EQ(stim_buf[i] | stim_copy[i], 0);
  for (int i = 0; i < 2 * buffer_capacity; ++i) ASSERT_EQ(work_buf[i], 0.0f);
  stim_buf[sample_buffer_words() - 1] = 1;
  stim_copy[sample_buffer_words() - 1] = 1;
  work_buf[2 * buffer_capacity - 1] = 1;
}

TEST_F(Startup, OutOfMemoryEndsTheProgramWithAFailureStatus) {
  fwt::stop_watchdog();  // the exit must not find its thread running
  EXPECT_EXIT(
      {
        static int calls = 0;
        sample_block_alloc = [](size_t bytes) -> void* {
          return ++calls > 2 ? nullptr : std::calloc(bytes, 1);
        };
        alloc_buffers();
      },
      ::testing::ExitedWithCode(1),
      "VESK - Hearing Threshold Test\nVESK version 2.39, 20-Aug-20\n.*\n.*\n"
      "Not enough memory!  Program aborted!");
  fwt::start_watchdog();
}

}  // namespace
