// The wave and ASIO back ends on test machines. The ASIO driver runs on a hand-run clock
// here, so that every buffer switch happens where the test says.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "audio/io_core.h"
#include "audio_env.h"
#include "platform/card_machine.h"

namespace {

using audio_test::driver;
using audio_test::machine;
using audio_test::wave;

int32_t stim(int64_t frame, int ch) {
  uint32_t x = static_cast<uint32_t>(frame * 2246822519u + ch * 3266489917u + 7u);
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  return static_cast<int32_t>(x & 0xFFFFFF00u);
}

// A ring of per-channel int32 buffers that plays stim() and keeps what it records.
struct ring {
  static ring* active;
  int seg, nseg, nin, nout;
  std::vector<std::vector<int32_t>> in, out;
  std::vector<void*> in_p, out_p;
  std::vector<int> sizes;
  std::vector<std::vector<int32_t>> rec;
  std::vector<int> in_seen;
  std::function<void(int)> during_in;  // runs at the start of the input callback
  ring(int seg_, int nseg_, int nin_, int nout_) : seg(seg_), nseg(nseg_), nin(nin_), nout(nout_) {
    in.assign(static_cast<size_t>(nseg * nin), std::vector<int32_t>(static_cast<size_t>(seg), 0));
    out.assign(static_cast<size_t>(nseg * nout), std::vector<int32_t>(static_cast<size_t>(seg), 0));
    for (auto& b : in) in_p.push_back(b.data());
    for (auto& b : out) out_p.push_back(b.data());
    sizes.assign(static_cast<size_t>(nseg), seg);
    rec.assign(static_cast<size_t>(nin), {});
    active = this;
  }
  static int on_in(int s) {
    ring& r = *active;
    if (r.during_in) r.during_in(s);
    r.in_seen.push_back(s);
    for (int c = 0; c < r.nin; ++c) {
      auto& b = r.in[static_cast<size_t>((s % r.nseg) * r.nin + c)];
      r.rec[static_cast<size_t>(c)].insert(r.rec[static_cast<size_t>(c)].end(), b.begin(), b.end());
    }
    return 0;
  }
  static int on_out(int s) {
    ring& r = *active;
    for (int c = 0; c < r.nout; ++c) {
      auto& b = r.out[static_cast<size_t>((s % r.nseg) * r.nout + c)];
      for (int f = 0; f < r.seg; ++f) b[static_cast<size_t>(f)] = stim(static_cast<int64_t>(s) * r.seg + f, c);
    }
    return 0;
  }
  int start(int dev, int total = 0) {
    zaph_set_callbacks(dev, on_in, on_out);
    int r = zaph_prepare(dev, nin ? in_p.data() : nullptr, nout ? out_p.data() : nullptr,
                         sizes.data(), nseg, total);
    if (r) return r;
    return zaph_start(dev);
  }
  // Segments whose recording on channel c is not output channel c's stimulus `delay`
  // frames earlier.
  std::vector<int> damaged(int delay) const {
    std::vector<int> bad;
    for (size_t s = 0; s < in_seen.size(); ++s)
      for (int c = 0; c < nin; ++c) {
        bool same = true;
        for (int f = 0; f < seg && same; ++f) {
          const int64_t k = static_cast<int64_t>(s) * seg + f;
          same = rec[static_cast<size_t>(c)][static_cast<size_t>(k)] == (k < delay ? 0 : stim(k - delay, c));
        }
        if (!same) {
          bad.push_back(static_cast<int>(s));
          break;
        }
      }
    return bad;
  }
  // The delay at which input channel c holds output channel oc's stimulus, or -1.
  int delay_of(int c, int oc, int max_delay) const {
    const auto& r = rec[static_cast<size_t>(c)];
    for (int d = 0; d <= max_delay; ++d) {
      bool all = r.size() > static_cast<size_t>(d + 256);
      for (size_t k = static_cast<size_t>(d); all && k < r.size(); ++k)
        if (r[k] != stim(static_cast<int64_t>(k) - d, oc)) all = false;
      if (all) return d;
    }
    return -1;
  }
};
ring* ring::active = nullptr;

class Asio : public ::testing::Test {
 protected:
  machine m;
  plat::machine::asio_driver drv = driver("Lab", 2, 2);
  void SetUp() override {
    drv.manual_clock = true;
    drv.buffer_size = 512;
    drv.input_latency = 300;
    drv.output_latency = 260;
  }
  void install() {
    plat::machine::layout l;
    l.asio = {drv};
    m.install(l);
    ASSERT_GT(zaph_num_devs(), 0);
    zaph_fmt f{4, 0};
    for (int d = 0; d < zaph_num_devs(); ++d) ASSERT_EQ(zaph_set_fmt(d, &f), 0);
  }
  // Runs n buffer periods, polling after each.
  void periods(int dev, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(plat::machine::asio_run_periods(1));
      zaph_poll(dev);
    }
  }
};

TEST_F(Asio, TheSkipDropsTheReportedLatenciesRoundedTo256) {
  // The card returns an output sample 2 buffers + 64 frames later on the input side.
  struct row {
    int option, answer, delay;
  } rows[] = {{0, 0, 1088 - 512}, {100, 100, 1088 - 412}, {1000, 512, 1088}};
  for (const row& r : rows) {
    install();
    ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
    EXPECT_EQ(zaph_option(0, 9999), 0);
    if (r.option) {
      EXPECT_EQ(zaph_option(0, r.option), r.answer);
    }
    EXPECT_EQ(zaph_option(0, 9999), r.answer);
    ring g(1024, 4, 2, 2);
    ASSERT_EQ(g.start(0), 0);
    periods(0, 24);
    EXPECT_EQ(g.delay_of(0, 0, 1200), r.delay) << "option " << r.option;
    EXPECT_EQ(g.delay_of(1, 1, 1200), r.delay);
    EXPECT_EQ(zaph_overruns(0), 0);
    EXPECT_EQ(zaph_close(0), 0);
  }
}

TEST_F(Asio, ABufferSwitchLongerThanASegmentCompletesSeveral) {
  drv.input_latency = drv.output_latency = 0;
  drv.buffer_size = 512;
  install();
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ring g(256, 2, 2, 2);
  ASSERT_EQ(g.start(0), 0);
  ASSERT_TRUE(plat::machine::asio_run_periods(1));
  EXPECT_EQ(zaph_poll(0), 2);
  // One for the backlog the driver reported, one for the ring found finished.
  EXPECT_EQ(zaph_overruns(0), 2);
  EXPECT_EQ(g.in_seen, (std::vector<int>{0, 1}));
}

TEST_F(Asio, LatePollsCountOverrunsAndLaterSegmentsStillArrive) {
  drv.input_latency = drv.output_latency = 0;
  install();
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ring g(512, 2, 2, 2);
  ASSERT_EQ(g.start(0), 0);
  periods(0, 2);
  EXPECT_EQ(zaph_overruns(0), 0);
  ASSERT_TRUE(plat::machine::asio_run_periods(3));  // nobody polls
  EXPECT_EQ(zaph_poll(0), 4);
  EXPECT_GE(zaph_overruns(0), 2);
  int before = zaph_overruns(0);
  zaph_poll(0);  // the third late segment
  periods(0, 6);
  EXPECT_EQ(zaph_poll(0), 11);
  EXPECT_EQ(zaph_overruns(0), before);
  ASSERT_EQ(g.in_seen.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(g.in_seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
}

// The program is still reading a segment when the driver comes round to its slot again:
// the driver leaves the slot alone, the segments it could not use are overruns, and once
// the program has caught up the recording is exact again.
TEST_F(Asio, TheDriverNeverWritesASlotTheProgramStillReads) {
  drv.input_latency = drv.output_latency = 0;
  install();
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ring g(512, 2, 2, 2);  // one buffer period per segment
  bool intact = true;
  g.during_in = [&](int s) {
    if (s != 3) return;
    const size_t slot = 3 % 2;
    const std::vector<int32_t> before[2] = {g.in[slot * 2], g.in[slot * 2 + 1]};
    ASSERT_TRUE(plat::machine::asio_run_periods(5));  // more than the whole ring
    intact = g.in[slot * 2] == before[0] && g.in[slot * 2 + 1] == before[1];
  };
  ASSERT_EQ(g.start(0), 0);
  periods(0, 30);
  EXPECT_TRUE(intact) << "the driver wrote the slot of the segment the program was reading";
  ASSERT_GE(g.in_seen.size(), 30u);
  for (size_t i = 0; i < g.in_seen.size(); ++i) ASSERT_EQ(g.in_seen[i], static_cast<int>(i));
  const std::vector<int> bad = g.damaged(1088);
  ASSERT_FALSE(bad.empty());
  EXPECT_GE(bad.front(), 4) << "the segments before the late poll are exact";
  EXPECT_LE(bad.back(), static_cast<int>(g.in_seen.size()) - 6) << "the program caught up";
  // Each segment the driver had to leave (input or output) is an overrun.
  EXPECT_GE(zaph_overruns(0), static_cast<int>(bad.size()) / 2);
  EXPECT_EQ(zaph_close(0), 0);
}

// Segments of an earlier run that nobody polled for are not reported by the next run.
TEST_F(Asio, ANewRunHasNothingOfTheLastOneToReport) {
  drv.input_latency = drv.output_latency = 0;
  install();
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ring first(512, 4, 2, 2);
  ASSERT_EQ(first.start(0), 0);
  periods(0, 3);
  ASSERT_TRUE(plat::machine::asio_run_periods(2));  // finished, never polled for
  EXPECT_EQ(zaph_stop(0), 0);
  ring second(512, 4, 2, 2);
  ASSERT_EQ(second.start(0), 0);
  EXPECT_EQ(zaph_poll(0), 0) << "no buffer of the new run has been switched yet";
  EXPECT_EQ(zaph_overruns(0), 0);
  periods(0, 8);
  EXPECT_EQ(zaph_poll(0), 8);
  EXPECT_EQ(zaph_overruns(0), 0);
  // The card's delay line and the driver's halves still hold the first run's last output.
  for (int s : second.damaged(1088)) EXPECT_LT(s, 3) << s;
  EXPECT_EQ(zaph_close(0), 0);
}

// A driver that does not start: the start says so, and polls answer at once.
TEST_F(Asio, AStartTheDriverRefusesIsReported) {
  drv.starts = false;
  install();
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ring g(512, 2, 2, 2);
  EXPECT_EQ(g.start(0), IO_ERR_START_LOW_LEVEL);
  EXPECT_EQ(zaph_poll(0), -1) << "a poll that waited for this device would wait forever";
  EXPECT_FALSE(plat::machine::asio_run_periods(1));
  EXPECT_EQ(zaph_start(0), IO_ERR_START_LOW_LEVEL) << "still prepared: a retry asks again";
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
}

TEST_F(Asio, AnEightChannelDriverGivesEightDevicesThatAllOpenItsFirstChannels) {
  drv = driver("Octo", 8, 8);
  drv.manual_clock = true;
  drv.buffer_size = 512;
  drv.input_latency = drv.output_latency = 0;
  install();
  ASSERT_EQ(zaph_num_devs(), 8);
  char name[40] = {};
  zaph_dev_name(5, name, 39);
  EXPECT_STREQ(name, "Octo Out 6 ASIO");
  ASSERT_EQ(zaph_open(5, 48000, 1, 2), 0);
  ring g(512, 4, 1, 2);
  ASSERT_EQ(g.start(5), 0);
  periods(5, 12);
  EXPECT_EQ(g.delay_of(0, 0, 1200), 1024 + 64);  // input 0 hears output 0
  EXPECT_EQ(zaph_close(5), 0);
  EXPECT_EQ(zaph_open(5, 48000, 0, 4), 0);
  EXPECT_EQ(zaph_close(5), 0);
}

TEST_F(Asio, AnOutputOnlyDeviceCountsSegmentsOnItsLastOutput) {
  drv.buffer_size = 256;
  install();
  ASSERT_EQ(zaph_open_out(0, 48000, 2), 0);
  ring g(512, 2, 0, 2);
  ASSERT_EQ(g.start(0), 0);
  periods(0, 6);
  EXPECT_EQ(zaph_poll(0), 3);
  EXPECT_EQ(zaph_close(0), 0);
}

TEST_F(Asio, ChannelsOfAnotherSampleTypeAreNotMoved) {
  drv.non_int32_outputs = {1};
  install();
  ASSERT_EQ(zaph_open_out(0, 48000, 2), 0);
  ring g(512, 2, 0, 2);
  ASSERT_EQ(g.start(0), 0);
  periods(0, 6);
  EXPECT_EQ(zaph_poll(0), 0);  // the last output never completes a segment
  EXPECT_EQ(zaph_close(0), 0);
}

TEST_F(Asio, OpenFailuresAndOneDeviceAtATime) {
  install();
  EXPECT_EQ(zaph_open(0, 48000, 2, 4), 120);  // 4 outputs on a 2-output driver
  EXPECT_EQ(zaph_open(0, 48000, 3, 2), 120);
  EXPECT_EQ(zaph_open(0, 48000, 2, 2), 0);     // nothing of the failures stays behind
  EXPECT_EQ(zaph_open(1, 48000, 2, 2), 120);   // the driver is in use
  EXPECT_EQ(zaph_close(0), 0);
  EXPECT_EQ(zaph_open(1, 48000, 2, 2), 0);
  EXPECT_EQ(zaph_actual_rate(1), 48000);
  EXPECT_EQ(zaph_rate_mask(1) >> 17 & 1, 1u);  // 48000 is a rate of the card
  EXPECT_EQ(zaph_rate_mask(1) >> 2 & 1, 0u);   // 6000 is not
  EXPECT_EQ(zaph_close(1), 0);
}

TEST_F(Asio, CloseOfARunningDeviceAndCloseAll) {
  install();
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ring g(512, 2, 2, 2);
  ASSERT_EQ(g.start(0), 0);
  periods(0, 2);
  EXPECT_EQ(zaph_close(0), 0);
  EXPECT_FALSE(plat::machine::asio_run_periods(1));  // no driver is running
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ASSERT_EQ(g.start(0), 0);
  zaph_close_all();
  EXPECT_EQ(io_state(0), nullptr);
  EXPECT_EQ(zaph_poll(0), -1);
}

TEST(AsioMessages, AnswersOfTheHost) {
  struct row {
    long selector, value, answer;
  } rows[] = {
      {1, 2, 1}, {1, 3, 1}, {1, 4, 0}, {1, 5, 1}, {1, 6, 1}, {1, 7, 1}, {1, 8, 1}, {1, 9, 0},
      {1, 10, 1}, {1, 1, 0}, {2, 0, 2}, {3, 0, 1}, {4, 1024, 0}, {5, 0, 1}, {6, 0, 1},
      {7, 0, 1}, {8, 0, 0}, {9, 0, 0}, {0, 0, 0}, {99, 0, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(asio_message(r.selector, r.value, nullptr, nullptr), r.answer)
        << r.selector << "/" << r.value;
}

class Wave : public ::testing::Test {
 protected:
  machine m;
  void install(plat::machine::wave_device out, plat::machine::wave_device in,
               const std::string& registry = "") {
    plat::machine::layout l;
    l.wave_out = {out};
    l.wave_in = {in};
    m.install(l, registry);
    ASSERT_EQ(zaph_num_devs(), 1);
    zaph_fmt f{4, 0};
    ASSERT_EQ(zaph_set_fmt(0, &f), 0);
  }
};

TEST_F(Wave, ADeviceThatRefusesPlain32BitPcmOpensWithTheExtensibleTagFromThenOn) {
  auto d = wave("Virtual Probe");
  d.max_pcm_bits = 16;
  // A card of 4-byte samples: the rate queries ask for 32 bits too.
  install(d, d,
          "[HKLM\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType0]\n\"Name\"=\"Virtual Probe\"\n"
          "\"bits\"=dword:18\n\"nbps\"=dword:4\n");
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  EXPECT_EQ(zaph_rate_mask(0), 0u);  // its rate queries with the plain tag were refused
  EXPECT_EQ(zaph_actual_rate(0), 48000);
  ASSERT_EQ(zaph_close(0), 0);
  ASSERT_EQ(zaph_open(0, 44100, 2, 2), 0);
  unsigned mask = zaph_rate_mask(0);
  EXPECT_EQ(mask >> 16 & 1, 1u);  // now answered, with the extensible tag
  EXPECT_EQ(mask >> 17 & 1, 1u);
  EXPECT_EQ(mask >> 0 & 1, 0u);   // 4000 Hz is no rate of the card
  EXPECT_EQ(zaph_close(0), 0);
}

TEST_F(Wave, MonoIsOpenedAsStereo) {
  install(wave("Virtual Probe"), wave("Virtual Probe"));
  ASSERT_EQ(zaph_open(0, 48000, 1, 1), 0);
  const io_dev* d = io_state(0);
  EXPECT_EQ(d->dev_nout, 2);
  EXPECT_EQ(d->dev_out_mask, 3u);
  EXPECT_EQ(d->dev_nin, 2);
  EXPECT_EQ(d->dev_in_mask, 3u);
  EXPECT_EQ(d->nbps, 4);
  EXPECT_EQ(d->interleaved, 1);
  std::vector<int32_t> a(64), b(64);
  void* ip[2] = {a.data(), a.data() + 32};
  void* op[2] = {b.data(), b.data() + 32};
  int sizes[2] = {32, 32};
  ASSERT_EQ(zaph_prepare(0, ip, op, sizes, 2, 0), 0);
  EXPECT_EQ(io_state(0)->cvt_out, io_cvt_out_table[37]);
  EXPECT_EQ(io_state(0)->cvt_in, io_cvt_in_table[37]);
  EXPECT_EQ(zaph_option(0, 100), 0);  // no option on wave devices
  EXPECT_EQ(zaph_close(0), 0);
}

TEST_F(Wave, OpenResultsOfTheDevice) {
  auto busy = wave("Virtual Probe");
  busy.open_result = 4;
  install(busy, busy);
  EXPECT_EQ(zaph_open(0, 48000, 2, 2), 104);
  EXPECT_EQ(io_state(0), nullptr);
  auto nodrv = wave("Virtual Probe");
  nodrv.open_result = 6;
  install(nodrv, nodrv);
  EXPECT_EQ(zaph_open(0, 48000, 2, 2), 106);
  auto odd = wave("Virtual Probe");
  odd.open_result = 11;
  install(odd, odd);
  EXPECT_EQ(zaph_open(0, 48000, 2, 2), 110);
  install(wave("Virtual Probe"), wave("Virtual Probe"));
  EXPECT_EQ(zaph_open(0, 48000, 2, 3), 108);  // more channels than the card has
  EXPECT_EQ(zaph_open(0, 48000, 3, 2), 108);  // the output that opened is closed again
  EXPECT_EQ(zaph_open(0, 48000, 2, 2), 0);
  EXPECT_EQ(zaph_close(0), 0);
}

TEST_F(Wave, AnInputOnlyOpenQueriesRatesWithoutChannels) {
  install(wave("Virtual Probe"), wave("Virtual Probe"));
  ASSERT_EQ(zaph_open(0, 48000, 2, 0), 0);
  EXPECT_EQ(zaph_rate_mask(0), 0u);
  EXPECT_EQ(zaph_actual_rate(0), 48000);
  // Among all 27 rates 50000 is nearest to itself, and the card has no such rate.
  EXPECT_EQ(zaph_open(0, 50000, 2, 0), 108);
}

TEST_F(Wave, StopAndCloseOfADeviceThatWasNeverStarted) {
  install(wave("Virtual Probe"), wave("Virtual Probe"));
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  EXPECT_EQ(zaph_stop(0), 0);
  std::vector<int32_t> a(128), b(128);
  void* ip[4] = {a.data(), a.data() + 32, a.data() + 64, a.data() + 96};
  void* op[4] = {b.data(), b.data() + 32, b.data() + 64, b.data() + 96};
  int sizes[2] = {32, 32};
  ASSERT_EQ(zaph_prepare(0, ip, op, sizes, 2, 0), 0);
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
}

}  // namespace
