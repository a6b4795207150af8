"""The spectral analysis and the microphone transfer against numpy and scipy on the same
buffers: the A/B mean and difference spectra in dB SPL, the DP level, noise floor and phase
by the neighbour rules, the consistency test, and the transfer table built from a level-4
MAT file that scipy writes.
Usage: spectrum_numpy.py <spectrum_tool>"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io

P0 = 2e-5
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def bin_of(f, n, rate):
    x = n * f / rate
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


def left_out(j, centre, modulus):
    d = j - centre
    return d == 0 if modulus == 0 else d % modulus == 0


def remove(values, centre, modulus, threshold, trend):
    """Background removal on one component (a float64 vector) of the neighbour bins."""
    j = np.arange(len(values))
    used = np.array([not left_out(i, centre, modulus) for i in j])
    x = values[used]
    n = len(x)
    if n == 0:
        return values
    ms = np.mean(x * x)
    if trend:
        if n < 2:
            return values
        b, a = np.polyfit(j[used], x, 1)
        fit = a + b * j
        r = np.mean((x - fit[used]) ** 2)
        return values - fit if ms > 0 and threshold > r / ms else values
    v = np.mean((x - x.mean()) ** 2)
    return values - x.mean() if ms > 0 and threshold > v / ms else values


def dp_reference(A, B, f, nnsb, mode, spacing, redthr, n, rate, h):
    """Level, noise (dB) and phase (degrees) of the DP at f from the complex spectra A, B."""
    if nnsb > 0:
        nb, modulus = nnsb, abs(bin_of(spacing, n, rate))
    else:
        nb, modulus = -nnsb, -nnsb + 1
    k = bin_of(f, n, rate)
    idx = np.arange(k - nb, k + nb + 1)
    inside = (idx >= 0) & (idx < n // 2)
    a = np.where(inside, A[np.clip(idx, 0, n // 2)], 0)
    b = np.where(inside, B[np.clip(idx, 0, n // 2)], 0)
    # The real part of DC reads zero.
    a = np.where(idx == 0, 1j * a.imag, a)
    b = np.where(idx == 0, 1j * b.imag, b)
    g = 1.0
    if mode in (1, 2) and nb >= (1 if mode == 1 else 2):
        g = 1 - (0.5 if mode == 1 else 1.0) / nb
        t = redthr if redthr > 0 else g
        a = remove(a.real, nb, modulus, t, mode == 2) + 1j * remove(a.imag, nb, modulus, t, mode == 2)
        b = remove(b.real, nb, modulus, t, mode == 2) + 1j * remove(b.imag, nb, modulus, t, mode == 2)
    s = (a[nb] + b[nb]) / 2
    p = abs(s) ** 2 / h
    level = 10 * np.log10(p) if p >= 1e-40 else -400
    phase = np.degrees(np.angle(s)) if p >= 1e-40 else 0
    if nnsb <= 0:
        terms = np.abs((a - b) / 2) ** 2
    else:
        terms = np.array([abs((a[i] + b[i]) / 2) ** 2 for i in range(2 * nb + 1)
                          if not left_out(i, nb, modulus)])
    pn = terms.sum() / (len(terms) * h * g) if len(terms) else 0
    noise = 10 * np.log10(pn) if pn >= 1e-40 else -400
    return level, noise, phase


def nfsb_reference(A, B, f, spacing, nfsb, separation, n, rate):
    modulus = abs(bin_of(spacing, n, rate))
    k = bin_of(f, n, rate)
    pd = ps = 0.0
    for i in range(2 * nfsb + 1):
        if left_out(i, nfsb, modulus):
            continue
        j = k - nfsb + i
        a = A[j] if 0 < j < n // 2 else 0
        b = B[j] if 0 < j < n // 2 else 0
        pd += abs((a - b) / 2) ** 2
        ps += abs((a + b) / 2) ** 2
    return int(pd > 1e-40 and ps > 1e-40 and abs(10 * np.log10(pd / ps)) > separation)


def read_output(path):
    out = {"P": {}, "D": {}}
    for line in open(path):
        w = line.split()
        if w[0] == "P":
            out["P"][int(w[1])] = (float(w[2]), float(w[3]))
        elif w[0] == "D":
            out["D"][int(w[1])] = float(w[2])
        else:
            out[w[0]] = [float(x) for x in w[1:]]
    return out


def ab_case(tool, work, name, npts, rate, reps, count, f, nnsb, mode, spacing, nfsb, sep,
            redthr, seed):
    rng = np.random.default_rng(seed)
    ad, mp = 2.0 ** 23, 0.05
    t = np.arange(npts)
    # Per sweep, in counts: two primaries, a DP at f, noise, and a DC offset.
    sweep = (0.05 * mp * ad * np.sin(2 * np.pi * 2000 * t / rate)
             + 0.02 * mp * ad * np.cos(2 * np.pi * 2400 * t / rate + 0.3)
             + 2e-4 * mp * ad * np.sin(2 * np.pi * f * t / rate + 1.0) + 300.0)
    sums = []
    for _ in range(2):
        s = np.zeros(npts)
        for _ in range(count * reps):
            s += sweep + rng.normal(0, 5e-4 * mp * ad, npts)
        sums.append(np.round(s).astype(np.int64))
    inp = os.path.join(work, name + ".in")
    with open(inp, "w") as fh:
        fh.write("%d %d %d %d %.17g %.17g %.17g %.17g %d %d %.17g %d %.17g\n" %
                 (npts, rate, reps, count, ad, mp, redthr, f, nnsb, mode, spacing, nfsb, sep))
        for a, b in zip(*sums):
            fh.write("%d %d\n" % (a, b))
    outp = os.path.join(work, name + ".out")
    subprocess.run([tool, "ab", inp, outp], check=True)
    out = read_output(outp)

    n = 1
    while n < npts:
        n *= 2
    check(name + ": fft size", out["N"][0] == n)
    length = min(npts, n)
    h = 0.5 * (length * mp * ad * P0) ** 2
    A = np.fft.rfft(sums[0] / (count * reps), n)
    B = np.fft.rfft(sums[1] / (count * reps), n)
    mean = (A + B) / 2
    power = np.abs(mean) ** 2 / h
    ours = np.array([out["P"][k][0] for k in range(n // 2 + 1)])
    phase = np.array([out["P"][k][1] for k in range(n // 2 + 1)])
    big = power > power.max() * 1e-6
    check(name + ": mean powers", np.allclose(ours[big], power[big], rtol=2e-3))
    dphase = np.angle(np.exp(1j * (phase[big] - np.angle(mean[big]))))
    check(name + ": phases", np.max(np.abs(dphase)) < 2e-3)
    diff = np.abs((A - B) / 2) ** 2 / h
    ours_d = np.array([out["D"][k] for k in range(n // 2 + 1)])
    # The difference is noise: float rounding of the large common parts shows at the
    # primaries, so compare in dB away from them.
    keep = diff > diff.max() * 1e-4
    check(name + ": difference powers",
          np.max(np.abs(10 * np.log10(ours_d[keep]) - 10 * np.log10(diff[keep]))) < 0.05)
    level, noise, ph = dp_reference(A, B, f, nnsb, mode, spacing, redthr, n, rate, h)
    got = out["DP"]
    check(name + ": DP level %.4f vs %.4f" % (got[0], level), abs(got[0] - level) < 0.02)
    check(name + ": DP noise %.4f vs %.4f" % (got[1], noise), abs(got[1] - noise) < 0.05)
    check(name + ": DP phase %.4f vs %.4f" % (got[2], ph),
          abs((got[2] - ph + 180) % 360 - 180) < 0.05)
    k = bin_of(f, n, rate)
    check(name + ": level at f", abs(out["LEV"][0] - 10 * np.log10(max(power[k], 1e-20))) < 0.02)
    want = nfsb_reference(A, B, f, spacing, nfsb, sep, n, rate) if nfsb > 0 and f > 0 else 0
    check(name + ": NFSB %d vs %d" % (out["NFSB"][0], want), int(out["NFSB"][0]) == want)


def mic_case(tool, work):
    """A damped resonance as the microphone's impulse response, written by scipy."""
    m, fmax, sens = 512, 16000.0, 0.03
    t = np.arange(m) / (2 * fmax)
    resp = (np.exp(-t * 3000) * np.sin(2 * np.pi * 3500 * t) * 40 + np.where(t == 0, 0.5, 0))
    resp = resp.astype(np.float32)
    path = os.path.join(work, "mic.mat")
    scipy.io.savemat(path, {"resp": resp.reshape(-1, 1), "fmax": np.array([[fmax]]),
                            "sens_mp": np.array([[sens]])}, format="4")
    out = os.path.join(work, "mptrans.txt")
    npts, rate = 2048, 32000
    r = subprocess.run([tool, "mic", path, str(npts), str(rate), out], check=True,
                       capture_output=True, text=True)
    check("mic: sens_mp taken", abs(float(r.stdout.split()[1]) - sens) < 1e-7)
    R = np.fft.rfft(resp.astype(np.float64))
    freq = np.arange(m // 2 + 1) * fmax / (m // 2)
    df = rate / npts
    f = np.arange(1, npts // 2) * df
    want_mag = np.interp(f, freq, np.abs(R) * sens)
    want_ph = np.interp(f, freq, np.angle(R)) / (2 * np.pi)
    rows = [line.split() for line in open(out) if not line.startswith(";")]
    check("mic: rows", len(rows) == npts // 2 - 1)
    got = np.array([[float(x) for x in row] for row in rows])
    check("mic: frequencies", np.allclose(got[:, 0], np.round(f)))
    check("mic: magnitudes", np.max(np.abs(got[:, 1] - want_mag)) < 1.5e-4)
    check("mic: phases", np.max(np.abs(got[:, 2] - want_ph)) < 1.5e-3)
    header = open(out).read().splitlines()[:5]
    check("mic: header", header[1] == "; rate = 32000 (Hz)" and header[4] == ";    f     mg     ph")


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kivo_spectrum_")
    # name, npts, rate, reps, count, DP frequency, nnsb, mode, spacing, nfsb, separation,
    # reduction threshold, seed
    ab_case(tool, work, "plus", 2048, 32000, 4, 3, 1600, 6, 0, 400, 4, 6, 0, 1)
    ab_case(tool, work, "minus", 2048, 32000, 4, 3, 1600, -5, 0, 400, 0, 6, 0, 2)
    ab_case(tool, work, "mean", 2048, 32000, 2, 5, 1600, 8, 1, 400, 8, 3, 0, 3)
    ab_case(tool, work, "mean_a_b", 2048, 32000, 2, 5, 1600, -4, 1, 400, 3, 3, 0.5, 4)
    ab_case(tool, work, "trend", 2048, 32000, 2, 2, 1600, 8, 2, 400, 8, 0.5, 2.0, 5)
    ab_case(tool, work, "short", 1000, 32000, 3, 2, 1600, 4, 0, 400, 4, 6, 0, 6)
    ab_case(tool, work, "rate", 1536, 44100, 2, 2, 1837.5, 7, 2, 459.375, 5, 1, 0, 7)
    ab_case(tool, work, "low", 2048, 32000, 1, 1, 31.25, 4, 1, 2000, 4, 6, 0, 8)
    mic_case(tool, work)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
