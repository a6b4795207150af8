// What the ring costs the program: the CPU time of the polls (completion checks,
// conversions, the two callbacks, requeueing) per second of audio at 96 kHz with 2 inputs
// and 2 outputs, through each back end. One iteration is one second of audio; its time is
// the polling thread's own CPU time, so the figure reads as CPU seconds per audio second.
// A pair of clock reads costs about as much as a poll with nothing to convert, so the ASIO
// runs time all the polls of a second at once: the driver's periods of that second run
// first (by hand, untimed) into a ring long enough to hold them, then one timed stretch of
// polls takes the whole second (each segment found behind another counts as an overrun
// there, which is why those runs report none).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/io_core.h"
#include "platform/asio.h"
#include "platform/card_machine.h"
#include "platform/clock.h"
#include "platform/vcard.h"

namespace {

constexpr int rate = 96000, seg = 4800, segs_per_second = rate / seg;
constexpr int wave_nseg = 2, asio_nseg = segs_per_second + 4;

double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int on_in(int) { return 0; }
int on_out(int) { return 0; }

struct buffers {
  std::vector<std::vector<double>> store;
  std::vector<void*> in, out;
  std::vector<int> sizes;
  int nseg;
  // code: the caller's sample code; interleave as zaph_fmt.
  buffers(int code, int interleave, int slots) : sizes(static_cast<size_t>(slots), seg), nseg(slots) {
    int per = interleave ? 1 : 2;
    size_t frames = static_cast<size_t>(seg) * (interleave ? 2 : 1);
    size_t bytes = frames * static_cast<size_t>(code);
    for (int k = 0; k < 2 * nseg * per; ++k) store.emplace_back(bytes / sizeof(double) + 1, 0.0);
    for (int k = 0; k < nseg * per; ++k) in.push_back(store[static_cast<size_t>(k)].data());
    for (int k = 0; k < nseg * per; ++k) out.push_back(store[static_cast<size_t>(nseg * per + k)].data());
  }
};

std::string settings_file() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/zaph_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      const char text[] = "load = loopback\n";
      if (write(fd, text, sizeof text - 1) < 0) {}
      close(fd);
      path = tmpl;
    }
  }
  return path;
}

void machine(bool manual_asio) {
  io_reset_for_tests();
  plat::vcard::set_settings_path(settings_file());
  plat::machine::layout l = plat::machine::default_layout();
  l.asio[0].manual_clock = manual_asio;
  plat::machine::set_layout(l);
}

// Polls until the done counter reaches `until`; returns the CPU time of the polls that
// advanced it (the polls that found nothing are the program's idle loop).
double poll_until(int dev, int until) {
  double spent = 0;
  int last = zaph_poll(dev);
  while (last < until) {
    double t0 = thread_cpu();
    int n = zaph_poll(dev);
    double t1 = thread_cpu();
    if (n < 0) break;
    if (n != last) spent += t1 - t0;
    last = n;
  }
  return spent;
}

void run(benchmark::State& state, bool asio, int code, int interleave) {
  machine(asio);
  int dev = asio ? 1 : 0;
  zaph_fmt fmt{code, interleave};
  zaph_set_fmt(dev, &fmt);
  if (zaph_open_ch(dev, rate, 2, 2, 0, 0) != 0) {
    state.SkipWithError("the device did not open");
    return;
  }
  buffers b(code, interleave, asio ? asio_nseg : wave_nseg);
  zaph_set_callbacks(dev, on_in, on_out);
  zaph_prepare(dev, b.in.data(), b.out.data(), b.sizes.data(), b.nseg, 0);
  zaph_start(dev);
  int done = 0;
  double total = 0;
  // The driver's buffer periods of one second (its preferred buffer divides the second), and
  // a few more at the start for the input's latency skip (less than a segment).
  long mn = 0, mx = 0, pref = 0, gran = 0;
  plat::asio_get_buffer_size(&mn, &mx, &pref, &gran);
  const int periods_per_second = asio && pref > 0 ? static_cast<int>(rate / pref) : 0;
  if (asio) plat::machine::asio_run_periods(4);
  for (auto _ : state) {
    double spent = 0;
    done += segs_per_second;
    if (asio) {
      plat::machine::asio_run_periods(periods_per_second);
      const double t0 = thread_cpu();
      int n = zaph_poll(dev);
      for (int tries = 0; n >= 0 && n < done && tries < 1000; ++tries) n = zaph_poll(dev);
      spent = thread_cpu() - t0;
      if (n != done) {
        state.SkipWithError("the driver did not finish the second's segments");
        break;
      }
    } else {
      spent = poll_until(dev, done);
    }
    state.SetIterationTime(spent);
    total += spent;
  }
  state.counters["percent_of_a_core"] = benchmark::Counter(
      total * 100.0 / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
  if (!asio) state.counters["overruns"] = zaph_overruns(dev);
  zaph_close(dev);
  io_reset_for_tests();
}

void BM_WaveInt32PerChannel(benchmark::State& s) { plat::set_audio_fast_mode(true); run(s, false, 4, 0); }
void BM_WaveFloatInterleaved(benchmark::State& s) { plat::set_audio_fast_mode(true); run(s, false, 6, 1); }
void BM_AsioInt32PerChannel(benchmark::State& s) { run(s, true, 4, 0); }
void BM_AsioDoublePerChannel(benchmark::State& s) { run(s, true, 8, 0); }

// A poll that finds no finished segment: the program's idle loop.
void BM_EmptyPoll(benchmark::State& state) {
  machine(true);
  zaph_fmt fmt{4, 0};
  zaph_set_fmt(1, &fmt);
  zaph_open_ch(1, rate, 2, 2, 0, 0);
  buffers b(4, 0, 2);
  zaph_set_callbacks(1, on_in, on_out);
  zaph_prepare(1, b.in.data(), b.out.data(), b.sizes.data(), b.nseg, 0);
  zaph_start(1);
  for (auto _ : state) benchmark::DoNotOptimize(zaph_poll(1));
  zaph_close(1);
  io_reset_for_tests();
}

BENCHMARK(BM_WaveInt32PerChannel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_WaveFloatInterleaved)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_AsioInt32PerChannel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_AsioDoublePerChannel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_EmptyPoll);

}  // namespace
