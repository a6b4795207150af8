"""The probe's tube model against the published formula of the lossy closed tube, computed
here with numpy: the air at the temperature, the characteristic impedance, the attenuation
and phase constants from the viscous boundary layer, and the input impedance
Z = Zc (1 + G) / (1 - G) with G = R exp(-2 alpha L) (cos(-2 beta L) + j sin(-2 beta L)).
A closed cavity has R = 1; an ear canal ends in the eardrum (resistance, inertance that
resonates with the compliance of its equivalent volume), whose reflection (Zd - Zc) /
(Zd + Zc) takes the place of R.
Usage: tube_model_check.py <probe_physics_dump>"""
import subprocess
import sys

import numpy as np


def air(t):
    dt = t - 26.85
    c = 34723.0 * (1 + 0.00166 * dt)
    rho = 0.0011769 * (1 - 0.00335 * dt)
    mu = 0.0001846 * (1 + 0.0025 * dt)
    return c, rho, mu


def tube(f, d, t):
    c, rho, mu = air(t)
    r = d / 2
    w = 2 * np.pi * f
    zc = rho * c / (np.pi * r * r)
    s = r * np.sqrt(rho * w / mu)
    k0 = w / c
    alpha = k0 * (1.045 / s + 1.08 / s**2 + 0.75 / s**3)
    beta = k0 * (1 + 1.045 / s)
    return zc, alpha, beta


def input_impedance(f, length, d, t, refl):
    zc, alpha, beta = tube(f, d, t)
    g = refl * np.exp(-2 * alpha * length) * (np.cos(-2 * beta * length) + 1j * np.sin(-2 * beta * length))
    return zc * (1 + g) / (1 - g)


def eardrum(f, t, res, fres, vol):
    c, rho, _ = air(t)
    w = 2 * np.pi * f
    comp = vol / (rho * c * c)
    mass = 1 / ((2 * np.pi * fres) ** 2 * comp)
    return res + 1j * (w * mass - 1 / (w * comp))


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    worst = {"z0": 0.0, "alpha": 0.0, "beta": 0.0, "cavity": 0.0, "ear": 0.0}
    count = {"tube": 0, "ear": 0}
    for line in out.splitlines():
        kind, *v = line.split()
        v = [float(x) for x in v]
        count[kind] += 1
        if kind == "tube":
            f, length, d, t, z0, a, b, re, im = v
            zc, alpha, beta = tube(f, d, t)
            worst["z0"] = max(worst["z0"], abs(z0 / zc - 1))
            worst["alpha"] = max(worst["alpha"], abs(a / alpha - 1))
            worst["beta"] = max(worst["beta"], abs(b / beta - 1))
            z = input_impedance(f, length, d, t, 1.0)
            worst["cavity"] = max(worst["cavity"], abs((re + 1j * im) / z - 1))
        else:
            f, length, d, t, res, fres, vol, re, im = v
            zc, _, _ = tube(f, d, t)
            zd = eardrum(f, t, res, fres, vol)
            z = input_impedance(f, length, d, t, (zd - zc) / (zd + zc))
            worst["ear"] = max(worst["ear"], abs((re + 1j * im) / z - 1))
    failures = []
    if count["tube"] < 500 or count["ear"] < 50:
        failures.append("too few points: %s" % count)
    for key, limit in (("z0", 1e-12), ("alpha", 1e-12), ("beta", 1e-12), ("cavity", 1e-9),
                       ("ear", 1e-9)):
        print("%-6s worst relative difference %.3g" % (key, worst[key]))
        if not worst[key] <= limit:
            failures.append("%s differs by %.3g (limit %g)" % (key, worst[key], limit))
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print("the tube model is the published formula")
    return 0


if __name__ == "__main__":
    sys.exit(main())
