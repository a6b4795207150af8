"""The probe calibration's acoustics against an implementation of their formulas in numpy:
closed-tube impedances (in three equivalent forms), speed of sound and resonances, the
two-cavity and least-squares Thevenin solutions (numpy.linalg on the same equations), the
fit error with its crosstalk, the echo length, and the load side (load impedance, surge
impedance, forward-pressure ratio, and the intensity level from the power flowing into the
load). Usage: acoustics_numpy.py <acoustics_tool>"""
import subprocess
import sys

import numpy as np

TOOL = sys.argv[1]
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(mode, text):
    out = subprocess.run([TOOL, mode], input=text, capture_output=True, text=True, check=True)
    return out.stdout


def rel(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))


def air(t):
    dt = t - 26.85
    return (34723.0 * (1 + 0.00166 * dt), 0.0011769 * (1 - 0.00335 * dt),
            0.0001846 * (1 + 0.0025 * dt))


def gamma_zc(f, d, t, model, a=0.0, b=0.0):
    c, rho, mu = air(t)
    r = d / 2
    w = 2 * np.pi * np.asarray(f, dtype=float)
    if model == 0:
        zc = rho * c / (np.pi * r * r)
        s = r * np.sqrt(rho * w / mu)
        k0 = w / c
        alpha = k0 * (1.045 / s + 1.08 / s**2 + 0.75 / s**3)
        beta = k0 * (1 + 1.045 / s)
    else:
        zc = 40.248 / (np.pi * r * r)
        alpha = 0.003 + 0 * w
        beta = w / 34400.0
    return alpha + a, beta + b, zc


def z_coth(f, L, d, t, model=0, a=0.0, b=0.0):
    al, be, zc = gamma_zc(f, d, t, model, a, b)
    return zc / np.tanh((al + 1j * be) * L)


def z_tan_form(f, L, d, t, a=0.0, b=0.0):
    """Zc coth(a + jb) written with tanh and tan, as the threshold program states it."""
    al, be, zc = gamma_zc(f, d, t, 0, a, b)
    th, tn = np.tanh(al * L), np.tan(be * L)
    return zc * (th * (1 + tn**2) - 1j * tn * (1 - th**2)) / (tn**2 + th**2)


def z_reflect(f, L, d, t, model, R, a=0.0, b=0.0):
    al, be, zc = gamma_zc(f, d, t, model, a, b)
    g = R * np.exp(-2 * L * (al + 1j * be))
    return zc * (1 + g) / (1 - g)


def fmt(z):
    return "%r %r" % (float(np.real(z)), float(np.imag(z)))


# ---- Tube model ----------------------------------------------------------------------
cases = []
for f in (125.0, 1000.0, 3456.0, 8000.0, 15000.0):
    for L in (0.5, 1.3, 2.5, 6.0):
        for t in (15.0, 25.0, 37.0):
            for d in (0.4, 0.8):
                cases.append((f, L, d, t, 0, 1.0, 0.0, 0.0))
                cases.append((f, L, d, t, 1, 1.0, 0.0, 0.0))
                cases.append((f, L, d, t, 0, 0.93, 0.0, 0.0))
                cases.append((f, L, d, t, 0, 1.0, 0.004, -0.01))
text = "".join(" ".join(repr(v) for v in c) + "\n" for c in cases)
rows = [list(map(float, l.split())) for l in run("tube", text).splitlines()]
check("tube: one line per case", len(rows) == len(cases))
worst = {"coth": 0.0, "tan": 0.0, "refl": 0.0, "z0": 0.0}
for c, r in zip(cases, rows):
    f, L, d, t, model, R, a, b = c
    got = r[0] + 1j * r[1]
    c0, rho, _ = air(t)
    worst["z0"] = max(worst["z0"], rel(r[2], rho * c0 / (np.pi * d * d / 4)))
    if R == 1.0:
        worst["coth"] = max(worst["coth"], rel(got, z_coth(f, L, d, t, model, a, b)))
        if model == 0:
            worst["tan"] = max(worst["tan"], rel(got, z_tan_form(f, L, d, t, a, b)))
    else:
        worst["refl"] = max(worst["refl"], rel(got, z_reflect(f, L, d, t, model, R, a, b)))
for k, v in worst.items():
    check("tube impedance (%s form) within 1e-10: %g" % (k, v), v < 1e-10)
# A cavity of no length is the bare tube; DC gives the characteristic impedance.
r = list(map(float, run("tube", "1000 0 0.8 25 0 1 0 0\n0 2 0.8 25 0 1 0 0\n").split()))
check("L = 0 gives tube_z0", abs(r[0] - r[2]) < 1e-9 * r[2] and r[1] == 0)
check("f = 0 gives Zc", abs(r[3] - r[5]) < 1e-9 * r[5] and r[4] == 0)

# ---- Speed of sound and resonances ---------------------------------------------------
res_cases = [(1.5, 25.0), (2.5, 25.0), (4.0, 25.0), (2.5, 37.0), (3.0, 10.0)]
text = "".join("%r %r\n" % c for c in res_cases)
for (L, t), line in zip(res_cases, run("res", text).splitlines()):
    c, fz, fp = map(float, line.split())
    check("speed of sound at %g C" % t, abs(c - 34723 * (1 + 0.00166 * (t - 26.85))) < 1e-9)
    # The lossy tube's first impedance minimum and maximum, found on a fine grid.
    f = np.linspace(50, 1.3 * c / (2 * L), 200001)
    mag = np.abs(z_coth(f, L, 0.8, t))
    i_min = np.argmax((mag[1:-1] < mag[:-2]) & (mag[1:-1] < mag[2:])) + 1
    i_max = np.argmax((mag[1:-1] > mag[:-2]) & (mag[1:-1] > mag[2:])) + 1
    check("first zero of %g cm at %g C near c/4L" % (L, t), abs(f[i_min] / fz - 1) < 0.015)
    check("first peak of %g cm at %g C near c/2L" % (L, t), abs(f[i_max] / fp - 1) < 0.015)
    check("fz, fp are c/4L, c/2L", abs(fz - c / (4 * L)) < 1e-9 and abs(fp - c / (2 * L)) < 1e-9)
c25, fz, fp = map(float, run("res", "2.5 25\n").split())
check("25 C: c about 34616, 2.5 cm: fz about 3462 Hz, fp about 6923 Hz",
      round(c25) == 34616 and round(fz) == 3462 and round(fp) == 6923)

# ---- Thevenin fit --------------------------------------------------------------------
RATE, NPTS = 48000.0, 1024
SIZE = NPTS // 2 + 1
DF = RATE / NPTS
D, T = 0.8, 25.0
freq = np.arange(SIZE) * DF
s = 1j * np.maximum(freq, 1e-3)
PS = 2.0 * (s / 1250) / (1 + s / 1250) / (1 + s / 75000) ** 2
ZS = 150 + 2j * np.pi * np.maximum(freq, 1e-3) * 0.0018


def cavity_pressures(lengths):
    p = []
    for L in lengths:
        z = np.zeros(SIZE, complex)
        z[1:] = z_coth(freq[1:], L, D, T)
        pi = np.zeros(SIZE, complex)
        pi[1:] = PS[1:] * z[1:] / (ZS[1:] + z[1:])
        p.append(pi)
    return np.array(p)


def fit_input(p, lengths, f1=500.0, f2=8000.0, crosstalk=1):
    lines = ["%d %d %r %r %r %r %r %d" % (len(lengths), SIZE, DF, D, T, f1, f2, crosstalk),
             " ".join(repr(L) for L in lengths)]
    for k in range(SIZE):
        lines.append(" ".join(fmt(p[i][k]) for i in range(len(lengths))))
    return "\n".join(lines) + "\n"


def run_fit(p, lengths, **kw):
    out = run("fit", fit_input(p, lengths, **kw)).splitlines()
    v = np.array([list(map(float, l.split())) for l in out[:SIZE]])
    ps = v[:, 0] + 1j * v[:, 1]
    zs = v[:, 2] + 1j * v[:, 3]
    px = v[:, 4] + 1j * v[:, 5]
    errs = list(map(float, out[SIZE].split()))
    return ps, zs, px, errs[0], errs[1:]


def model_z(lengths):
    return np.array([z_coth(freq[1:], L, D, T) for L in lengths])


rng = np.random.default_rng(5)
for lengths in ([1.7, 4.1], [1.3, 2.1, 2.9], [1.3, 2.1, 2.9, 3.8, 5.2],
                [1.2, 1.9, 2.6, 3.4, 4.3, 5.1, 6.4, 7.7]):
    n = len(lengths)
    p = cavity_pressures(lengths)
    ps, zs, px, err, _ = run_fit(p, lengths)
    check("%d cavities, exact data: Ps exact (%g)" % (n, rel(ps[1:], PS[1:])), rel(ps[1:], PS[1:]) < 1e-9)
    check("%d cavities, exact data: Zs exact (%g)" % (n, rel(zs[1:], ZS[1:])), rel(zs[1:], ZS[1:]) < 1e-9)
    check("%d cavities, exact data: bin 0" % n, ps[0] == 1e-20 and px[0] == 1e-20 and
          abs(zs[0] - air(T)[1] * air(T)[0] / (np.pi * 0.16)) < 1e-9 * abs(zs[0]))
    check("%d cavities, exact data: no error (%g)" % (n, err), abs(err) < 1e-12)

    # With noise: the solutions of numpy.linalg on the same equations.
    noisy = p.copy()
    sigma = 0.003 * np.median(np.abs(p[:, 1:]))
    noisy[:, 1:] += sigma * (rng.standard_normal((n, SIZE - 1)) + 1j * rng.standard_normal((n, SIZE - 1)))
    ps, zs, px, err, cav_errs = run_fit(noisy, lengths)
    z = model_z(lengths)
    want_ps = np.zeros(SIZE - 1, complex)
    want_zs = np.zeros(SIZE - 1, complex)
    for k in range(SIZE - 1):
        a = np.stack([z[:, k], -noisy[:, k + 1]], axis=1)  # Ps Z_i - Zs P_i = P_i Z_i
        b = noisy[:, k + 1] * z[:, k]
        x = np.linalg.solve(a, b) if n == 2 else np.linalg.lstsq(a, b, rcond=None)[0]
        want_ps[k], want_zs[k] = x
    check("%d cavities, noisy: Ps as numpy (%g)" % (n, rel(ps[1:], want_ps)), rel(ps[1:], want_ps) < 1e-7)
    check("%d cavities, noisy: Zs as numpy (%g)" % (n, rel(zs[1:], want_zs)), rel(zs[1:], want_zs) < 1e-7)

    # The fit error over 500 Hz .. 8 kHz with crosstalk, and each cavity's.
    k1, k2 = int(np.floor(500 / DF + 0.5)), int(np.floor(8000 / DF + 0.5))
    e = noisy[:, 1:] - want_ps * z / (want_zs + z)
    band = slice(k1 - 1, k2)
    power = np.sum(np.abs(noisy[:, 1:][:, band]) ** 2)
    total = np.sum(np.abs(e[:, band]) ** 2) - np.sum(np.abs(e[:, band].sum(axis=0)) ** 2) / n
    want = 1e4 * total / power
    check("%d cavities: total error %g, numpy %g" % (n, err, want),
          abs(err - want) < 1e-6 * abs(want) + 1e-12)
    check("%d cavities: crosstalk is the mean residual" % n, rel(px[1:], e.mean(axis=0)) < 1e-5
          if n > 2 else np.max(np.abs(px[1:] - e.mean(axis=0))) < 1e-9 * np.max(np.abs(noisy)))
    for i in range(n):
        want = 1e4 * np.sum(np.abs(e[i, band]) ** 2) / power
        check("%d cavities: error of cavity %d" % (n, i + 1),
              rel(cav_errs[i], want) < 1e-6 or (n == 2 and cav_errs[i] < 1e-12))

# Crosstalk off: no px, no subtraction.
lengths = [1.3, 2.1, 2.9, 3.8]
p = cavity_pressures(lengths)
p[:, 1:] += 0.01
ps, zs, px, err_off, _ = run_fit(p, lengths, crosstalk=0)
_, _, _, err_on, _ = run_fit(p, lengths, crosstalk=1)
check("crosstalk off leaves px 0 above DC", np.all(px[1:] == 0))
check("crosstalk lowers the error", err_on < err_off)
# A band above the Nyquist frequency ends at the last bin.
_, _, _, err_hi, _ = run_fit(p, lengths, f1=30000, f2=40000, crosstalk=0)
k = SIZE - 1
z = model_z(lengths)[:, k - 1]
ek = p[:, k] - ps[k] * z / (zs[k] + z)
check("band above Nyquist is the last bin",
      rel(err_hi, 1e4 * np.sum(np.abs(ek) ** 2) / np.sum(np.abs(p[:, k]) ** 2)) < 1e-6)

# ---- Echo length ---------------------------------------------------------------------
NB = 2048
f = np.arange(NB) * 48000.0 / (2 * NB)
for L in (1.5, 2.7, 4.4, 7.0):
    z = np.zeros(NB, complex)
    z[1:] = z_coth(f[1:], L, D, T)
    ps_e = 2.0 * (1j * np.maximum(f, 1) / 600) / (1 + 1j * np.maximum(f, 1) / 600)
    pe = np.zeros(NB, complex)
    pe[1:] = ps_e[1:] * z[1:] / (ZS[1] + z[1:])
    c = air(T)[0]
    text = "%d %r %r %r %r\n" % (NB, c, 48000.0, D, 12.0) + "".join(fmt(v) + "\n" for v in pe)
    got = float(run("echo", text))
    e_pow = np.zeros(NB + 1)
    e_pow[:NB] = (np.abs(pe) ** 2).astype(np.float32)
    e_pow[0] = e_pow[NB] = np.float32(1e-9)
    a = np.fft.irfft(e_pow, n=2 * NB)
    lag = c / 48000.0 / 2
    m_end = min(int(np.floor(12 / lag + 0.5)), 2 * NB - 1)
    n = max(1, int(np.floor(D / lag + 0.5)))
    while n < m_end and a[n] > a[n + 1]:
        n += 1
    peak = n + int(np.argmax(a[n:m_end + 1]))
    den = a[peak - 1] - 2 * a[peak] + a[peak + 1]
    off = np.clip(0.5 * (a[peak - 1] - a[peak + 1]) / den, -1, 1) if den != 0 else 0
    want = (peak + off) * lag
    check("echo length of %g cm: %g, numpy %g" % (L, got, want), abs(got - want) < 2e-3)
    check("echo length of %g cm near the truth (%g)" % (L, got), abs(got - L) < 0.2)

# ---- Load side -----------------------------------------------------------------------
N = 513
fl = np.arange(N) * 48000.0 / 1024
sl = 2j * np.pi * np.maximum(fl, 1e-3)
ps_l = 1.8 * (sl / 1500) / (1 + sl / 1500)
zs_l = 130 + sl * 0.0016
# An ear-like load: a 1.2 cm canal closed by a resistance, inertance and compliance.
c, rho, mu = air(T)
al, be, zc = gamma_zc(np.maximum(fl, 1e-3), 0.75, T, 0)
zdrum = 150 + sl * 0.08 + 1 / (sl * 0.7 / (rho * c * c))
th = np.tanh((al + 1j * be) * 1.2)
zl_true = zc * (zdrum + zc * th) / (zc + zdrum * th)
px_l = 1e-3 * np.exp(1j * fl / 3000)
pl_l = ps_l * zl_true / (zs_l + zl_true)
pl_l[0] = 0


def run_load(pl, surge, minres, crosstalk, outliers, px=px_l):
    lines = ["%d %r %r %r %d %r %d %d" % (N, D, T, 48000.0, surge, minres, crosstalk, outliers)]
    for k in range(N):
        lines.append("%s %s %s %s" % (fmt(ps_l[k]), fmt(zs_l[k]), fmt(px[k]), fmt(pl[k])))
    out = run("load", "\n".join(lines) + "\n").splitlines()
    v = np.array([list(map(float, l.split())) for l in out[:N]])
    surge_z, g = map(float, out[N].split())
    return dict(zl=v[:, 0] + 1j * v[:, 1], pr=v[:, 2] + 1j * v[:, 3], pf=v[:, 4] + 1j * v[:, 5],
                sil=v[:, 6], fpl_db=v[:, 7], sil_db=v[:, 8], rfl_db=v[:, 9], ipl_db=v[:, 10],
                g_db=v[:, 11], surge=surge_z, g=g)


def surge_np(zl, z0, iterations):
    k = np.arange(1, len(zl))
    w = 0.42 + 0.5 * np.cos(np.pi * k / len(zl)) + 0.08 * np.cos(2 * np.pi * k / len(zl))
    z = z0
    for _ in range(iterations):
        z *= 1 + np.mean(w * ((zl[1:] - z) / (zl[1:] + z)).real) / np.mean(w)
    return z


def load_np(pl, surge, minres, crosstalk, outliers):
    p = pl.copy()
    if crosstalk:
        p[1:] -= px_l[1:]
    z0 = rho * c / (np.pi * D * D / 4)
    g = 1.0
    zl = np.zeros(N, complex)
    for _ in range(surge):
        zl[1:] = zs_l[1:] * p[1:] / (g * ps_l[1:] - p[1:])
        g *= surge_np(zl, z0, surge) / z0
    zl[1:] = zs_l[1:] * p[1:] / (g * ps_l[1:] - p[1:])
    zl[1:] = np.maximum(zl[1:].real, minres) + 1j * zl[1:].imag
    z0s = surge_np(zl, z0, surge)
    pr = np.ones(N, complex)
    pr[1:] = (1 + z0s / zl[1:]) / 2
    if outliers:
        for k in range(2, N - 1):
            m = (pr[k - 1] + pr[k + 1]) / 2
            if abs(pr[k]) > 2 * abs(m) or abs(pr[k]) < abs(m) / 2:
                pr[k] = m
    return p, zl, pr, z0s, g, z0


for surge, minres, crosstalk, outliers, what in ((0, 10.0, 1, 0, "threshold program"),
                                                  (8, -1000.0, 0, 1, "emission averager")):
    got = run_load(pl_l, surge, minres, crosstalk, outliers)
    p, zl, pr, z0s, g, z0 = load_np(pl_l, surge, minres, crosstalk, outliers)
    k = slice(1, N)
    check("%s: Zl (%g)" % (what, rel(got["zl"][k], zl[k])), rel(got["zl"][k], zl[k]) < 1e-9)
    check("%s: surge impedance and scale" % what, rel(got["surge"], z0s) < 1e-9 and rel(got["g"], g) < 1e-9)
    check("%s: bin 0 holds the surge impedance, ratio 1" % what,
          rel(got["zl"][0], z0s) < 1e-12 and got["pr"][0] == 1)
    check("%s: pr (%g)" % (what, rel(got["pr"][k], pr[k])), rel(got["pr"][k], pr[k]) < 1e-9)
    check("%s: pf" % what, rel(got["pf"][k], pr[k] * p[k]) < 1e-9)
    # Intensity: the power flowing into the load through the probe's area, in W/m^2.
    area_m2 = np.pi * D * D / 4 * 1e-4
    intensity = np.abs(p[k]) ** 2 * np.real(1 / zl[k]) / 1e5 / area_m2
    sil_minus_spl = 10 * np.log10(intensity / 1e-12) - 20 * np.log10(np.abs(p[k]) / 2e-5)
    check("%s: SIL - SPL from the intensity" % what, np.max(np.abs(got["sil_db"][k] - sil_minus_spl)) < 1e-9)
    check("%s: FPL - SPL" % what, np.max(np.abs(got["fpl_db"][k] - 20 * np.log10(np.abs(pr[k])))) < 1e-9)
    check("%s: reflectance level" % what, np.max(np.abs(
        got["rfl_db"][k] - 20 * np.log10(np.abs((zl[k] - z0) / (zl[k] + z0))))) < 1e-9)
    check("%s: integrated pressure level" % what, np.max(np.abs(
        got["ipl_db"][k] - 20 * np.log10(np.abs(pr[k]) + np.abs(1 - pr[k])))) < 1e-9)
    check("%s: conductance" % what, np.max(np.abs(got["g_db"][k] - 10 * np.log10(np.real(1 / zl[k])))) < 1e-9)
    check("%s: conductance at DC" % what, got["g_db"][0] == -400)

# Through the true source and without crosstalk or references to iterate, the load is the
# load itself.
got = run_load(pl_l, 0, -1e9, 0, 0)
check("exact load (%g)" % rel(got["zl"][1:], zl_true[1:]), rel(got["zl"][1:], zl_true[1:]) < 1e-9)
check("exact forward ratio", rel(got["pr"][1:], (1 + (rho * c / (np.pi * 0.16)) / zl_true[1:]) / 2) < 1e-9)

if failures:
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("all acoustics checks passed")
