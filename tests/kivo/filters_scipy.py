"""The input filters sit at their set corners: the coefficients that the measurement
start-up installs match an independent design with scipy.signal, and the Butterworth high
pass is 3 dB down exactly at the corner in Hz.
Usage: filters_scipy.py <filter_tool>"""
import subprocess
import sys

import numpy as np
from scipy import signal


def installed(tool, kind, order, corner, rate):
    out = subprocess.run([tool, str(kind), str(order), str(corner), str(rate)], check=True,
                         capture_output=True, text=True).stdout.split("\n")
    n = int(out[0])
    b = np.array([float(v) for v in out[1].split()])
    a = np.array([float(v) for v in out[2].split()])
    return n, b, a


def bessel_high_pass(order, corner, rate):
    """The designer's high pass: the low-pass Bessel poles (phase normalised), pre-warped
    to the corner, with all zeros at DC, by the bilinear transform, unit gain at Nyquist."""
    _, p, _ = signal.besselap(order, norm="phase")
    w = np.tan(np.pi * (corner / (rate / 2.0)) / 2)
    zd, pd, kd = signal.bilinear_zpk(np.zeros(order), p * w, 1.0, fs=0.5)
    b, a = signal.zpk2tf(zd, pd, kd)
    b, a = np.real(b), np.real(a)
    alt = (-1.0) ** np.arange(order + 1)
    return b * (alt @ a) / (alt @ b), a


def close(b, a, wb, wa):
    return np.allclose(b, wb, rtol=1e-4, atol=1e-6) and np.allclose(a, wa, rtol=1e-4, atol=1e-6)


def main():
    tool = sys.argv[1]
    failures = []
    cases = 0
    for order, corner, rate in [(4, 1000.0, 48000), (2, 200.0, 32000), (3, 500.0, 44100)]:
        cases += 1
        n, b, a = installed(tool, 0, order, corner, rate)
        wb, wa = signal.butter(order, corner / (rate / 2.0), "highpass")
        _, h = signal.freqz(b, a, worN=[corner], fs=rate)
        db = 20 * np.log10(abs(h[0]))
        if n != order or not close(b, a, wb, wa):
            failures.append(f"Butterworth {order} at {corner} Hz / {rate}: {b} {a} vs {wb} {wa}")
        elif abs(db + 3.0103) > 0.01:
            failures.append(f"Butterworth {order} at {corner} Hz / {rate}: {db:.4f} dB there")
    for order, corner, rate in [(3, 200.0, 32000), (3, 100.0, 48000), (5, 1500.0, 44100)]:
        cases += 1
        n, b, a = installed(tool, 1, order, corner, rate)
        wb, wa = bessel_high_pass(order, corner, rate)
        # The same design at half the corner must be told apart, or the test shows nothing.
        hb, ha = bessel_high_pass(order, corner / 2, rate)
        if n != order or not close(b, a, wb, wa) or close(b, a, hb, ha):
            failures.append(f"Bessel {order} at {corner} Hz / {rate}: {b} {a} vs {wb} {wa}")
    for f in failures:
        print("FAIL:", f)
    print(f"{cases - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
