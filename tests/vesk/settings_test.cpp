// The settings file: every key's rule, sections, bad files, the search, the defaults and
// the count file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "dsp/count_file.h"
#include "vesk_test_util.h"
#include "tests/common/settings_cases.h"

namespace {

using namespace vesk;

using settings_cases::key_case;
using settings_cases::num;

// Checks the settings reader by feeding it short texts or real files and then looking at the
// global records it fills. The table tests go through run_cases: a case holds the text, the
// expression to look at and its expected value as text. The later tests call the reader, the file
// search, set_defaults and the count file functions directly. They all share the global settings,
// so an expectation such as 40 for Level_start holds only while the startup values stand before
// the read.
class Settings : public vt::Fixture {
 protected:
  // The shared runner gets two callbacks, one to put the startup values back and one to read a
  // text. The tables rely on the first between cases: DSP_code becomes "Virtual Probe ASIO" in one
  // case, and the next expects "ASIO" again because its own keys must leave it alone.
  void run_cases(const std::vector<key_case>& cases) {
    settings_cases::run(
        cases, [] { vt::startup_values().restore(); },
        [this](const std::string& text) { read_settings_text(text); });
  }
};

// A number outside its rule gives the startup value and is not clamped: Refresh=600 ends as 0,
// Level_step=0 as 5. Whole-number fields drop the fraction, so 2.9 trials become 2. An unknown
// word leaves the earlier choice standing, which is why UPDN followed by X still reads 2. After a
// colon the blank is dropped for Port but kept for Label, hence " Lab".
TEST_F(Settings, DocumentedCases) {
  run_cases({
      {"[hearing]\nLevel_start=-10\n", V(hearing_settings.Level_start), "-10"},
      {"[HEARING]\nLevel_step=0\n", V(hearing_settings.Level_step), "5"},
      {"[HEARING]\nMax_trials=2.9\n", V(hearing_settings.Max_trials), "2"},
      {"[SYSTEM]\nMP_sensitivity=0.05\n", V(stored_sensitivities.MP), "0.05"},
      {"[SYSTEM]\nRefresh=600\n", V(refresh_time), "0"},
      {"[SYSTEM]\nRefresh=0.5\n", V(refresh_time), "0.5"},
      {"[HEARING]\nAlgo=MEER\n", V(procedure.at), "1"},
      {"[HEARING]\nAlgo=ml\n", V(procedure.at), "0"},
      {"[HEARING]\nAlgo=UPDN\nAlgo=X\n", V(procedure.at), "2"},
      {"[HEARING]\nFreq_set=Single\n", V(frequency_set.at), "3"},
      {"[HEARING]\nFreq_set=Std\n", V(frequency_set.at), "1"},
      {"[HEARING]\nCond_THL=TTH\n", V(conductance.at), "0"},
      {"[HEARING]\nCond_THL=TTH\nCond_THL=THL\n", V(conductance.at), "1"},
      {"[HEARING]\n    Min_gap = 0.25\n", V(hearing_settings.Min_gap), "0.25"},
      {"[PRINTER]\nPort: LPT1\n", T(print_settings.port), "LPT1"},
      {"[PRINTER]\nLabel=Hearing Lab 2\n", T(print_settings.label), "Hearing Lab 2"},
      {"[PRINTER]\nLabel: Lab\n", T(print_settings.label), " Lab"},
      {"[HEARING]\nMaxLev   =   85\n", V(hearing_settings.MaxLev), "85"},
  });
}

// Some cases check two keys through one sum, so a good and a refused value are seen together. LS1
// = 0.2 is taken and LS2 = -3 falls back to 5, giving 5.2. An empty Port falls back to screen.ps.
TEST_F(Settings, SystemAndPrinterKeys) {
  run_cases({
      {"[SYSTEM]\nAD_sensitivity = 1000\n", V(stored_sensitivities.AD), "1000"},
      {"[SYSTEM]\nAD_sensitivity = -1\n", V(stored_sensitivities.AD), "0"},
      {"[SYSTEM]\nDA1_sensitivity = 3000\nDA2_sensitivity = 0\n",
       V(stored_sensitivities.DA1 + stored_sensitivities.DA2), "3000"},
      {"[SYSTEM]\nLS1_sensitivity = 0.2\nLS2_sensitivity = -3\n",
       V(stored_sensitivities.LS1 + stored_sensitivities.LS2), "5.2"},
      {"[SYSTEM]\nMP_sensitivity = 0\n", V(stored_sensitivities.MP), "0.5"},
      {"[SYSTEM]\nRefresh = -1\n", V(refresh_time), "0"},
      {"[SYSTEM]\nDSP_code = 3\n", T(dsp_code), "3"},
      {"[SYSTEM]\nDSP_code = Virtual Probe ASIO\n", T(dsp_code), "Virtual Probe ASIO"},
      {"[SYSTEM]\nDSP = 7\nVARN = 1\nAD_TYPE = 2\n", T(dsp_code), "ASIO"},
      {"[SYSTEM]\nDSP_codex = 7\n", T(dsp_code), "ASIO"},  // whole words only
      {"[PRINTER]\nType = pcl\n", V(print_settings.type.at), "1"},
      {"[PRINTER]\nType = POSTSCRIPT\n", V(print_settings.type.at), "0"},
      {"[PRINTER]\nType = PostScriptColour\n", V(print_settings.type.at), "2"},
      {"[PRINTER]\nOrient = landscape\n", V(print_settings.orientation.at), "0"},
      {"[PRINTER]\nOrient = Portraits\n", V(print_settings.orientation.at), "1"},
      {"[PRINTER]\nPort =\n", T(print_settings.port), "screen.ps"},
  });
}

TEST_F(Settings, HearingKeys) {
  // A reference, not a copy: the expressions in the table must see the live record that the reader
  // changes.
  const hearing_settings_record& h = hearing_settings;
  // Where two fields share a case, weights keep them apart: MinLev -80 and MaxLev 100 give -80 *
  // 1000 + 100 = -79900, and Level_end 2 with a refused Level_step gives 2 * 10 + 5 = 25. Zero is
  // allowed for ramp, but -1 returns it to 10. Unknown words differ by key: Simulate = maybe
  // switches a set Simulate off, while Freq_set = Sx keeps Wide at 4, since S alone does not pick
  // between Std and Single.
  run_cases({
      {"[HEARING]\nlimit = -3\n", V(h.limit), "-3"},
      {"[HEARING]\nMinLev = -80\nMaxLev = 100\n", V(h.MinLev * 1000 + h.MaxLev), "-79900"},
      {"[HEARING]\nLevel_end = 2\nLevel_step = -1\n", V(h.Level_end * 10 + h.Level_step), "25"},
      {"[HEARING]\nFreq_start = 250\nFreq_stop = 0\n", V(h.Freq_start + h.Freq_stop), "8250"},
      {"[HEARING]\nTone_duration = 0.3\n", V(h.Tone_duration), "0.3"},
      {"[HEARING]\nMax_gap = 2\nResponse_time = 0\n", V(h.Max_gap * 10 + h.Response_time), "22"},
      {"[HEARING]\nMin_sd = 1.5\n", V(h.Min_sd), "1.5"},
      {"[HEARING]\nMinFz = 2000\nMaxFz = -1\n", V(h.MinFz + h.MaxFz), "15000"},
      {"[HEARING]\nObn_max = 6000\n", V(h.Obn_max), "6000"},
      {"[HEARING]\nramp = 0\n", V(h.ramp), "0"},
      {"[HEARING]\nramp = -1\n", V(h.ramp), "10"},
      {"[HEARING]\nPer_octave = 3\n", V(h.Per_octave), "3"},
      {"[HEARING]\nPer_octave = 0.9\n", V(h.Per_octave), "1"},     // truncates to 0
      {"[HEARING]\nPer_octave = 40000\n", V(h.Per_octave), "1"},   // would wrap in 16 bits
      {"[HEARING]\nProtocol = 2\n", V(h.Protocol), "2"},
      {"[HEARING]\nscope = 512\n", V(probe_settings.scope), "512"},
      {"[HEARING]\nhfthr = Yes\n", V(h.hfthr), "1"},
      {"[HEARING]\nhfthr = Y\nhfthr = no\n", V(h.hfthr), "0"},
      {"[HEARING]\nlist = freqs.lst\n", T(h.list), "freqs.lst"},
      {"[HEARING]\nSimulate = yes\n", V(simulate_listener.at), "1"},
      {"[HEARING]\nSimulate = Y\nSimulate = maybe\n", V(simulate_listener.at), "0"},
      {"[HEARING]\nAlgo = ANSI\n", V(procedure.at), "3"},
      {"[HEARING]\nAlgo = mx\n", V(procedure.at), "1"},
      {"[HEARING]\nTask = 2AFC\n", V(task.at), "1"},
      {"[HEARING]\nTask = 2AFC\nTask = Y/N\n", V(task.at), "0"},
      {"[HEARING]\nRandom = No\n", V(random_order.at), "0"},
      {"[HEARING]\nConnect = n\n", V(connect.at), "0"},
      {"[HEARING]\nCond_THL = TH\n", V(conductance.at), "1"},
      {"[HEARING]\nFreq_set = Combined\n", V(frequency_set.at), "0"},
      {"[HEARING]\nFreq_set = Notch\n", V(frequency_set.at), "2"},
      {"[HEARING]\nFreq_set = wide\n", V(frequency_set.at), "4"},
      {"[HEARING]\nFreq_set = Optional\n", V(frequency_set.at), "5"},
      {"[HEARING]\nFreq_set = Wide\nFreq_set = Sx\n", V(frequency_set.at), "4"},
      {"[HEARING]\nFreq_set = Wide\nFreq_set = Q\n", V(frequency_set.at), "4"},
  });
}

// The limits are tried on both sides: size 16384 is taken and 16385 gives 2048; a Calibrate name
// of 42 characters is kept and one of 43 gives "~lsw" rather than a cut name. The keys sweeps and
// sets fill the same fields as cal_swps and cal_sets.
TEST_F(Settings, ProbeAndToneKeys) {
  const probe_settings_record& p = probe_settings;
  const tone_settings_record& t = tone_settings;
  // The packed values show which field fell back. With sets refused, 30 * 100 + 10 = 3010; with
  // cal_skps = 0 refused, 4 * 100 + 1 * 10 + 2 = 412. In TONE, a sum of 0 means that ramp and
  // skips both accept zero, while skips = -1 returns to 1.
  run_cases({
      {"[PROBE]\nrate = 99\n", V(p.rate), "32000"},
      {"[PROBE]\nrate = 48000\n", V(p.rate), "48000"},
      {"[PROBE]\nsweeps = 20\nsets = 4\n", V(p.cal_swps * 100 + p.cal_sets), "2004"},
      {"[PROBE]\ncal_swps = 30\ncal_sets = 0\n", V(p.cal_swps * 100 + p.cal_sets), "3010"},
      {"[PROBE]\nsize = 4096\n", V(p.size), "4096"},
      {"[PROBE]\nsize = 16384\n", V(p.size), "16384"},
      {"[PROBE]\nsize = 16385\n", V(p.size), "2048"},  // more than a channel's memory holds
      {"[PROBE]\nmode = 3\nTarget = 2\n", V(p.size), "2048"},
      {"[PROBE]\nCalibrate = click.tok\n", T(p.Calibrate), "click.tok"},
      {"[PROBE]\nCalibrate = " + std::string(42, 'c') + "\n", T(p.Calibrate), std::string(42, 'c')},
      {"[PROBE]\nCalibrate = " + std::string(43, 'c') + "\n", T(p.Calibrate), "~lsw"},
      {"[PROBE]\nCalibrate = " + std::string(79, 'c') + "\n", T(p.Calibrate), "~lsw"},
      {"[PROBE]\nCalibrate = " + std::string(200, 'c') + "\n", T(p.Calibrate), "~lsw"},
      {"[PROBE]\nlimit = -2\nminres = -1\n", V(p.limit * 10 + p.minres), "-21"},
      {"[PROBE]\nFFTkHz = 12\nFFTdB = 0\n", V(p.FFTkHz * 100 + p.FFTdB), "1240"},
      {"[PROBE]\nFFTref = SPL\n", V(p.FFTref), "0"},
      {"[PROBE]\nFFTref = S\nFFTref = lps\n", V(p.FFTref), "1"},
      {"[PROBE]\nFFTref = S\nFFTref = X\n", V(p.FFTref), "0"},
      {"[PROBE]\nchk_swps = 4\nchk_skps = 1\ncal_skps = 0\n",
       V(p.chk_swps * 100 + p.chk_skps * 10 + p.cal_skps), "412"},
      {"[PROBE]\nAtten = 20\ndiacav = 0.75\ntemp = 37\n", V(p.Atten + p.diacav + p.temp), "57.75"},
      {"[PROBE]\nAtten = 0\n", V(p.Atten), "10"},
      {"[PROBE]\nNiter = 50\nNcav = 4\nMax_Len = 20\n", V(p.Niter + p.Ncav + p.Max_Len), "74"},
      {"[PROBE]\nExt_Iter = Yes\n", V(also_iterate.at), "1"},
      {"[PROBE]\nExt_Iter = T\n", V(also_iterate.at), "1"},
      {"[PROBE]\nExt_Iter = Src\n", V(also_iterate.at), "2"},
      {"[PROBE]\nExt_Iter = S\nExt_Iter = None\n", V(also_iterate.at), "0"},
      {"[PROBE]\nIterate = Maybe\n", V(iterate_length.at), "2"},
      {"[PROBE]\nIterate = No\n", V(iterate_length.at), "0"},
      {"[PROBE]\nCrosstalk = No\n", V(crosstalk.at), "0"},
      {"[PROBE]\nDebug = Yes\n", V(debug_output.at), "1"},
      {"[PROBE]\nf1_erf = -100\nf2_erf = 9000\n", V(p.f1_erf + p.f2_erf), "8900"},
      {"[PROBE]\nlentst = -2.5\n", V(p.lentst), "-2.5"},
      {"[PROBE]\nscope = 0\n", V(p.scope), "2048"},
      {"[PROBE]\nscope = 1000\n", V(p.scope), "1000"},
      {"[PROBE]\nseed = -17\n", V(p.seed), "-17"},
      {"[PROBE]\nseed = 1e12\n", V(p.seed), "68131"},
      {"[TONE]\nrate = 44100\nsize = 1024\n", V(t.rate + t.size), "45124"},
      {"[TONE]\nsize = 0\n", V(t.size), "2048"},
      {"[TONE]\nfrequency = 2000\nlevel = 70\nduration = 2\n",
       V(t.frequency + t.level + t.duration), "2072"},
      {"[TONE]\nlevel = 0\n", V(t.level), "65"},
      {"[TONE]\nramp = 0\nskips = 0\n", V(t.ramp + t.skips), "0"},
      {"[TONE]\nskips = -1\n", V(t.skips), "1"},
  });
}

TEST_F(Settings, SectionsAndLines) {
  // The first result, 40 * 1000 + 80 = 40080, shows both halves of the rule at once: Level_start
  // stayed at 40 because it came before a section, and MaxLev after the header was read.
  run_cases({
      // Lines before the first section are ignored; a file without one sets nothing.
      {"Level_start = 20\n[HEARING]\nMaxLev = 80\n",
       V(hearing_settings.Level_start * 1000 + hearing_settings.MaxLev), "40080"},
      {"Level_start = 20\n", V(hearing_settings.Level_start), "40"},
      // An unknown section leaves the keys in the previous one.
      {"[HEARING]\n[NOTHING]\nLevel_start = 20\n", V(hearing_settings.Level_start), "20"},
      // A key of another section does nothing here.
      {"[TONE]\nLevel_start = 20\n", V(hearing_settings.Level_start), "40"},
      // Comments, blank lines and CR LF line ends.
      {"; settings\r\n\r\n[HEARING] ; the test\r\nLevel_start = 20 ; dB\r\n",
       V(hearing_settings.Level_start), "20"},
      // Keys are whole words.
      {"[HEARING]\nLevel_starts = 20\nLevel = 30\n", V(hearing_settings.Level_start), "40"},
      // Values that no field holds are outside every rule.
      {"[HEARING]\nLevel_start = inf\n", V(hearing_settings.Level_start), "40"},
      {"[HEARING]\nLevel_start = nan\n", V(hearing_settings.Level_start), "40"},
      {"[HEARING]\nLevel_step = 1e300\n", V(hearing_settings.Level_step), "5"},
      {"[HEARING]\nMax_trials = 1e30\n", V(hearing_settings.Max_trials), "20"},
      // atof: a value that is no number reads as 0.
      {"[HEARING]\nLevel_start = abc\n", V(hearing_settings.Level_start), "0"},
  });
}

TEST_F(Settings, BadFilesNeverOverflowAndTheKeysAfterThemStillCount) {
  std::string junk;
  // A fixed seed makes the junk the same in every run, so a failure can be repeated. The
  // arithmetic is unsigned because its wrap-around is defined, which signed overflow is not.
  unsigned x = 4711;
  for (int i = 0; i < 30000; ++i) {
    x = x * 1103515245u + 12345u;
    // A line end at least every 97 bytes gives many short junk lines instead of one long one. The
    // byte comes from bits 16 to 23 because the low bits of such a generator repeat after a short
    // period. Zero bytes and control characters can occur.
    junk += static_cast<char>(i % 97 == 0 ? '\n' : (x >> 16) & 0xFF);
  }
  // Each hostile piece stands before the final Max_trials line, so that line counts only if the
  // reader gets through all of them. The explicit length 22 carries the zero byte after [HEARING]
  // into the text; without it the string would end there and MaxLev = 1 would be lost from the
  // test.
  const std::string text = "[HEARING]\n" + std::string(5000, 'x') + "MaxLev = 200\n" +
                           "list = " + std::string(3000, 'L') + "\n" +
                           "Level_start" + std::string(2000, ' ') + "= 33\n" + junk +
                           "\n[PROBE]\nCalibrate = " + std::string(1500, 'c') + "\n" +
                           std::string("[HEARING]\0MaxLev = 1\n", 22) +
                           "[HEARING]\nMax_trials = 7\n";
  read_settings_text(text);
  // The startup value is 20, so 7 can only come from the last line of the text.
  EXPECT_EQ(hearing_settings.Max_trials, 7);
  // The tail of an over-long line is no line of its own.
  EXPECT_FLOAT_EQ(hearing_settings.MaxLev, 90);
  // A name too long for its field is refused whole; no cut-off beginning of it is stored.
  EXPECT_STREQ(hearing_settings.list, "");
  EXPECT_STREQ(probe_settings.Calibrate, "~lsw");
}

TEST_F(Settings, SearchedAsGivenInTheProgramFolderThenAlongPath) {
  const char* p = std::getenv("PATH");
  // Copied before setenv, which may change the text that getenv points to. A null pointer must not
  // reach the std::string constructor, hence the test of p.
  const std::string saved_path = p ? p : "";
  // A failed ASSERT leaves the test at once, which does no harm here because PATH is still
  // unchanged.
  for (const char* d : {"prog", "p1", "p2"}) ASSERT_EQ(mkdir((dir + "/" + d).c_str(), 0700), 0);
  // The files are added from the last place searched to the first, and the level names the file
  // that was read: 2 for the PATH folder, 1 for the program folder, 0 for the name as given. The
  // older files stay, so each step also shows which one wins.
  vt::write_file(dir + "/p2/vesk.ini", "[HEARING]\nLevel_start = 2\n");
  // p1 comes first and holds no file, so the search has to go on to the second folder.
  setenv("PATH", (dir + "/p1:" + dir + "/p2").c_str(), 1);
  plat::copy_text(settings_file_name, "vesk.ini");
  program_folder = dir + "/prog/";
  set_defaults();
  read_settings();
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 2);
  vt::write_file(dir + "/prog/vesk.ini", "[HEARING]\nLevel_start = 1\n");
  read_settings();
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 1);
  vt::write_file(dir + "/vesk.ini", "[HEARING]\nLevel_start = 0\n");
  read_settings();
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 0);
  // The name the user gave is kept for the next search.
  EXPECT_STREQ(settings_file_name, "vesk.ini");
  // A name with a folder is taken as given only.
  plat::copy_text(settings_file_name, "sub/vesk.ini");
  // Puts Level_start back to 40. Without it the 0 from the last read would remain and hide whether
  // anything was read now. A reader that dropped the folder from the name would find one of the
  // three vesk.ini files and give 0, 1 or 2.
  set_defaults();
  read_settings();
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 40);
  // PATH belongs to the whole process, so later tests would see the changed one. The checks since
  // the change are EXPECTs, which do not leave the test early and so let this line run.
  setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(Settings, APipeOrAFolderIsNotRead) {
  ASSERT_EQ(mkfifo((dir + "/fifo.ini").c_str(), 0600), 0);
  plat::copy_text(settings_file_name, "fifo.ini");
  read_settings();  // would wait for a writer for ever if it opened the pipe
  // A folder needs its own check, since on Linux fopen can open one for reading and only the reads
  // then fail.
  ASSERT_EQ(mkdir((dir + "/dir.ini").c_str(), 0700), 0);
  plat::copy_text(settings_file_name, "dir.ini");
  read_settings();
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 40);
}

TEST_F(Settings, DefaultsKeepTheMicrophoneAndThePrinter) {
  // The values differ from the defaults, so a field that set_defaults missed would show.
  // MP_sensitivity and AD_sensitivity stand in the same section, yet only the first is to survive:
  // what is kept goes by field, not by section.
  read_settings_text(
      "[SYSTEM]\nMP_sensitivity = 0.05\nAD_sensitivity = 9\nDSP_code = 4\nRefresh = 2\n"
      "[PRINTER]\nPort = lab.eps\n[HEARING]\nAlgo = UPDN\nhfthr = Y\n[PROBE]\nCalibrate = a\n"
      "Crosstalk = N\n[TONE]\nlevel = 80\n");
  set_defaults();
  EXPECT_FLOAT_EQ(stored_sensitivities.MP, 0.05f);
  EXPECT_STREQ(print_settings.port, "lab.eps");
  EXPECT_FLOAT_EQ(stored_sensitivities.AD, 0);
  EXPECT_STREQ(dsp_code, "ASIO");
  EXPECT_FLOAT_EQ(refresh_time, 0);
  EXPECT_EQ(procedure.at, 0);
  EXPECT_EQ(hearing_settings.hfthr, 0);
  EXPECT_STREQ(probe_settings.Calibrate, "~lsw");
  // Crosstalk is on by default, so N in the text and 1 here prove the reset in the other direction
  // from hfthr, which goes from 1 back to 0.
  EXPECT_EQ(crosstalk.at, 1);
  EXPECT_FLOAT_EQ(tone_settings.level, 65);
}

TEST_F(Settings, CountFileIsWrittenButNotReadBack) {
  // Numbers of one, two and three digits show the padding: five columns for each, with one blank
  // between them and no line end.
  serials[0] = 3;
  serials[1] = 12;
  serials[2] = 101;
  write_count_file();
  EXPECT_EQ(vt::read_file("vesk.cnt"), "    3    12   101");
  // Does not load the numbers just written; the serials come to 0 although the file holds 3, 12
  // and 101.
  read_count_file();
  EXPECT_EQ(serials[0] + serials[1] + serials[2], 0);
  // The shared reader takes what the writer wrote.
  int back[3] = {-1, -1, -1};
  // The slots start at -1, so one that the reader left alone would spoil the sum below: 3 * 10000
  // + 12 * 100 + 101 = 31301.
  ASSERT_EQ(read_serials("vesk.cnt", back, 3), 1);
  EXPECT_EQ(back[0] * 10000 + back[1] * 100 + back[2], 31301);
  int four[4] = {};
  // The file holds three numbers, so asking for four must report failure with 0, not success with
  // a partly filled array.
  EXPECT_EQ(read_serials("vesk.cnt", four, 4), 0);
}

}  // namespace
