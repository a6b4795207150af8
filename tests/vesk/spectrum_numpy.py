"""The threshold program's spectrum routines and waveform statistics against numpy on the
same buffers: calibrated powers, phases in cycles and amplitudes of averaged sums, the
complex spectrum in units of p0, the A+B and A-B spectra, the spectrum of a stimulus through
the attenuation divisor, the channel transfer, the refined notch, the unwrapped phase, the
level at a frequency, the 1-dB values of the spectrum plot, and the statistics of the
waveform plot and of the level readouts. Tones of known pressure are also checked against
their level in dB SPL.
Usage: spectrum_numpy.py <vesk_tool>"""
import math
import subprocess
import sys

import numpy as np

P0 = 2e-5
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run_tool(tool, head, a, b, stim):
    lines = [" ".join(str(v) for v in head)]
    lines += ["%.9g %.9g %d" % (x, y, s) for x, y, s in zip(a, b, stim)]
    p = subprocess.run([tool, "spectrum"], input="\n".join(lines) + "\n", capture_output=True,
                       text=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit("vesk_tool failed (%d): %s" % (p.returncode, p.stderr))
    out = {}
    for line in p.stdout.splitlines():
        tag, *vals = line.split()
        out.setdefault(tag, []).append([float(v) for v in vals])
    return out


def powers(x, n_fft, ad, mp):
    """Power per bin in (p0)^2, phase in cycles, and the complex spectrum over S / sqrt 2."""
    X = np.fft.rfft(np.asarray(x, dtype=np.float64), n_fft)[: n_fft // 2]
    s = np.float32(mp) * np.float32(P0) * np.float32(ad) * np.float32(n_fft)
    h = float(s) ** 2 / 2
    p = np.abs(X) ** 2 / h
    phase = np.where(p <= 1e-40, 0.0, np.angle(X) / (2 * math.pi))
    return p, phase, X / math.sqrt(h)


def refined_min(p, lo, hi):
    k0 = lo
    for k in range(lo + 1, hi + 1):
        if p[k] < p[k0]:
            k0 = k
    d = 2 * p[k0] - (p[k0 - 1] + p[k0 + 1])
    if abs(d) < 9.99995e-41:
        return float(k0)
    return k0 + (p[k0 + 1] - p[k0 - 1]) / (2 * d)


def close(got, want, rel, floor):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    return bool(np.all(np.abs(got - want) <= rel * np.abs(want) + floor))


def case(tool, name, npts, rate, sweeps, count, ad, mp, divisor, a, b, stim,
         notch=(3000, 13000), phase_f=10000, phase_prev=0.0, level_f=1000, khz=10, rng=40,
         per_hz=1):
    # The sums as the program holds them: single precision.
    a = np.asarray(a, dtype=np.float32).astype(np.float64)
    b = np.asarray(b, dtype=np.float32).astype(np.float64)
    head = [npts, rate, sweeps, count, ad, mp, divisor, notch[0], notch[1], phase_f, phase_prev,
            level_f, khz, rng, per_hz]
    out = run_tool(tool, head, a, b, stim)
    n_fft = 2
    while n_fft < npts:
        n_fft *= 2
    half = n_fft // 2
    check("%s: N" % name, out["N"][0][0] == n_fft)
    got = np.array(out["P"])
    p, phase, z = powers(np.asarray(a) / (count * sweeps), n_fft, ad, mp)
    top = p.max()
    check("%s: powers" % name, close(got[:, 1], p, 1e-4, 1e-6 * top))
    strong = p > 1e-6 * top
    dphi = (got[strong, 2] - phase[strong] + 0.5) % 1.0 - 0.5
    check("%s: phases in cycles" % name, bool(np.all(np.abs(dphi) < 1e-4)))
    check("%s: amplitudes" % name,
          close(got[:, 3], np.sqrt(np.maximum(p, 1e-40)), 1e-4, 1e-3 * math.sqrt(top)))

    df = rate / n_fft
    lo = min(max(int(notch[0] / df + 0.5), 1), half - 2)
    hi = max(lo, min(max(int(notch[1] / df + 0.5), 1), half - 2))
    want_notch = refined_min(got[:, 1], lo, hi) * df
    check("%s: notch %.3f, want %.3f" % (name, out["NOTCH"][0][0], want_notch),
          abs(out["NOTCH"][0][0] - want_notch) < 1e-3 * df)
    k = int(math.floor(phase_f / df + 0.5))
    phi = got[k, 2]
    while phase_prev - phi > 0.5:
        phi += 1
    while phi - phase_prev > 0.5:
        phi -= 1
    check("%s: unwrapped phase" % name, abs(out["PHASE"][0][0] - phi) < 1e-6)
    kl = int(math.floor(level_f / rate * n_fft + 0.5))
    want_level = 10 * math.log10(max(got[kl, 1], 1e-20)) if kl < half else -200.0
    check("%s: level" % name, abs(out["LEV"][0][0] - want_level) < 1e-4)

    offset = 10 * math.log10(half / rate) if per_hz else 0.0
    pairs = got[0:half:2, 1] + got[1:half:2, 1]
    pairs[:2] = 1e-20
    pairs = np.maximum(pairs, 1e-20)
    want_db = np.trunc(10 * np.log10(pairs) + offset + 0.5)
    shown = min(int(khz * (half / rate) * 1000 + 0.5), half // 2)
    v = np.array(out.get("V", []))
    check("%s: %d plot values, want %d" % (name, len(v), shown), len(v) == shown)
    if len(v):
        check("%s: plot values" % name, bool(np.all(v[:, 1] == want_db[:shown])))

    c = np.array(out["C"])[:, 1]
    zi = np.empty(2 * half)
    zi[0::2], zi[1::2] = z.real, z.imag
    m = min(2 * half, n_fft)
    check("%s: complex spectrum in p0" % name, close(c, zi[:m], 1e-4, 1e-4 * np.abs(zi).max()))
    s = float(np.float32(mp) * np.float32(P0) * np.float32(ad) * np.float32(n_fft))
    check("%s: power units" % name, abs(out["U"][0][0] - 2 / s ** 2) <= 1e-6 * 2 / s ** 2)

    for tag, x in (("SP", np.add(a, b)), ("SM", np.subtract(a, b))):
        ps, _, _ = powers(x / count / sweeps, n_fft, ad, mp)
        check("%s: %s spectrum" % (name, tag),
              close(np.array(out[tag])[:, 1], ps, 1e-4, 1e-6 * ps.max()))
    pst, phst, _ = powers(np.asarray(stim) / np.float32(divisor), n_fft, ad, mp)
    gs = np.array(out["S"])
    check("%s: stimulus spectrum" % name, close(gs[:, 1], pst, 1e-4, 1e-6 * pst.max()))
    t = np.array(out["T"])[:, 1]
    want_t = got[:, 3] / np.sqrt(np.maximum(gs[:, 1], 1e-40))
    usable = pst > 1e-6 * pst.max()
    check("%s: channel transfer" % name, close(t[usable], want_t[usable], 1e-4, 0))

    xa = np.asarray(a, dtype=np.float64)
    v = 1 / (sweeps * ad)
    w = out["W"][0]
    want = [(xa.max() - xa.min()) * v, xa.std() * v, xa.max() * v, xa.min() * v, xa.mean() * v]
    check("%s: waveform statistics %s, want %s" % (name, w, want), close(w, want, 1e-5, 1e-9 * v))
    wm = out["WM"][0]
    xm = xa - xa.mean()
    want = [(xm.max() - xm.min()) * v, xm.std() * v, xm.max() * v, xm.min() * v, xa.mean() * v]
    check("%s: waveform statistics, mean removed" % name, close(wm, want, 1e-5, 1e-6 * xa.std() * v))
    lv = out["L"][0]
    want = [xa.std() * v, xa.max() * v, xa.min() * v, xa.mean() * v, (xa.max() - xa.min()) * v]
    check("%s: level statistics" % name, close(lv, want, 1e-5, 1e-9 * v))
    return out, n_fft


def main():
    tool = sys.argv[1]
    rng = np.random.default_rng(5)
    rate, ad, mp = 32000, 8388607 / 4.0, 0.05
    sweeps, count = 10, 1

    # A tone of 0.1 Pa rms on bin 64 (1000 Hz), a weaker one off the bins, noise: the level
    # on the tone's bin is its level in dB SPL.
    n = 2048
    t = np.arange(n)
    volts = 0.1 * mp * math.sqrt(2) * np.sin(2 * math.pi * 1000 * t / rate + 0.3)
    volts += 0.002 * mp * np.sin(2 * math.pi * 4321.7 * t / rate)
    a = sweeps * count * ad * (volts + rng.normal(0, 1e-6, n))
    b = sweeps * count * ad * (volts + rng.normal(0, 1e-6, n))
    stim = np.round(20000 * np.sin(2 * math.pi * 1000 * t / rate + 0.1)).astype(int)
    out, _ = case(tool, "tone 2048", n, rate, sweeps, count, ad, mp, 3.1623, a, b, stim)
    check("tone 2048: 0.1 Pa reads 74 dB SPL (%.4f)" % out["LEV"][0][0],
          abs(out["LEV"][0][0] - 20 * math.log10(0.1 / P0)) < 0.01)

    # A broadband response with notches (a two-path echo, 3.2 kHz), zero-padded from 1500
    # samples, the band reaching past the spectrum, and a per-bin reference.
    n = 1500
    x = rng.normal(0, 1, n)
    kernel = np.zeros(12)  # a delay of d samples puts dips at odd multiples of rate / 2d
    kernel[0] = 1
    kernel[5] = 0.97
    y = np.convolve(x, kernel)[:n] * 3e4
    stim = np.round(np.clip(x * 8000, -32767, 32767)).astype(int)
    case(tool, "notch 1500", n, rate, 4, 3, ad, mp, 1.0, y, y * 0.5 + 10, stim,
         notch=(3000, 40000), phase_f=10000, phase_prev=7.3, level_f=6000, khz=20, rng=60,
         per_hz=0)

    # An odd size and rate; the band below the spectrum's first bins.
    n = 1000
    x = rng.normal(0, 1, n).cumsum() * 100
    stim = np.round(rng.uniform(-30000, 30000, n)).astype(int)
    case(tool, "walk 1000", n, 22050, 2, 2, ad, 0.5, 10.0, x, -x, stim, notch=(0, 500),
         phase_f=5000, phase_prev=-3.2, level_f=20000, khz=8, rng=80)

    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
