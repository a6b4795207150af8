// The Thevenin computation and the load impedance on calibration files made from the
// virtual probe's physics (platform/probe/physics.h): the source of five cavities, the exact
// solution of two, the questions and the ways out of the iteration, the source file written
// only when the operator says so, the load of an ear and its level lookups checked against
// formulas of their own, crosstalk, and files that do not fit or cannot be read or written.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "dsp/container.h"
#include "platform/probe/physics.h"
#include "probe_files_util.h"
#include "screen_test_util.h"
#include "vesk/calfiles.h"
#include "vesk/calibration.h"
#include "vesk/probe.h"
#include "vesk_files_util.h"

namespace {

using namespace vesk;
using cplx = std::complex<double>;
using acoustic::spectrum;

constexpr double pi = std::numbers::pi;

// The lossy closed tube written out once more: Z0 coth(a + j b).
cplx closed_tube(double f, double length, double d = 0.8, double t = 25) {
  // The constants below hold at t = 26.85, where dt is zero and every correction factor is 1. At
  // the default t of 25, dt is -1.85 and c comes out as 34723 * (1 - 0.00307), about 34616.
  const double dt = t - 26.85;
  const double c = 34723 * (1 + 0.00166 * dt), rho = 0.0011769 * (1 - 0.00335 * dt),
               eta = 0.0001846 * (1 + 0.0025 * dt);
  // s grows with the radius and with the square root of the frequency. The loss terms below divide
  // by it, so f must be above zero; the caller starts at 500 Hz.
  const double r = d / 2, w = 2 * pi * f, k = w / c, s = r * std::sqrt(w * rho / eta);
  // a is the attenuation over the length and b the phase. As s grows, a / (length * k) tends to 0
  // and b to length * k, the tube without losses.
  const double a = length * k * (1.045 / s + 1.08 / (s * s) + 0.75 / (s * s * s));
  const double b = length * k * (1 + 1.045 / s);
  // Dividing by tanh gives the coth, and rho * c over the cross-section is the characteristic
  // impedance.
  return rho * c / (pi * r * r) / std::tanh(cplx(a, b));
}

// Fixture for computations that take their settings from the program's globals. SetUp puts those
// globals in a known state, and the helpers make calibration files and expected values from the
// same cfg, so what a test finds can be compared with the physics that made its input. File names
// without a folder are expected to land in dir.
class Probe : public vt::Screen {
 protected:
  void SetUp() override {
    vt::Screen::SetUp();
    // sums_of scales the response by 10^(-attenuation / 20), about 0.316 at 10 dB, so this must be
    // set before a calibration is made.
    attenuation = 10;
    // sums_of transforms stim_copy to get the response, so the stimulus must be there before the
    // first file is written.
    ASSERT_EQ(make_stim("~lsw", stim_copy), npts);
    working_diameter = 0.8f;
    working_temperature = 25;
    // 0 keeps the lengths of the echoes, 1 iterates without a question and 2 asks the operator.
    // Tests that need another choice set it themselves.
    iterate_length.at = 1;
    also_iterate.at = 0;
    crosstalk.at = 1;
    debug_output.at = 0;
    // A name that no test writes a source under, so a changed probe.fnf shows that a source was
    // accepted for the loads.
    vt::write_file(dir + "/probe.fnf", "none.THS\n");
    probe_fnf_notice_shown = false;
  }
  // The files are closed before the base class cleans up, because a test that ends at a failed
  // ASSERT may leave one open.
  void TearDown() override {
    probe_mode = 0;
    cavity_counter = 0;
    close_cal_output();
    close_cal();
    vt::Screen::TearDown();
  }
  // Worked out from the globals at each call, as some tests change npts or rate halfway; a value
  // kept from before such a change would no longer fit.
  double df() const { return static_cast<double>(rate) / npts; }
  int nb() const { return npts / 2; }
  acoustic::thevenin_source truth_source() const { return probe_files::source_of(cfg); }
  template <class Z>
  spectrum pressure_in(Z&& load) const {
    return probe_files::pressure_in(cfg, std::forward<Z>(load));
  }
  spectrum in_cavity(double length) const { return probe_files::in_cavity(cfg, length); }
  static std::vector<float> sums_of(const spectrum& p, int count, int sweeps) {
    return probe_files::sums_of(p, count, sweeps);
  }
  // A failed ASSERT leaves this helper but not the test, which goes on with the failure recorded.
  // Writing also sets the global working_sweeps to 5.
  void write_cal(const std::string& path, const char* signature, const std::vector<spectrum>& p) {
    ASSERT_EQ(probe_files::write_cal(path, signature, p), 1);
  }
  // One pressure per length, in the order given; the lengths read back are compared by index, so
  // the order matters.
  std::vector<spectrum> cavities(std::initializer_list<double> lengths) const {
    std::vector<spectrum> p;
    for (double l : lengths) p.push_back(in_cavity(l));
    return p;
  }
  // A source file of the given source; its name.
  std::string write_ths(const char* cal_name, const acoustic::thevenin_source& s, int n) {
    // The writer puts the name it chose into out: "src.CAL" gives "src.THS". The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    char out[thev_name_size];
    EXPECT_EQ(write_source_thev(cal_name, out, s, n, 0.8, 25, {2.0, 3.0}, 0), 0);
    return out;
  }
  // The largest relative error of got against want between lo and hi Hz.
  double worst(const spectrum& got, const spectrum& want, double lo = 300, double hi = 12000) const {
    // The ratio is complex, so a phase error counts like one of magnitude: 0.01 rad gives about
    // 0.01. Bin 0 is skipped because the expected value there can be zero. With no bin in the band
    // the result is 0, so the callers first assert the number of bins read.
    double e = 0;
    for (int k = 1; k < nb() && k < static_cast<int>(got.size()); ++k)
      if (k * df() >= lo && k * df() <= hi) e = std::max(e, std::abs(got[k] / want[k] - 1.0));
    return e;
  }
  // Both the files and the expected values come from this, so a test that changes it must do so
  // before making either.
  plat::probe::config cfg;
};

TEST_F(Probe, FiveCavitiesGiveTheProbesSourceWrittenOnlyWhenSaved) {
  const double lengths[] = {2.0, 2.8, 3.7, 4.9, 6.3};
  write_cal("probe.cal", "PROBE_CAL", cavities({2.0, 2.8, 3.7, 4.9, 6.3}));
  EXPECT_EQ(thevenin_procedure("probe.cal", "26C03P00.CAL"), 1);
  EXPECT_FALSE(vt::exists(dir + "/26C03P00.THS")) << "nothing is written before the save";
  // The y accepts the new source for later loads, which is what puts its name into probe.fnf.
  with_keys("y|", [] { EXPECT_EQ(save_thevenin_source("26C03P00.CAL"), 1); });
  EXPECT_EQ(vt::read_file(dir + "/probe.fnf"), "26C03P00.THS\n");
  EXPECT_TRUE(vt::exists(dir + "/thev.dat"));
  acoustic::thevenin_source got;
  source_file_values v;
  // The file holds npts / 2 bins, counted from bin 0; the Nyquist bin of truth_source() has no
  // counterpart in it.
  ASSERT_EQ(read_source_thev("26C03P00.THS", got, thev_values_max, &v), nb());
  ASSERT_EQ(v.lc.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(v.lc[i], lengths[i], 0.01) << i;
  const acoustic::thevenin_source want = truth_source();
  EXPECT_LT(worst(got.zs, want.zs), 0.005);
  EXPECT_LT(worst(got.ps, want.ps), 0.005);
}

TEST_F(Probe, TwoCavitiesTakeTheExactSolutionWithoutIterating) {
  iterate_length.at = 2;  // Maybe: asked only with three or more cavities
  write_cal("two.cal", "PROBE_CAL", cavities({2.3, 4.1}));
  with_keys("|", [] { EXPECT_EQ(thevenin_procedure("two.cal", "26C03P00.CAL"), 1); });
  EXPECT_FALSE(seen("Iterate?"));
  // With n the source is still written, but probe.fnf keeps its old name.
  with_keys("n", [] { save_thevenin_source("26C03P00.CAL"); });
  acoustic::thevenin_source got;
  source_file_values v;
  ASSERT_EQ(read_source_thev("26C03P00.THS", got, thev_values_max, &v), nb());
  ASSERT_EQ(v.lc.size(), 2u);
  // P_i = Ps Z_i / (Zs + Z_i) solved at the lengths found, with the pressures the file holds.
  const spectrum p1 = in_cavity(2.3), p2 = in_cavity(4.1);
  double e = 0;
  for (int k = 1; k < nb(); ++k) {
    const double f = k * df();
    if (f < 500 || f > 8000) continue;
    // The lengths are those the program found, not 2.3 and 4.1, so a small error in the lengths
    // does not count here and the solution alone is checked.
    const cplx z1 = closed_tube(f, v.lc[0]), z2 = closed_tube(f, v.lc[1]);
    // Eliminating Ps from the two equations gives Zs, and putting Zs back gives Ps. For example,
    // Ps = 6, Zs = 1, Z1 = 2 and Z2 = 1 make P1 = 4 and P2 = 3; then d = 3 * 2 - 4 * 1 = 2, zs = 1
    // * 2 / 2 = 1 and ps = 4 * 3 * 1 / 2 = 6.
    const cplx d = p2[k] * z1 - p1[k] * z2;
    const cplx zs = (p1[k] - p2[k]) * z1 * z2 / d, ps = p1[k] * p2[k] * (z1 - z2) / d;
    e = std::max({e, std::abs(got.zs[k] / zs - 1.0), std::abs(got.ps[k] / ps - 1.0)});
  }
  EXPECT_LT(e, 2e-3);
}

TEST_F(Probe, IterationQuestionsAndWaysOut) {
  // Maybe asks for three cavities; No keeps the lengths of the echoes.
  iterate_length.at = 2;
  write_cal("three.cal", "PROBE_CAL", cavities({2.2, 3.3, 4.6}));
  with_keys("|n", [] { EXPECT_EQ(thevenin_procedure("three.cal", "26C03P00.CAL"), 1); });
  EXPECT_TRUE(seen("Iterate?"));
  EXPECT_TRUE(seen("#2: fz/p="));
  // Esc during the iteration keeps nothing: no source to save.
  iterate_length.at = 1;
  with_keys("\x1b|", [] { EXPECT_EQ(thevenin_procedure("three.cal", "26C03P00.CAL"), 0); });
  // The run before this one had succeeded, so a 0 here also shows that its source is gone and
  // cannot be saved under the name of the abandoned run.
  EXPECT_EQ(save_thevenin_source("26C03P00.CAL"), 0);
  EXPECT_FALSE(vt::exists(dir + "/26C03P00.THS"));
  // Nine cavities are taken as eight.
  write_cal("nine.cal", "PROBE_CAL",
            cavities({2.0, 2.4, 2.8, 3.2, 3.7, 4.3, 4.9, 5.6, 6.3}));
  ASSERT_EQ(thevenin_procedure("nine.cal", "26C03P01.CAL"), 1);
  with_keys("n", [] { save_thevenin_source("26C03P01.CAL"); });
  acoustic::thevenin_source got;
  source_file_values v;
  ASSERT_EQ(read_source_thev("26C03P01.THS", got, thev_values_max, &v), nb());
  EXPECT_EQ(v.lc.size(), 8u);
}

TEST_F(Probe, TheExtraParametersOfTheSecondIteration) {
  // Started from a diameter and a temperature off the probe's, Temp+Diam finds the
  // diameter (the temperature trades against the lengths: only the losses tell them apart)
  // and the source; Src.Rfl. keeps the tube's and stores its loss corrections as "sr".
  write_cal("probe.cal", "PROBE_CAL", cavities({2.0, 2.8, 3.7, 4.9, 6.3}));
  // Mode 1 starts from wrong values because it has to find them; mode 2 keeps the tube's values
  // and so starts from the true ones.
  struct { int mode; float temp, diameter; } cases[] = {{1, 23, 0.78f}, {2, 25, 0.8f}};
  for (const auto& c : cases) {
    also_iterate.at = c.mode;
    probe_settings.temp = c.temp;
    probe_settings.diacav = c.diameter;
    ASSERT_EQ(thevenin_procedure("probe.cal", "26C03P00.CAL"), 1) << c.mode;
    // Both passes save under the same name, so the second replaces the file of the first and each
    // is read back before the next.
    with_keys("n", [] { EXPECT_EQ(save_thevenin_source("26C03P00.CAL"), 1); });
    acoustic::thevenin_source got;
    source_file_values v;
    ASSERT_EQ(read_source_thev("26C03P00.THS", got, thev_values_max, &v), nb());
    // The temperature is checked only where it is kept. Mode 1 may end at another temperature with
    // lengths that make up for it.
    if (c.mode == 2) {
      EXPECT_EQ(v.tc, 25);
    }
    EXPECT_NEAR(v.dc, 0.8, 0.005) << c.mode;
    EXPECT_LT(worst(got.zs, truth_source().zs), 0.02) << c.mode;
    const std::vector<std::string> names = vt::record_names(dir + "/26C03P00.THS");
    EXPECT_EQ(names.back(), "sr");
  }
}

TEST_F(Probe, TheViewerSavesTheSourceOnlyOnYes) {
  iterate_length.at = 0;  // the iteration's Esc test would take the answers typed
  write_cal("probe.cal", "PROBE_CAL", cavities({2.0, 2.8, 3.7}));
  // A single key is enough: refusing the save leaves no source to offer for the loads.
  with_keys("n", [] { EXPECT_EQ(view_thevenin("probe.cal"), 1); });
  EXPECT_FALSE(vt::exists(dir + "/probe.THS"));
  // The y saves the file and the n then declines it for the loads, so probe.THS appears while
  // probe.fnf stays as SetUp wrote it.
  with_keys("yn", [] { EXPECT_EQ(view_thevenin("probe.cal"), 1); });
  EXPECT_TRUE(vt::exists(dir + "/probe.THS"));
  EXPECT_EQ(vt::read_file(dir + "/probe.fnf"), "none.THS\n") << "declined for the loads";
}

TEST_F(Probe, LoadOfAnEarAndTheLevelsOfIt) {
  cfg.load = "ear";
  const acoustic::thevenin_source src = truth_source();
  // The source is the exact one, not one computed from cavities, so the errors measured below come
  // from the load computation.
  const std::string ths = write_ths("src.CAL", src, nb());
  write_cal("ear.cal", "HEAR_CAL", {pressure_in([&](double f) { return plat::probe::load_impedance(f, cfg); })});
  probe_settings.minres = 10;
  ASSERT_EQ(load_from_cal_file("ear.cal", ths.c_str(), 1), 1);
  spectrum zl, pl;
  ASSERT_EQ(read_load_thev("ear.THL", zl, pl, thev_values_max), nb());
  EXPECT_EQ(vt::record_names(dir + "/ear.THL"),
            (std::vector<std::string>{"LD_THV", "rate", "df", "zl", "pl", "pr", "tsf"}));
  // The tube's own characteristic impedance at the working temperature, and the probe's
  // area for the intensity (a plane wave in the tube has SIL = SPL).
  const double area = pi * 0.8 * 0.8 / 4;
  const double z0 = plat::probe::tube_z0(0.8, working_temperature);
  double e = 0, level = 0;
  for (int k = 1; k < nb(); ++k) {
    const double f = k * df();
    cplx z = plat::probe::load_impedance(f, cfg);
    z.real(std::max(z.real(), 10.0));  // Re Zl is raised to minres
    if (f >= 200 && f <= 12000) e = std::max(e, std::abs(zl[k] / z - 1.0));
    // The forward part of the pressure as a fraction of the whole. A load equal to z0 gives 1, so
    // the forward level equals the given level; a very high impedance gives 1/2, a level 6 dB
    // lower. The reverse part is 1 - pr, and the third level adds the two magnitudes.
    const cplx pr = (1.0 + z0 / z) / 2.0;
    double sil, fpl, third;
    level_conversions(f, 50, &sil, &fpl, &third);
    if (f < 200 || f > 12000) continue;
    // The largest error of four level formulas. In the one for sil, a load equal to the tube's own
    // impedance has 40 / (area * z0) = 40 / (rho * c), which with the constants of closed_tube at
    // 25 degrees is about -0.1 dB, hence nearly the given level.
    level = std::max({level, std::fabs(fpl - (50 + 20 * std::log10(std::abs(pr)))),
                      std::fabs(third - (50 + 20 * std::log10(std::abs(pr) + std::abs(1.0 - pr)))),
                      std::fabs(sil - (10 * std::log10(40 / area) + 10 * std::log10((1.0 / z).real()) + 50)),
                      std::fabs(conductance_db(f) - 10 * std::log10((1.0 / z).real()))});
  }
  EXPECT_LT(e, 1e-3);
  EXPECT_LT(level, 0.01) << "dB";
  // Where the tables have nothing: the level itself and no conductance.
  double sil, fpl, third;
  level_conversions(0, 50, &sil, &fpl, &third);
  EXPECT_EQ(fpl, 50);
  EXPECT_EQ(third, 50);
  EXPECT_EQ(conductance_db(0), -400);
  // The sampling rate lies far above the last bin, at half of it, so this is the upper end of the
  // table as 0 Hz is the lower one.
  EXPECT_EQ(conductance_db(rate), -400);
  EXPECT_TRUE(vt::exists(dir + "/load.dat"));
}

TEST_F(Probe, CrosstalkIsTakenOffTheLoadsPressure) {
  acoustic::thevenin_source src = truth_source();
  // The factor 0.3 + 0.4j has magnitude 0.5, so the crosstalk is 1 % of the source pressure, with
  // a phase of its own.
  for (int k = 1; k <= nb(); ++k) src.px[k] = 0.02 * src.ps[k] * cplx(0.3, 0.4);
  const std::string ths = write_ths("src.CAL", src, nb());
  spectrum p = in_cavity(3.1);
  // The recording holds the tube's pressure plus the crosstalk. The 1 % weighs most where the
  // tube's own pressure is small, as near the quarter-wave dip of 3.1, about 34616 / (4 * 3.1) =
  // 2790 Hz, inside the band compared.
  for (int k = 1; k < nb(); ++k) p[k] += src.px[k];
  write_cal("tube.cal", "PROBE_CAL", {p});
  spectrum want(static_cast<size_t>(nb()) + 1);
  for (int k = 1; k < nb(); ++k) {
    want[k] = plat::probe::cavity_impedance(k * df(), 3.1, 0.8, 25);
    want[k].real(std::max(want[k].real(), 10.0));
  }
  double err[2];
  for (int x = 0; x < 2; ++x) {
    // 0 leaves the crosstalk in and 1 takes it off. Each pass writes tube.THL anew, so it is read
    // before the next.
    crosstalk.at = x;
    ASSERT_EQ(load_from_cal_file("tube.cal", ths.c_str(), 0), 1);
    spectrum zl, pl;
    ASSERT_EQ(read_load_thev("tube.THL", zl, pl, thev_values_max), nb());
    err[x] = worst(zl, want, 500, 10000);
  }
  EXPECT_LT(err[1], 0.01);
  EXPECT_GT(err[0], 0.05) << "without it the crosstalk stays in the load";
}

TEST_F(Probe, FilesThatDoNotFitOrAreDamagedAreRefused) {
  const acoustic::thevenin_source src = truth_source();
  write_cal("ear.cal", "HEAR_CAL", {in_cavity(2.5)});
  const std::string good = write_ths("good.CAL", src, nb());
  const std::string half = write_ths("half.CAL", src, nb() / 2);
  npts = 2048;
  rate = 48000;
  // The rate stored in the file comes from the global, so 48000 is set just around this one write
  // and put back before the loads are tried.
  const std::string fast_rate = write_ths("fast.CAL", src, nb());
  rate = 32000;
  const std::string bytes = vt::read_file(dir + "/" + good);
  vt::write_file(dir + "/cut.THS", bytes.substr(0, bytes.size() / 2));
  // Seven characters are replaced by seven others, so everything behind them keeps its offset and
  // the changed text is the sole difference from a good file.
  vt::write_file(dir + "/foreign.THS", bytes.substr(0, 20) + "KIVO_TH" + bytes.substr(27));
  struct { const char* ths; const char* message; } cases[] = {
      {"half.THS", "does not fit this recording"},
      {"fast.THS", "does not fit this recording"},
      {"cut.THS", "Error reading Thevenin source file"},
      {"foreign.THS", "Error reading Thevenin source file"},
      {"missing.THS", "Error reading Thevenin source file"},
  };
  for (const auto& c : cases) {
    with_keys("|", [&] { EXPECT_EQ(load_from_cal_file("ear.cal", c.ths, 1), 0) << c.ths; });
    EXPECT_TRUE(seen(c.message)) << c.ths;
    EXPECT_FALSE(vt::exists(dir + "/ear.THL")) << c.ths;
    EXPECT_EQ(rate, 32000) << "the source's rate never becomes the working one";
  }
  // Calibrations of a buffer that is no whole transform, or longer than the views.
  npts = 1500;
  working_sweeps = 5;
  // These sums are written directly because sums_of transforms the stimulus and needs a power of
  // two, which 1500 is not.
  std::vector<float> zeros(static_cast<size_t>(npts), 0.0f);
  ASSERT_EQ(create_cal("odd.cal", "PROBE_CAL", 2), 1);
  // The single & makes both sets get written even when the first one fails.
  ASSERT_EQ(write_cal_set(4, zeros.data()) & write_cal_set(4, zeros.data()), 1);
  ASSERT_EQ(end_cal("03-Mar-26", 10), 1);
  with_keys("|", [] { EXPECT_EQ(thevenin_procedure("odd.cal", "odd.cal"), 0); });
  EXPECT_TRUE(seen("a power of two up to 8192 is needed"));
  npts = 2048;
  std::string big = vt::read_file(dir + "/ear.cal");
  // The value starts five bytes after the start of the name: four letters and the zero that ends
  // them. The low byte comes first: 9000 is 0x2328, so 0x28 goes in at this offset and 0x23 after
  // it. 9000 is above the limit of 8192.
  const size_t at = big.find("npts") + 5;
  big[at] = static_cast<char>(9000 & 0xFF);
  big[at + 1] = static_cast<char>(9000 >> 8);
  vt::write_file(dir + "/big.cal", big);
  with_keys("|", [] { EXPECT_EQ(thevenin_procedure("big.cal", "big.cal"), 0); });
  EXPECT_TRUE(seen("Not a valid CAL file"));
  with_keys("|", [] { EXPECT_EQ(thevenin_procedure("cut.THS", "cut.THS"), 0); });
  EXPECT_TRUE(seen("Not a valid VESK calibration file") || seen("Not a valid CAL file"));
}

TEST_F(Probe, ConductanceFromTheLoadFile) {
  spectrum zl, pl, pr;
  for (int k = 0; k < 64; ++k) {
    // The resistance rises and the reactance falls through zero, so both parts count in Re(1 / Z).
    // At k = 20 the load is 70 + 0j, and the conductance is 10 log10(1 / 70), about -18.5 dB.
    zl.push_back({50.0 + k, 20.0 - k});
    pl.push_back(1.0);
    pr.push_back(1.0);
  }
  npts = 128;
  // 64 bins are half of the 128 points just set, so the bin spacing matches the df() used in the
  // check below.
  ASSERT_EQ(write_load_thev("26C03H00.CAL", "src.THS", zl, pl, pr, 64), 0);
  ASSERT_EQ(show_conductance("26C03H00.CAL", 0), 1);
  EXPECT_TRUE(fwt::screen_has_text("Conductance:"));
  for (int k = 1; k < 64; ++k)
    EXPECT_NEAR(conductance_db(k * df()), 10 * std::log10((1.0 / zl[k]).real()), 1e-9) << k;
  with_keys("|", [] { EXPECT_EQ(show_conductance("26C03H01.CAL", 1), 0); });
  EXPECT_TRUE(seen("Can't open load file"));
  // The first 300 bytes of a good file open normally but end too early, and must give the same
  // message as a file that is not there.
  vt::write_file(dir + "/26C03H02.THL", vt::read_file(dir + "/26C03H00.THL").substr(0, 300));
  with_keys("|", [] { EXPECT_EQ(show_conductance("26C03H02.CAL", 1), 0); });
  EXPECT_TRUE(seen("Can't open load file"));
}

TEST_F(Probe, AFailingSourceSaveLosesNothing) {
  write_cal("probe.cal", "PROBE_CAL", cavities({2.0, 2.8, 3.7}));
  vt::write_file(dir + "/26C03P00.THS", "the source before");
  ASSERT_EQ(thevenin_procedure("probe.cal", "26C03P00.CAL"), 1);
  {
    // The limit lasts to the end of this block, so the read-only case below fails for its own
    // reason and not for lack of space.
    vt::full_disk full(4000);
    with_keys("|", [] { EXPECT_EQ(save_thevenin_source("26C03P00.CAL"), 0); });
  }
  EXPECT_TRUE(seen("Error writing Thevenin source file"));
  EXPECT_FALSE(seen("Use the 'Thevenin source' file")) << "nothing to offer";
  EXPECT_EQ(vt::read_file(dir + "/26C03P00.THS"), "the source before");
  vt::read_only_folder ro(dir);
  // Skipping ends the test here; the full-disk half has already been checked by then.
  if (!ro.ok()) GTEST_SKIP() << "no read-only folders here";
  with_keys("|", [] { EXPECT_EQ(save_thevenin_source("26C03P00.CAL"), 0); });
  EXPECT_TRUE(seen("Error writing Thevenin source file"));
  EXPECT_EQ(vt::read_file(dir + "/26C03P00.THS"), "the source before");
}

TEST_F(Probe, TheLoadOfACalibrationWaitsUntilItIsKept) {
  const acoustic::thevenin_source src = truth_source();
  // The load after a calibration takes its source by the name in probe.fnf, so the placeholder
  // from SetUp is replaced by a source that exists.
  vt::write_file(dir + "/probe.fnf", write_ths("src.CAL", src, nb()) + "\n");
  cal_remaining = 2;
  cal_sweeps = 5;
  // The sums stand for 2 * 2 = 4 buffers of 5 sweeps. The count must agree with cal_remaining and
  // cal_sweeps, because a wrong divisor would scale the pressure and so change the load found from
  // it.
  const std::vector<float> s = sums_of(in_cavity(3.3), 2 * cal_remaining, cal_sweeps);
  std::copy(s.begin(), s.end(), sum_a);
  ASSERT_EQ(load_after_calibration("26C03H00.CAL"), 1);
  EXPECT_TRUE(fwt::screen_has_text("Load Impedance:"));
  EXPECT_FALSE(vt::exists(dir + "/26C03H00.THL"));
  discard_pending_load();
  // Saving after the discard must write nothing, which shows that the pending load was dropped and
  // not merely left unsaved.
  save_pending_load();
  EXPECT_FALSE(vt::exists(dir + "/26C03H00.THL")) << "a calibration refused has no load file";
  // The discard left nothing pending, so the load is computed again from the same sums before it
  // is kept.
  ASSERT_EQ(load_after_calibration("26C03H00.CAL"), 1);
  save_pending_load();
  spectrum zl, pl;
  ASSERT_EQ(read_load_thev("26C03H00.THL", zl, pl, thev_values_max), nb());
  spectrum want(static_cast<size_t>(nb()) + 1);
  for (int k = 1; k < nb(); ++k) {
    want[k] = plat::probe::cavity_impedance(k * df(), 3.3, 0.8, 25);
    want[k].real(std::max(want[k].real(), double(probe_settings.minres)));
  }
  EXPECT_LT(worst(zl, want, 500, 10000), 2e-3);
}

}  // namespace
