// The settings file: every key's rule, section and key matching, bad files, the defaults
// and the count file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <functional>
#include <string>

#include "kivo_test_util.h"
#include "tests/common/settings_cases.h"

namespace {

using namespace kivo;

using settings_cases::key_case;
using settings_cases::num;

// Feeds short settings texts to the reader and checks the globals they end up in. Most tests are
// tables that go through run_cases. The others write a real file, point settings_file_name, the
// environment or the program folder at it, and call read_settings. All of them share the settings,
// counters and file names of namespace kivo, so what one read leaves behind stays until it is
// reset. Where a test calls set_defaults, the order matters: called after a read it would wipe
// part of what was read. The last tests cover the count file, which has its own name and format.
class Settings : public kt::Fixture {
 protected:
  // A row holds the text to read, the field to look at and its expected value as text. The shared
  // runner gets two callbacks, one that puts the start-up values back and one that reads the text.
  // Expected values such as 32000 or 5 for a refused entry are therefore the start-up values, and
  // a row that relied on an earlier row's result would be wrong.
  void run_cases(const std::vector<key_case>& cases) {
    settings_cases::run(
        cases, [] { kt::startup_values().restore(); },
        [this](const std::string& text) { read_settings_text(text); });
  }
};

// Microphone and loudspeaker sensitivities must be above zero: 0 and -2 both leave 5. A refresh
// time of 600 is refused, 2.5 is taken. Keys match by their beginning, so DSP_codec still sets
// DSP_code, but the shorter DSPx and DSP do not. Channel offsets may be negative, and fractions
// are cut rather than rounded: 2.9 gives 2.
TEST_F(Settings, SystemKeys) {
  run_cases({
      {"[SYSTEM]\nMP_sensitivity = 0.05\n", V(io_sensitivities.MP_sensitivity), "0.05"},
      {"[SYSTEM]\nMP_sensitivity = 0\n", V(io_sensitivities.MP_sensitivity), "5"},
      {"[SYSTEM]\nMP_sensitivity = -2\n", V(io_sensitivities.MP_sensitivity), "5"},
      {"[SYSTEM]\nAD_sensitivity = 3276.7\n", V(io_sensitivities.AD_sensitivity), "3276.7"},
      {"[SYSTEM]\nAD_sensitivity = 0\n", V(io_sensitivities.AD_sensitivity), "0"},
      {"[SYSTEM]\nDA1_sensitivity = 100\n", V(io_sensitivities.DA1_sensitivity), "100"},
      {"[SYSTEM]\nDA2_sensitivity = -100\n", V(io_sensitivities.DA2_sensitivity), "0"},
      {"[SYSTEM]\nLS1_sensitivity = 0.2\n", V(io_sensitivities.LS1_sensitivity), "0.2"},
      {"[SYSTEM]\nLS2_sensitivity = 0\n", V(io_sensitivities.LS2_sensitivity), "5"},
      {"[SYSTEM]\nRefresh = 2.5\n", V(refresh_time), "2.5"},
      {"[SYSTEM]\nRefresh = 600\n", V(refresh_time), "0"},
      {"[SYSTEM]\nRefresh = 0\n", V(system_settings.Refresh), "0"},
      {"[SYSTEM]\nDSP_code = 3\n", T(system_settings.DSP_code), "3"},
      {"[SYSTEM]\nDSP_codec = Card Deluxe\n", T(system_settings.DSP_code), "Card Deluxe"},
      {"[SYSTEM]\nDSPx = 7\n", T(system_settings.DSP_code), ""},
      {"[SYSTEM]\nDSP = 7\nVARN = 1\nAD_type = 2\n", T(system_settings.DSP_code), ""},
      {"[SYSTEM]\nMP_transfer = mic.mat\n", T(io_sensitivities.MP_transfer), "mic.mat"},
      {"[SYSTEM]\nAD_chnoff = -3\n", V(system_settings.AD_chnoff), "-3"},
      {"[SYSTEM]\nDA_chnoff = 2.9\n", V(system_settings.DA_chnoff), "2"},
  });
}

// An empty value means different things per key: Port falls back to screen.ps, while Label becomes
// empty. The words for Type and Orient ignore case but must match to the end. PostScriptColour
// gives 2 and not the 0 of its beginning PostScript, and Landscapes is not taken for landscape.
TEST_F(Settings, PrinterKeys) {
  run_cases({
      {"[PRINTER]\nPort = out.eps\n", T(print_settings.port), "out.eps"},
      {"[PRINTER]\nPort =\n", T(print_settings.port), "screen.ps"},
      {"[PRINTER]\nPort = !lpr -P lab\n", T(print_settings.port), "!lpr -P lab"},
      {"[PRINTER]\nType = pcl\n", V(print_settings.type.at), "1"},
      {"[PRINTER]\nType = POSTSCRIPT\n", V(print_settings.type.at), "0"},
      {"[PRINTER]\nType = PostScriptColour\n", V(print_settings.type.at), "2"},
      {"[PRINTER]\nOrient = landscape\n", V(print_settings.orientation.at), "0"},
      {"[PRINTER]\nOrient = Portrait\n", V(print_settings.orientation.at), "1"},
      {"[PRINTER]\nOrient = Landscapes\n", V(print_settings.orientation.at), "1"},
      {"[PRINTER]\nLabel = Lab 3, room 2\n", T(print_settings.label), "Lab 3, room 2"},
      {"[PRINTER]\nLabel =\n", T(print_settings.label), ""},
  });
}

// Some rows pack two fields into one number so that both are checked at once. FFTkHz = 6 with
// FFTdB = 0 expects 6 * 1000 + 40 = 6040: the 6 is stored and the 0 is refused, leaving 40. HPF1 =
// -5 with HPF2 = 300 gives -5000 + 300 = -4700. A stimulus name of 42 characters is the longest
// accepted here; one of 43 leaves the old name whole. Of two Count lines, 7 and then 3, the lower
// one does not pull the counter back.
TEST_F(Settings, TeoaeKeys) {
  run_cases({
      {"[TEOAE]\nrate = 50\n", V(teoae_settings.rate), "32000"},
      {"[TEOAE]\nrate = 100\n", V(teoae_settings.rate), "100"},
      {"[TEOAE]\nsweeps = 16\n", V(teoae_settings.sweeps), "16"},
      {"[TEOAE]\nsweeps = 0\n", V(teoae_settings.sweeps), "8"},
      {"[TEOAE]\nsweeps = 0.5\n", V(teoae_settings.sweeps), "8"},    // 0 sweeps once stored
      {"[TEOAE]\nsweeps = 40000\n", V(teoae_settings.sweeps), "8"},  // would wrap in 16 bits
      {"[TEOAE]\nsets = 64\n", V(teoae_settings.sets), "64"},
      {"[TEOAE]\nsets = -1\n", V(teoae_settings.sets), "128"},
      {"[TEOAE]\nsize = 1024\n", V(teoae_settings.size), "1024"},
      {"[TEOAE]\nmode = 5\n", V(teoae_mode.at), "5"},
      {"[TEOAE]\nmode = 6\n", V(teoae_mode.at), "3"},
      {"[TEOAE]\nmode = -1\n", V(teoae_mode.at), "3"},
      {"[TEOAE]\nstimulus = click.tok\n", T(teoae_settings.stimulus), "click.tok"},
      {"[TEOAE]\nstimulus = " + std::string(42, 's') + "\n", T(teoae_settings.stimulus),
       std::string(42, 's')},
      {"[TEOAE]\nstimulus = " + std::string(43, 's') + "\n", T(teoae_settings.stimulus), "~ssw"},
      {"[TEOAE]\nLimit = -2\n", V(teoae_settings.Limit), "-2"},
      {"[TEOAE]\nTime1 = 2.5\nTime2 = 20\n", V(teoae_settings.Time1 + teoae_settings.Time2), "22.5"},
      {"[TEOAE]\nTarget = 0.3 V\n", T(teoae_settings.Target), "0.3 V"},
      {"[TEOAE]\nFFTkHz = 6\nFFTdB = 0\n", V(teoae_settings.FFTkHz * 1000 + teoae_settings.FFTdB), "6040"},
      {"[TEOAE]\nFFTref = L\n", V(teoae_settings.FFTref), "1"},
      {"[TEOAE]\nFFTref = L\nFFTref = s\n", V(teoae_settings.FFTref), "1"},  // exact letter
      {"[TEOAE]\nFFTref = L\nFFTref = S\n", V(teoae_settings.FFTref), "0"},
      {"[TEOAE]\nAdjust = auto\n", V(teoae_settings.Adjust), num('A')},
      {"[TEOAE]\nAdjust = x\n", V(teoae_settings.Adjust), num('M')},
      {"[TEOAE]\nTolerance = 0\n", V(teoae_settings.Tolerance), "1"},
      {"[TEOAE]\nTolerance = 0.5\n", V(teoae_settings.Tolerance), "0.5"},
      {"[TEOAE]\nCheckfit = fit.tok\n", T(teoae_settings.Checkfit), "fit.tok"},
      {"[TEOAE]\nchk_swps = 0\n", V(teoae_settings.chk_swps), "25"},
      {"[TEOAE]\nchk_atten = 0\n", V(teoae_settings.chk_atten), "0"},
      {"[TEOAE]\nchk_atten = -1\n", V(teoae_settings.chk_atten), "10"},
      {"[TEOAE]\nTrefresh = 599\n", V(teoae_settings.Trefresh), "599"},
      {"[TEOAE]\nTrefresh = 600\n", V(teoae_settings.Trefresh), "0"},
      {"[TEOAE]\nF1 = 1000\nF2 = 0\n", V(teoae_settings.F1 + teoae_settings.F2), num(1000 + 5656.9f)},
      {"[TEOAE]\nHPF1 = -5\nHPF2 = 300\n", V(teoae_settings.HPF1 * 1000 + teoae_settings.HPF2), "-4700"},
      {"[TEOAE]\nCount = 7\nCount = 3\n", V(teoae_counter), "7"},
  });
}

// Keys match by prefix, so Rate2 sets rate, and CalibratePhase has to be told apart from
// calibrate, which it begins with when case is ignored. Out-of-range values are treated per key:
// HPF_type starts at 1 and is clamped, -1 to 0 and 5 to 2, whereas nnsb outside -8 to 8 gives 0.
// Level_Unit needs exact capitals, as sil gives 0 and SIL gives 4. A colon ends a value, which
// leaves only C of a path with a drive letter. Packed rows work as above: sweeps 64 and a refused
// sets of 0 give 640 + 2 = 642.
TEST_F(Settings, DpoaeKeys) {
  run_cases({
      {"[DPOAE]\nrate = 50\n", V(dpoae_settings.rate), "32000"},
      {"[DPOAE]\nrate = 44100\n", V(dpoae_settings.rate), "44100"},
      {"[DPOAE]\nRate 44100\n", V(dpoae_settings.rate), "32000"},  // no separator
      {"[DPOAE]\nRate2 = 48000\n", V(dpoae_settings.rate), "48000"},
      {"[DPOAE]\nsweeps = 64\nsets = 0\n", V(dpoae_settings.sweeps * 10 + dpoae_settings.sets), "642"},
      {"[DPOAE]\nsize = 4096\n", V(dpoae_settings.size), "4096"},
      {"[DPOAE]\ncheckfit = 9\n", V(dpoae_settings.size), "2048"},
      {"[DPOAE]\nCalibratePhase = No\n", V(dpoae_settings.CalibratePhase), "0"},
      {"[DPOAE]\nCalibratePhase = No\n", T(dpoae_settings.calibrate), "~lsw"},  // not calibrate
      {"[DPOAE]\nCalibratePhase = x\n", V(dpoae_settings.CalibratePhase), "1"},
      {"[DPOAE]\nscope = 0\n", V(dpoae_settings.scope), "8192"},
      {"[DPOAE]\nlist = C:\\lists\\a.lst\n", T(dpoae_settings.list), "C"},
      {"[DPOAE]\nlist = run2.lst\n", T(dpoae_settings.list), "run2.lst"},
      {"[DPOAE]\nLimit = 0.5\n", V(dpoae_settings.Limit), "0.5"},
      {"[DPOAE]\nabscissa = Fd\n", V(display_type.at), "2"},
      {"[DPOAE]\nabscissa = Trial\n", V(display_type.at), "6"},
      {"[DPOAE]\nabscissa = L3\n", V(display_type.at), "5"},
      {"[DPOAE]\nabscissa = Fx\n", V(display_type.at), "0"},
      {"[DPOAE]\natten = 30\n", V(dpoae_settings.atten), "30"},
      {"[DPOAE]\nDP_freq = 2*F2-F1\n", V(dpftype.at), "3"},
      {"[DPOAE]\nDP_freq = F2-F1\n", V(dpftype.at), "4"},
      {"[DPOAE]\nDP_freq = 5*F1\n", V(dpftype.at), "0"},
      {"[DPOAE]\nFFTmin = -30\n", V(dpoae_settings.MinLevOrd), "-30"},
      {"[DPOAE]\nMinLevOrd = -20\n", V(dpoae_settings.MinLevOrd), "-20"},
      {"[DPOAE]\nFFTmax = 60\n", V(dpoae_settings.MaxLevOrd), "60"},
      {"[DPOAE]\nMaxLevOrd = 70\n", V(dpoae_settings.MaxLevOrd), "70"},
      {"[DPOAE]\nFFTkHz = 0\nFFTdB = 60\n", V(dpoae_settings.FFTkHz * 1000 + dpoae_settings.FFTdB), "8060"},
      {"[DPOAE]\nFFTref = s\n", V(dpoae_settings.FFTref), "0"},
      {"[DPOAE]\nFFTref = L\nFFTref = s\n", V(dpoae_settings.FFTref), "1"},
      {"[DPOAE]\nchk_swps = 8\ncal_swps = 0\n", V(dpoae_settings.chk_swps * 100 + dpoae_settings.cal_swps), "816"},
      {"[DPOAE]\nchk_atten = -1\n", V(dpoae_settings.chk_atten), "10"},
      {"[DPOAE]\nsignal = DPnr2\n", V(reduction_mode.at), "2"},
      {"[DPOAE]\nsignal = DP\n", V(reduction_mode.at), "0"},
      {"[DPOAE]\nnnsb = 8\n", V(dpoae_settings.nnsb), "8"},
      {"[DPOAE]\nnnsb = -8\n", V(dpoae_settings.nnsb), "-8"},
      {"[DPOAE]\nnnsb = 9\n", V(dpoae_settings.nnsb), "0"},
      {"[DPOAE]\nskips = 0\n", V(dpoae_settings.skips), "0"},
      {"[DPOAE]\nskips = -1\n", V(dpoae_settings.skips), "1"},
      {"[DPOAE]\nDataFmt = m\n", V(data_format.at), "3"},
      {"[DPOAE]\nDataFmt = Extended\n", V(data_format.at), "2"},
      {"[DPOAE]\nDataFmt = x\n", V(data_format.at), "0"},
      {"[DPOAE]\nSaveBin = yes\n", V(save_binary.at), "1"},
      {"[DPOAE]\nSpecFreqRange = auto\n", V(spec_range_type.at), "1"},
      {"[DPOAE]\nOctave = 2\n", V(dp_octave.at), "2"},
      {"[DPOAE]\nOctave = 3\n", V(dp_octave.at), "0"},
      {"[DPOAE]\nMinLevAbs = 0\nMaxLevAbs = 90\n", V(dpoae_settings.MinLevAbs * 1000 + dpoae_settings.MaxLevAbs), "90"},
      {"[DPOAE]\nMinFrqOct = -1\nMaxFrqOct = 3\n", V(dpoae_settings.MinFrqOct * 10 + dpoae_settings.MaxFrqOct), "-7"},
      {"[DPOAE]\nRedThr = 0.25\n", V(dpoae_settings.RedThr), "0.25"},
      {"[DPOAE]\nNIC = 2\n", V(dpoae_settings.NIC), "2"},
      {"[DPOAE]\ncalibrate = mycal\n", T(dpoae_settings.calibrate), "mycal"},
      {"[DPOAE]\nHPF_type = -1\n", V(hpf_type.at), "0"},
      {"[DPOAE]\nHPF_type = 5\n", V(hpf_type.at), "2"},
      {"[DPOAE]\nHPF_freq = 150\n", V(dpoae_settings.HPF_freq), "150"},
      {"[DPOAE]\nHPF1 = 100\nHPF2 = 200\n", V(dpoae_settings.HPF1 + dpoae_settings.HPF2), "300"},
      {"[DPOAE]\nCount = 12\n", V(dpoae_counter), "12"},
      {"[DPOAE]\nthsf = probe.ths\n", T(dpoae_settings.thsf), "probe.ths"},
      {"[DPOAE]\nLevel_Unit = FPL\n", V(dpoae_settings.Level_Unit), "3"},
      {"[DPOAE]\nLevel_Unit = sil\n", V(dpoae_settings.Level_Unit), "0"},
      {"[DPOAE]\nLevel_Unit = SIL\n", V(dpoae_settings.Level_Unit), "4"},
      {"[DPOAE]\nContAv = Y\n", V(dpoae_settings.ContAv), "1"},
      {"[DPOAE]\nseed = -5\n", V(dpoae_settings.seed), "-5"},
  });
}

// The ramp is given in milliseconds and converted to samples with the rate. At 32 kHz, 0.2 ms
// would be 6.4 samples; it is raised to 16, and ramp is rewritten to the matching 0.5 ms, so the
// row expects 16 * 1000 + 0.5. At the other end, 100 ms would be 3200 samples and is cut to 2048,
// which is 64 ms. Zero falls back to 10 ms, or 320 samples. In the last row the rate comes after
// the ramp, hence the conversion when the read ends.
TEST_F(Settings, DpoaeRampFollowsTheRampRuleAtTheEndOfTheRead) {
  run_cases({
      {"[DPOAE]\nramp = 0.2\n", V(dpoae_settings.ramp_samples * 1000 + dpoae_settings.ramp), "16000.5"},
      {"[DPOAE]\nramp = 100\n", V(dpoae_settings.ramp_samples), "2048"},
      {"[DPOAE]\nramp = 100\n", V(dpoae_settings.ramp), "64"},
      {"[DPOAE]\nramp = 0\n", V(dpoae_settings.ramp_samples * 1000 + dpoae_settings.ramp), "320010"},
      {"[TONE]\nramp = 0.1\nrate = 44100\n", V(tone_settings.ramp_samples), "16"},
  });
}

// Several choices here start at a value other than the one an unknown word selects, so such a word
// changes them: Ext_Iter = x after T goes to 0, Iterate = maybe gives 2 although the default is 1,
// and an empty Crosstalk switches it from 1 to 0. In the last row the three fields of [DPOAE] must
// keep 32000 + 2048 + 20 = 34068.
TEST_F(Settings, ProbeKeys) {
  run_cases({
      {"[PROBE]\nFFTref = s\n", V(probe_settings.FFTref), "0"},  // without regard to case here
      {"[PROBE]\nFFTkHz = 12\nFFTdB = -1\n", V(probe_settings.FFTkHz * 100 + probe_settings.FFTdB), "1240"},
      {"[PROBE]\ndiacav = 0.75\n", V(probe_settings.diacav), "0.75"},
      {"[PROBE]\ndiacav = 0\n", V(probe_settings.diacav), "0.8"},
      {"[PROBE]\ntemp = 37\n", V(probe_settings.temp), "37"},
      {"[PROBE]\nNiter = 0\n", V(probe_settings.Niter), "100"},
      {"[PROBE]\nExt_Iter = T\n", V(also_iterate.at), "1"},
      {"[PROBE]\nExt_Iter = r\n", V(also_iterate.at), "2"},
      {"[PROBE]\nExt_Iter = T\nExt_Iter = x\n", V(also_iterate.at), "0"},
      {"[PROBE]\nMax_Len = 20\n", V(probe_settings.Max_Len), "20"},
      {"[PROBE]\nNcav = 0\nNsrc = 1\n", V(probe_settings.Ncav * 10 + probe_settings.Nsrc), "51"},
      {"[PROBE]\nminres = -50\n", V(probe_settings.minres), "-50"},
      {"[PROBE]\nIterate = maybe\n", V(iterate_length.at), "2"},
      {"[PROBE]\nIterate = no\n", V(iterate_length.at), "0"},
      {"[PROBE]\nCrosstalk = n\n", V(crosstalk.at), "0"},
      {"[PROBE]\nCrosstalk =\n", V(crosstalk.at), "0"},
      {"[PROBE]\nf1_erf = 250\nf2_erf = 10000\n", V(probe_settings.f1_erf + probe_settings.f2_erf), "10250"},
      {"[PROBE]\nsmooth = 3\nwrite_txt = 0\n", V(probe_settings.smooth * 10 + probe_settings.write_txt), "30"},
      {"[PROBE]\ndec_len = yes\n", V(length_decrease.at), "1"},
      {"[PROBE]\nCount = 4\n", V(probe_counter), "4"},
      {"[PROBE]\nsurge = 2\n", V(probe_settings.surge), "2"},
      // The acquisition keys of [PROBE] have no effect; [DPOAE] holds them.
      {"[PROBE]\nrate = 44100\nsize = 512\natten = 3\n",
       V(dpoae_settings.rate + dpoae_settings.size + dpoae_settings.atten), "34068"},
  });
}

// HPF2 accepts -1, so the sum is 20 - 1 = 19, while a duration of -1 falls back to 1. A 5 ms ramp
// at the default 32 kHz is 160 samples, giving 5 * 1000 + 160 = 5160.
TEST_F(Settings, ToneKeys) {
  run_cases({
      {"[TONE]\nrate = 0\n", V(tone_settings.rate), "32000"},
      {"[TONE]\nrate = 44100\n", V(tone_settings.rate), "44100"},
      {"[TONE]\nsize = 1024\n", V(tone_settings.size), "1024"},
      {"[TONE]\nfrequency = 0\n", V(tone_settings.frequency), "1000"},
      {"[TONE]\nfrequency = 2000\nlevel = 70\n", V(tone_settings.frequency + tone_settings.level), "2070"},
      {"[TONE]\nduration = -1\n", V(tone_settings.duration), "1"},
      {"[TONE]\nramp = 5\n", V(tone_settings.ramp * 1000 + tone_settings.ramp_samples), "5160"},
      {"[TONE]\nHPF1 = 20\nHPF2 = -1\n", V(tone_settings.HPF1 + tone_settings.HPF2), "19"},
  });
}

// The third row weights the tone rate by ten to show that each section received its own line: 8000
// * 10 + 16000 = 96000. Swapped values would give 168000. In the last row, rate is no key of
// [SYSTEM], so both other rates stay at 32000 and add up to 64000.
TEST_F(Settings, SectionsMatchByPrefixWithoutRegardToCase) {
  run_cases({
      {"[dpoae]\nrate = 44100\n", V(dpoae_settings.rate), "44100"},
      {"[DPOAE] and more text\nrate = 44100\n", V(dpoae_settings.rate), "44100"},
      {"[TONE]\nrate = 8000\n[DPOAE]\nrate = 16000\n",
       V(tone_settings.rate * 10 + dpoae_settings.rate), "96000"},
      // Lines before the first section are not read.
      {"rate = 44100\n[TEOAE]\n", V(teoae_settings.rate), "32000"},
      // An unknown section is no section: its keys go to the section before it.
      {"[DPOAE]\n[FOO]\nrate = 44100\n", V(dpoae_settings.rate), "44100"},
      {"[SYSTEM]\nrate = 44100\n", V(dpoae_settings.rate + teoae_settings.rate), "64000"},
  });
}

TEST_F(Settings, AFileWithoutSectionOrWithoutFileChangesNothing) {
  // 0.2 ms lies below the 16-sample floor, so the ramp rule would turn it into 0.5 if it ran. That
  // makes the untouched value proof that the read ended before the rule.
  dpoae_settings.ramp = 0.2f;
  const std::string path = dir + "/none.ini";
  kt::write_file(path, "rate = 44100\nramp = 3\n");
  std::snprintf(settings_file_name, sizeof settings_file_name, "%s", path.c_str());
  read_settings();
  EXPECT_EQ(dpoae_settings.rate, 32000);
  EXPECT_FLOAT_EQ(dpoae_settings.ramp, 0.2f);  // not even the ramp rule runs

  // The second half repeats the check with a name that has no file behind it; the ramp still holds
  // 0.2 from above.
  std::snprintf(settings_file_name, sizeof settings_file_name, "%s/missing.ini", dir.c_str());
  read_settings();
  EXPECT_FLOAT_EQ(dpoae_settings.ramp, 0.2f);
}

// The read runs in the test's own thread, while a second thread stands ready to release it should
// it block on the pipe. A wrong reader therefore shows up as a failed check on the rate instead of
// a hung test run.
TEST_F(Settings, ANamedPipeIsNoSettingsFile) {
  // Opening a pipe for reading waits for a writer: start-up would hang. The writer here
  // comes only if a reader waits, and its text must not be taken.
  const std::string path = dir + "/pipe.ini";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Shared by both threads without a lock, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The deadline ends the writer after five seconds even if no reader opens the pipe and done is
    // not set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Gives read_settings a head start. A correct one has returned by then, so the writer normally
    // wakes, sees done and never opens the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!done && std::chrono::steady_clock::now() < end) {
      // With O_NONBLOCK, opening a pipe for writing fails at once while nobody has it open for
      // reading. A valid descriptor therefore means that a reader is there.
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        // A rate other than the default 32000, so that text taken from the pipe is visible in the
        // check at the end.
        const char text[] = "[DPOAE]\nrate = 44100\n";
        (void)!write(fd, text, sizeof text - 1);
        // Closing the only write end gives the reader its end of file; otherwise it would go on
        // waiting after the text.
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::snprintf(settings_file_name, sizeof settings_file_name, "%s", path.c_str());
  read_settings();
  // Set only after the read has returned; earlier, the writer could leave while the reader still
  // waits for it.
  done = true;
  // The writer uses path and done by reference, so it must end before they go out of scope.
  // Destroying a thread that is still joinable would also terminate the program.
  writer.join();
  EXPECT_EQ(dpoae_settings.rate, 32000);
}

// All the bad lines go into one text and one read, so damage from one of them would also show in
// the fields of the next. Each line that must be refused has a default that differs from its own
// value.
TEST_F(Settings, BadInputNeverOverflowsAFieldNorStopsTheRead) {
  // An over-long line: its tail is no line of its own, not even when it looks like a key.
  std::string text = "[DPOAE]\n;" + std::string(398, 'x') + "rate = 50000\n";
  // An over-long key: its tail is not taken for its value.
  text += "sweeps" + std::string(73, 'x') + "12 = 5\n";
  // Blanks after a key, more than a token holds: still the key and its value.
  text += "size" + std::string(100, ' ') + "= 1024\n";
  // Over-long values: neither cut into a field nor spilled into the next one.
  text += "list = " + std::string(300, 'L') + "\n";
  text += "thsf = " + std::string(60, 'T') + "\n";
  text += "calibrate = " + std::string(100, 'C') + "\n";
  // A second bait for rate, after the 50000 in the tail of the long comment line: one digit and
  // 200 zeros, which must neither be cut to a shorter number nor stored.
  text += "rate = 1" + std::string(200, '0') + "\n";
  text += "[SYSTEM]\nMP_transfer = " + std::string(90, 'M') + "\n";
  // The counterpart to the refused values: 79 characters still fit into DSP_code and must arrive
  // complete.
  text += "DSP_code = " + std::string(79, 'D') + "\n";
  text += "[PRINTER]\nPort = " + std::string(100, 'P') + "\n";
  // Binary junk, then a good line that still counts.
  std::string junk;
  // A fixed seed makes the junk the same on each run, so a failure can be repeated. The arithmetic
  // is unsigned because its overflow is defined to wrap.
  unsigned x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the bits from 16 up, since the low bits of such a generator repeat after short
    // periods. The result can be any byte, including zero and control characters.
    char c = static_cast<char>((x >> 16) & 0xFF);
    // A line break at every 97th position, starting with the first, splits the 3000 bytes into
    // many short bad lines instead of one long one.
    junk += (i % 97 == 0) ? '\n' : c;
  }
  // The line break before level ends the last junk line; without it the good line would be part of
  // the junk.
  text += "[TONE]\n" + junk + "\nlevel = 70\n";
  read_settings_text(text);

  EXPECT_EQ(dpoae_settings.rate, 32000);
  // The key still counts as sweeps by its beginning. The value is the 5 after the separator, not
  // the 12 that ends the over-long key.
  EXPECT_EQ(dpoae_settings.sweeps, 5);
  EXPECT_EQ(dpoae_settings.size, 1024);
  EXPECT_STREQ(dpoae_settings.list, "param.lst");
  EXPECT_STREQ(dpoae_settings.thsf, "");
  EXPECT_STREQ(dpoae_settings.calibrate, "~lsw");
  EXPECT_STREQ(io_sensitivities.MP_transfer, "");
  EXPECT_EQ(std::string(system_settings.DSP_code), std::string(79, 'D'));
  EXPECT_STREQ(print_settings.port, "screen.ps");
  // The default is 65, so 70 shows that the read got past the junk to the last line.
  EXPECT_FLOAT_EQ(tone_settings.level, 70);
}

// The C library's strtod would accept hexadecimal, inf and nan, which the settings must not. In
// 0x10000 only the leading 0 counts, and a rate of 0 is refused, leaving 32000. A number too large
// for the field, 1e400, leaves Limit at 2 instead of making it infinite. Text after the number is
// ignored, and whole-number fields drop the fraction: 44100.9 gives 44100.
TEST_F(Settings, NumbersAreDecimal) {
  run_cases({
      {"[DPOAE]\nrate = 0x10000\n", V(dpoae_settings.rate), "32000"},
      {"[DPOAE]\nrate = inf\n", V(dpoae_settings.rate), "32000"},
      {"[DPOAE]\nLimit = nan\n", V(dpoae_settings.Limit), "0"},  // no number: 0
      {"[DPOAE]\nLimit = 1e400\n", V(dpoae_settings.Limit), "2"},
      {"[DPOAE]\nrate = 48000 Hz\n", V(dpoae_settings.rate), "48000"},
      {"[DPOAE]\nrate = +44100.9\n", V(dpoae_settings.rate), "44100"},
      {"[DPOAE]\nLimit = .5\n", V(dpoae_settings.Limit), "0.5"},
      {"[DPOAE]\nLimit = 3e-1\n", V(dpoae_settings.Limit), "0.3"},
  });
}

TEST_F(Settings, DefaultsResetOnlyTheResetValues) {
  // Every value here differs from its default, so each check below tells a reset field from a kept
  // one.
  read_settings_text(
      "[SYSTEM]\nMP_sensitivity = 0.05\nAD_sensitivity = 1000\n"
      "[DPOAE]\nrate = 44100\nscope = 100\nsignal = DPnr1\n[TEOAE]\nTime1 = 1\n");
  set_defaults();
  EXPECT_FLOAT_EQ(io_sensitivities.MP_sensitivity, 0.05f);  // not reset
  EXPECT_FLOAT_EQ(io_sensitivities.AD_sensitivity, 0);       // reset
  EXPECT_EQ(dpoae_settings.rate, 32000);
  EXPECT_EQ(dpoae_settings.scope, 100);
  EXPECT_EQ(reduction_mode.at, 1);
  EXPECT_FLOAT_EQ(teoae_settings.Time1, 1);
}

// The rows for refused input in the tables above expect these same numbers and names. Whoever
// changes a default has to change it here and in those rows.
TEST_F(Settings, CompiledInDefaults) {
  set_defaults();
  EXPECT_EQ(teoae_settings.rate, 32000);
  EXPECT_EQ(teoae_settings.sets, 128);
  EXPECT_STREQ(teoae_settings.stimulus, "~ssw");
  EXPECT_EQ(teoae_mode.at, 3);
  EXPECT_FLOAT_EQ(teoae_settings.F2, 5656.9f);
  EXPECT_EQ(dpoae_settings.seed, 68131);
  EXPECT_STREQ(dpoae_settings.list, "param.lst");
  EXPECT_FLOAT_EQ(dpoae_settings.NF_separation, 9.0f);
  EXPECT_EQ(hpf_type.at, 1);
  EXPECT_EQ(probe_settings.FFTref, 1);
  EXPECT_FLOAT_EQ(probe_settings.minres, -1000);
  EXPECT_EQ(iterate_length.at, 1);
  EXPECT_EQ(crosstalk.at, 1);
  EXPECT_EQ(tone_settings.skips, 1);
  EXPECT_EQ(filter_design_type, 1);
  EXPECT_EQ(filter_design_order, 3);
  EXPECT_FLOAT_EQ(io_sensitivities.MP_sensitivity, 5.0f);
}

TEST_F(Settings, EnvironmentNamesTheFile) {
  const std::string path = dir + "/other.ini";
  kt::write_file(path, "[TONE]\nlevel = 77\n");
  // The variable is named like a file, with a dot, which a shell does not accept in an assignment,
  // so the test sets it through setenv.
  setenv("KIVO.INI", path.c_str(), 1);
  set_defaults();
  read_settings();
  EXPECT_FLOAT_EQ(tone_settings.level, 77);
  // The name from the environment also replaces the stored one, so later uses of
  // settings_file_name refer to the file that was read.
  EXPECT_EQ(std::string(settings_file_name), path);
}

// The file's full path is made exactly 255 characters long: with a folder name of 20, a slash and
// 234 letters follow. The environment then holds that path plus three more characters. Cutting it
// to 255 would hit the existing file and load 77, so the default 65 shows that nothing was read.
// The folder name itself must be shorter than 255, or the length would wrap around.
TEST_F(Settings, OverlongEnvironmentNameReadsNothing) {
  // A name that does not fit is not cut into the name of some other file.
  const std::string cut = dir + "/" + std::string(255 - dir.size() - 1, 'n');
  kt::write_file(cut, "[TONE]\nlevel = 77\n");
  setenv("KIVO.INI", (cut + "xyz").c_str(), 1);
  set_defaults();
  read_settings();
  EXPECT_FLOAT_EQ(tone_settings.level, 65);
}

TEST_F(Settings, FoundThroughTheProgramFolderOfArgumentZero) {
  ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0700), 0);
  kt::write_file(dir + "/bin/kivo.ini", "[TONE]\nlevel = 71\n");
  // No program exists at this path; only its folder part matters for the search.
  std::string arg0 = dir + "/bin/kivo";
  // Ends with a null pointer like the argument list of main. Both arg0 and argv must outlive
  // read_settings, since arg_vector only points to them.
  char* argv[] = {arg0.data(), nullptr};
  arg_count = 1;
  arg_vector = argv;
  // A bare name without a folder, so the file in bin can be found only by way of argument zero.
  std::snprintf(settings_file_name, sizeof settings_file_name, "kivo.ini");
  set_defaults();
  read_settings();
  EXPECT_FLOAT_EQ(tone_settings.level, 71);
  EXPECT_EQ(std::string(settings_file_name), dir + "/bin/kivo.ini");
}

// Four numbers, each right-aligned to five places with one space between them and no line break at
// the end, 23 characters in all. The order is TEOAE, DPOAE, the third counter, probe. With 12345
// and 99999 a number fills its field completely, and the separating space still keeps the columns
// apart.
TEST_F(Settings, CountFileFormat) {
  dpoae_counter = 1;
  EXPECT_EQ(write_count_file(), 1);
  EXPECT_EQ(kt::read_file("kivo.cnt"), "    0     1     0     0");
  teoae_counter = 12345;
  dpoae_counter = 7;
  probe_counter = 99999;
  write_count_file();
  EXPECT_EQ(kt::read_file("kivo.cnt"), "12345     7     0 99999");
}

// The file holds 5 to 8, none of which may turn up in the counters. The call only lifts negative
// counters to 0 and leaves the others, such as 2, as they are.
TEST_F(Settings, CountFileIsNotReadBackAndNegativeCountersRise) {
  kt::write_file("kivo.cnt", "    5     6     7     8");
  teoae_counter = -3;
  dpoae_counter = 2;
  probe_counter = -1;
  read_count_file();
  EXPECT_EQ(teoae_counter, 0);
  EXPECT_EQ(dpoae_counter, 2);
  EXPECT_EQ(third_counter, 0);
  EXPECT_EQ(probe_counter, 0);
}

// Three ways to fail: the folder does not exist, a folder already has the name, and /dev/full,
// which on Linux opens normally but refuses each write for lack of space. With buffered output so
// short a text fails only when it is flushed or closed, so the result has to include that step.
TEST_F(Settings, UncreatableOrUnwritableCountFileIsSkipped) {
  ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0);
  for (const std::string& name : {std::string("no/such/folder/kivo.cnt"), dir + "/taken",
                                  std::string("/dev/full")}) {
    std::snprintf(count_file_name, sizeof count_file_name, "%s", name.c_str());
    dpoae_counter = 3;
    EXPECT_EQ(write_count_file(), 0) << name;
    // A failed write leaves the counter alone, so the run can go on counting.
    EXPECT_EQ(dpoae_counter, 3);
  }
  // The missing folders must not be created on the way.
  EXPECT_FALSE(kt::exists("no/such"));
  struct stat st;
  ASSERT_EQ(stat((dir + "/taken").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));  // a folder in the way stays a folder
  // The name is a global, so the usual one is put back for whatever runs next.
  std::snprintf(count_file_name, sizeof count_file_name, "kivo.cnt");
}

}  // namespace
