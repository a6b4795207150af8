"""The Bessel and Butterworth designs against scipy.signal, for orders 1 to 10 and cutoffs from
the smallest the designer accepts up to near the Nyquist frequency, in all four modes.

The reference is scipy's analog prototype (besselap with phase normalisation, buttap), its
poles scaled by the pre-warped cutoff tan(pi fc / 2) and taken through scipy's bilinear
transform with s = (z - 1) / (z + 1); the high pass keeps the low-pass poles and puts its zeros
at DC; gains are 1 at DC (low pass) or at the Nyquist frequency (high pass). Checked:
- what the transfer layer runs once the coefficients are installed: every pole inside the
  unit circle, at the reference's radius, and the frequency response of the reference;
- the float coefficients the designer returns: the reference's polynomial coefficients to
  float rounding;
- a design is refused exactly when a coefficient falls outside the range of normal floats.
Usage: iir_scipy.py <iir_tool>"""
import subprocess
import sys
from fractions import Fraction
from math import comb

import numpy as np
from scipy import signal

FLT_MIN = float(np.finfo(np.float32).tiny)
FLT_MAX = float(np.finfo(np.float32).max)
EPS = float(np.finfo(np.float64).eps)


def analog_poles(family, order):
    return (signal.besselap(order, norm="phase") if family == "bessel"
            else signal.buttap(order))[1]


def reference(family, order, fc, high):
    """Digital zeros, poles and gain of one low or high pass."""
    w = np.tan(np.pi * fc / 2)
    p = analog_poles(family, order) * w
    if high:
        z, k = np.zeros(order), 1.0  # H(s) -> 1 as s -> infinity (z = -1)
    else:
        z, k = np.array([]), np.real(np.prod(-p))  # H(0) = 1
    return signal.bilinear_zpk(z, p, k, fs=0.5)


def near_edge(f):
    """For x = exp(-j pi f): the nearer of 1 and -1, x0, and u = x - x0 in closed form (the
    plain difference loses what matters next to a zero or pole at 1 or -1)."""
    x0 = np.where(f <= 0.5, 1.0, -1.0)
    th = np.pi * f
    u = np.where(x0 == 1, -2j * np.sin(th / 2), 2 * np.cos(th / 2)) * np.exp(-0.5j * th)
    return x0, u


def zpk_response(zpk, f):
    z, p, k = zpk
    x0, u = near_edge(f)
    h = np.full(f.shape, k, dtype=complex)
    for r in z:
        h *= (1 - r * x0) - r * u  # 1 - r x
    for r in p:
        h /= (1 - r * x0) - r * u
    return h


def reference_design(family, order, mode, fc):
    """(list of zpk branches whose responses add, b, a) in double precision."""
    if mode in (0, 1):
        branches = [reference(family, order, fc[0], mode == 1)]
    elif mode == 2:
        hp, lp = reference(family, order, fc[0], True), reference(family, order, fc[1], False)
        branches = [(np.concatenate([hp[0], lp[0]]), np.concatenate([hp[1], lp[1]]),
                     hp[2] * lp[2])]
    else:
        branches = [reference(family, order, fc[0], False),
                    reference(family, order, fc[1], True)]
    polys = [(np.real(k * np.poly(z)), np.real(np.poly(p))) for z, p, k in branches]
    if len(polys) == 1:
        b, a = polys[0]
    else:
        (bl, al), (bh, ah) = polys
        a = np.polymul(al, ah)
        b = np.polyadd(np.polymul(bl, ah), np.polymul(al, bh))
    return branches, b, a


def poly_at(p, f):
    """sum p[i] x^i at x = exp(-j pi f), without the rounding that a direct sum suffers next
    to a zero at x = 1 or -1 (the designs' zeros lie there): exact Taylor coefficients around
    the nearer of the two, then the small difference u = x - x0 in closed form."""
    x0, u = near_edge(f)
    out = np.zeros(f.shape, dtype=complex)
    for sign in (1, -1):
        sel = x0 == sign
        c = [float(sum(Fraction(p[i]) * comb(i, j) * sign ** (i - j)
                       for i in range(j, len(p)))) for j in range(len(p))]
        h = np.zeros(np.count_nonzero(sel), dtype=complex)
        for cj in reversed(c):
            h = h * u[sel] + cj
        out[sel] = h
    return out


def stage_poles(a):
    return np.roots(a) if len(a) > 1 else np.array([])


def parse(line):
    f = line.split()
    result, count = int(f[0]), int(f[1])
    if result == 0:
        return result, None, None, None
    vals = [float(v) for v in f[2:2 + 2 * count]]
    b, a = vals[:count], vals[count:]
    rest = f[2 + 2 * count:]
    assert rest[0] == "|"
    i = 1
    nbranch = int(rest[i]); i += 1
    branches = []
    for _ in range(nbranch):
        nstage = int(rest[i]); i += 1
        stages = []
        for _ in range(nstage):
            o = int(rest[i]); i += 1
            sb = [float(v) for v in rest[i:i + o + 1]]; i += o + 1
            sa = [float(v) for v in rest[i:i + o + 1]]; i += o + 1
            stages.append((sb, sa))
        branches.append(stages)
    return result, b, a, branches


def cases():
    out = []
    for family, lowest in (("bessel", 0.0013), ("butter", 1e-6)):
        corners = sorted({float(np.float32(v)) for v in
                          [lowest] + list(np.geomspace(lowest, 0.9, 13)) + [0.002, 0.02, 0.5, 0.97]})
        corners = [c for c in corners if c >= float(np.float32(lowest))]
        for order in range(1, 11):
            for fc in corners:
                for mode in (0, 1):
                    out.append((family, order, mode, (fc, 0.0)))
            for lo, hi in ((lowest, 0.01), (0.004, 0.3), (0.05, 0.6), (0.2, 0.9)):
                lo, hi = float(np.float32(lo)), float(np.float32(hi))
                for mode in (2, 3):
                    out.append((family, order, mode, (lo, hi)))
    return out


def main():
    tool = sys.argv[1]
    todo = cases()
    text = "".join(f"{f} {o} {m} {c[0]!r} {c[1]!r}\n" for f, o, m, c in todo)
    lines = subprocess.run([tool], input=text, capture_output=True, text=True,
                           check=True).stdout.splitlines()
    assert len(lines) == len(todo), "one line per design"
    failures = []
    worst_radius = 0.0
    refused = 0
    for (family, order, mode, fc), line in zip(todo, lines):
        what = f"{family} order {order} mode {mode} fc {fc[0]:.6g} {fc[1]:.6g}"
        branches_ref, b_ref, a_ref = reference_design(family, order, mode, fc)
        result, b, a, run = parse(line)

        # Refused exactly when floats cannot hold the coefficients: a value beyond the range,
        # or one below it that matters beside the largest of its polynomial (the reference's
        # values near a limit decide nothing).
        out_of_range, near = False, False
        for m in (np.abs(b_ref), np.abs(a_ref)):
            top = m.max()
            lost = m[(m < FLT_MIN) & (m > 2.0 ** -24 * top)]
            out_of_range |= bool(top > FLT_MAX or top < FLT_MIN or len(lost))
            edges = np.concatenate([[top / FLT_MAX, top / FLT_MIN], m / FLT_MIN,
                                    m / (2.0 ** -24 * top)])
            near |= bool(np.any(np.abs(np.log(edges[edges > 0])) < 0.05))
        if not near and (result == 0) != out_of_range:
            failures.append(f"{what}: result {result}, coefficients in float range: "
                            f"{not out_of_range}")
        if result == 0:
            refused += 1
            continue
        if result != order:
            failures.append(f"{what}: result {result}")
            continue

        # The float coefficients: the reference's, rounded.
        b, a = np.array(b), np.array(a)
        for name, got, want in (("b", b, b_ref), ("a", a, a_ref)):
            tol = 3e-7 * np.abs(want) + 1e-13 * np.abs(want).max()
            bad = np.abs(got - want) > tol
            if np.any(bad):
                i = int(np.argmax(bad))
                failures.append(f"{what}: {name}[{i}] = {got[i]!r}, scipy {want[i]!r}")

        # What runs: poles inside the unit circle, at the reference's radii.
        if not run:
            failures.append(f"{what}: the transfer layer runs no filter")
            continue
        run_poles = np.concatenate([stage_poles(sa) for br in run for _, sa in br])
        ref_poles = np.concatenate([p for _, p, _ in branches_ref])
        if len(run_poles) != len(ref_poles):
            failures.append(f"{what}: {len(run_poles)} poles run, scipy has {len(ref_poles)}")
            continue
        for br in run:
            for _, sa in br:
                if len(sa) == 3 and sa[1] ** 2 < 4 * sa[2]:
                    r = np.sqrt(sa[2])  # a conjugate pair: exact from a2
                else:
                    r = np.max(np.abs(stage_poles(sa)))
                worst_radius = max(worst_radius, r)
                if not r < 1:
                    failures.append(f"{what}: a pole of radius {r!r} runs")
        rr = np.sort(np.abs(run_poles))
        rf = np.sort(np.abs(ref_poles))
        if np.any(np.abs(rr - rf) > 1e-6 * (1 - rf) + 1e-13):
            failures.append(f"{what}: pole radii {rr} against scipy's {rf}")

        # And its response is the reference's, over the band and around the edges.
        f = np.unique(np.concatenate([np.linspace(0, 1, 101),
                                      np.geomspace(1e-3, 10, 41) * fc[0],
                                      np.geomspace(1e-1, 10, 21) * max(fc[1], 1e-9)]))
        f = f[(f >= 0) & (f <= 1)]
        h_ref = sum(zpk_response(zpk, f) for zpk in branches_ref)
        h_run = np.zeros(f.shape, dtype=complex)
        cond = np.zeros(f.shape)
        for br in run:
            h = np.ones(f.shape, dtype=complex)
            for sb, sa in br:
                den = poly_at(sa, f)
                h *= poly_at(sb, f) / den
                # Double coefficients carry a relative error of about eps / |A| in each
                # section (A its denominator at z): at the lowest corners a pole near z = 1
                # makes |A| small there, and the bound follows it.
                cond += 8 * EPS * np.sum(np.abs(sa)) / np.abs(den)
            h_run += h
        err = np.abs(h_run - h_ref)
        tol = (1e-9 + cond) * np.maximum(np.abs(h_ref), 1e-12)
        if np.any(err > tol):
            i = int(np.argmax(err / tol))
            failures.append(f"{what}: H({f[i]:.6g}) = {h_run[i]:.9g}, scipy {h_ref[i]:.9g}")

    for m in failures[:40]:
        print("FAIL", m)
    designed = len(todo) - refused
    print(f"{len(todo)} designs, {refused} refused, {designed} compared; largest pole radius "
          f"run {worst_radius!r}")
    if designed < len(todo) * 0.8:
        failures.append("too few designs compared")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
