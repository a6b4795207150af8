"""The calibration and Thevenin files are level-4 MAT files: scipy.io.loadmat reads every file
the program writes (a calibration of two cavities, a Thevenin source and a Thevenin load, each
variable where the layout puts it), and the program reads the same files written by
scipy.io.savemat(format='4'). Every value is checked against the formulas it was made from.
Usage: calfiles_scipy.py <calfiles_tool>"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io

failures = []


def check(what, ok):
    if not ok:
        failures.append(what)


def f32(x):
    return np.asarray(x, dtype=np.float32).astype(np.float64)


def c32(z):
    return f32(z.real) + 1j * f32(z.imag)


def make(n, a, b, c):
    k = np.arange(n)
    return (a + b * k) + 1j * (c * k - 0.5)


def run(tool, *args):
    out = subprocess.run([tool, *args], capture_output=True, text=True)
    lines = {}
    for line in out.stdout.splitlines():
        name, _, rest = line.partition(" ")
        lines[name] = rest
    return out.returncode, lines


def numbers(text):
    return np.array([float(v) for v in text.split()]) if text else np.array([])


def pairs(text):
    v = numbers(text)
    return v[0::2] + 1j * v[1::2]


def ours_to_scipy(tool, work):
    subprocess.run([tool, "write", work], check=True)
    npts = 256
    i = np.arange(npts)

    cal = os.path.join(work, "ours.cal")
    order = [name for name, _, _ in scipy.io.whosmat(cal)]
    check("cal variable order", order == [
        "KIVO_CAL", "rate", "npts", "reps", "attn", "adsn", "da1sn", "da2sn", "mpsn", "scale",
        "stmfn", "stim", "ncav", "nsrc", "nadc", "diam", "temp", "cal01", "cal02", "cal03",
        "cal04", "sets"])
    m = scipy.io.loadmat(cal)
    check("KIVO_CAL counts the appended records",
          m["KIVO_CAL"].dtype == np.int16 and m["KIVO_CAL"][0, 0] == 4)
    check("rate", m["rate"].dtype == np.float32 and m["rate"][0, 0] == 32000)
    check("npts reps", m["npts"][0, 0] == npts and m["reps"][0, 0] == 16)
    check("attn", m["attn"][0, 0] == np.float32(25.5))
    check("sensitivities", [m[k][0, 0] for k in ("adsn", "da1sn", "da2sn", "mpsn")] ==
          [np.float32(3276.7), 1000, 2000, np.float32(0.05)])
    want_scale = np.float32(1.0 / (2 * 16 * float(np.float32(3276.7)) * float(np.float32(0.05))))
    check("scale", abs(m["scale"][0, 0] - want_scale) <= 1e-6 * want_scale)
    check("stmfn", list(m["stmfn"]) == ["cal_stim.tok"])
    check("stim", m["stim"].shape == (npts, 1) and m["stim"].dtype == np.int16 and
          np.array_equal(m["stim"][:, 0], i * 37 % 2001 - 1000))
    check("counts", [m[k][0, 0] for k in ("ncav", "nsrc", "nadc")] == [2, 2, 1])
    check("diam temp", m["diam"][0, 0] == np.float32(0.75) and m["temp"][0, 0] == 22.5)
    check("sets", m["sets"][0, 0] == 3)
    for name, want in (("cal01", i * 1000 - 7), ("cal02", -i * 999 + 3), ("cal03", i * i - 5),
                       ("cal04", 17 * i)):
        check(name, m[name].shape == (npts, 1) and m[name].dtype == np.int32 and
              np.array_equal(m[name][:, 0], want))

    n = 64
    ths = os.path.join(work, "ours.ths")
    order = [name for name, _, _ in scipy.io.whosmat(ths)]
    check("ths order", order == ["SRC_THV", "rate", "df", "dc", "tc", "zs1", "zs2", "ps1", "ps2",
                                 "px1", "px2", "lc1", "lc2", "attn", "sets"])
    t = scipy.io.loadmat(ths)
    check("SRC_THV", t["SRC_THV"].dtype == np.int16 and t["SRC_THV"][0, 0] == n)
    check("ths scalars", [t[k][0, 0] for k in ("rate", "df", "dc", "tc", "attn", "sets")] ==
          [32000, 125, 0.8, 24.5, 12, 4])
    want = {"ps1": make(n, 0, 0.5, -0.25), "zs1": make(n, 1000, 1, 1), "px1": make(n, 0, 1e-3, 0),
            "ps2": make(n, 1, -0.5, 0.75), "zs2": make(n, 900, -2, 3),
            "px2": make(n, 2e-3, 0, 1e-3)}
    for name, z in want.items():
        check(name, t[name].shape == (n, 1) and t[name].dtype == np.complex128 and
              np.array_equal(t[name][:, 0], c32(z)))
    check("lc", t["lc1"].dtype == np.float32 and list(t["lc1"][:, 0]) == [1.5, 2.25, 3.125] and
          list(t["lc2"][:, 0]) == [1.75, 2.5, 3.0])

    thl = os.path.join(work, "ours.thl")
    order = [name for name, _, _ in scipy.io.whosmat(thl)]
    check("thl order", order == ["LD_THV", "rate", "df", "z0", "zl1", "pl1", "pr1", "zl2", "pl2",
                                 "pr2", "attn", "sets"])
    t = scipy.io.loadmat(thl)
    check("LD_THV", t["LD_THV"][0, 0] == n)
    want = {"z0": np.full(n, 100.5 + 0j), "zl1": make(n, 50, 2, -1),
            "pl1": make(n, 0.1, 0.01, 0.02), "pr1": make(n, 1, -0.001, 0.002),
            "zl2": make(n, 60, -1, 1), "pl2": make(n, 0.2, -0.01, 0.03),
            "pr2": make(n, 0.5, 0.004, -0.002)}
    for name, z in want.items():
        check(name, t[name].shape == (n, 1) and np.array_equal(t[name][:, 0], c32(z)))


def scipy_to_ours(tool, work):
    npts = 128
    i = np.arange(npts)
    a = (i * 311 - 20000).astype(np.int32)
    b = (i * -17 + 5).astype(np.int32)
    stim = (np.sin(i / 5.0) * 30000).astype(np.int16)
    cal = os.path.join(work, "theirs.cal")
    scipy.io.savemat(cal, {
        "KIVO_CAL": np.int16(2), "rate": np.float32(44100), "npts": np.int16(npts),
        "reps": np.int16(8), "attn": np.float32(30), "adsn": np.float32(5000),
        "da1sn": np.float32(1500), "da2sn": np.float32(2500), "mpsn": np.float32(0.02),
        "scale": np.float32(1e-6), "stmfn": "scipy_stim", "stim": stim, "ncav": np.int16(1),
        "nsrc": np.int16(2), "nadc": np.int16(1), "cal01": a, "cal02": b, "sets": np.int16(5),
    }, format="4", oned_as="column")
    rc, got = run(tool, "cal", cal, "0")
    check("scipy cal read", rc == 0)
    if rc == 0:
        check("scipy cal npts rate reps",
              [got["npts"], got["rate"], got["reps"]] == [str(npts), "44100", "8"])
        check("scipy cal params", numbers(got["params"]).tolist()[:5] == [1, 1, 2, 5, 30])
        check("scipy cal sensitivities",
              np.array_equal(numbers(got["sens"]), f32([5000, 1500, 2500, 0.02])))
        check("scipy cal stimulus name", got.get("stmfn") == "scipy_stim")
        check("scipy cal stim", np.array_equal(numbers(got["stim"]), stim))
        check("scipy cal sum_a", np.array_equal(numbers(got["sum_a"]), a))
        check("scipy cal sum_b", np.array_equal(numbers(got["sum_b"]), b))

    n = 32
    k = np.arange(n)
    arrays = {name: (k * (j + 1) + 0.25) + 1j * (k * 0.5 - j)
              for j, name in enumerate(("zs1", "zs2", "ps1", "ps2", "px1", "px2"))}
    ths = os.path.join(work, "theirs.ths")
    d = {"SRC_THV": np.int16(n), "rate": 48000.0, "df": 48000.0 / 64, "dc": 0.7, "tc": 23.0}
    d.update(arrays)
    d.update({"lc1": np.array([1.0, 2.0], dtype=np.float32),
              "lc2": np.array([1.25, 2.5], dtype=np.float32), "attn": 15.0,
              "sets": np.int16(3)})
    scipy.io.savemat(ths, d, format="4", oned_as="column")
    rc, got = run(tool, "ths", ths)
    check("scipy ths read", rc == 0)
    if rc == 0:
        check("scipy ths scalars", [float(got[x]) for x in ("n", "rate", "df", "dc", "tc")] ==
              [n, 48000, 750, 0.7, 23])
        for name, z in arrays.items():
            check("scipy " + name, np.array_equal(pairs(got[name]), c32(z)))
        check("scipy lc", numbers(got["lc1"]).tolist() == [1.0, 2.0])
        check("scipy ths attn sets working", float(got["attn"]) == 15 and got["sets"] == "3" and
              numbers(got["working"]).tolist() == [48000, 15, 3])

    arrays = {name: (k - j) + 1j * (k * 0.125 + j)
              for j, name in enumerate(("z0", "zl1", "pl1", "pr1", "zl2", "pl2", "pr2"))}
    thl = os.path.join(work, "theirs.thl")
    d = {"LD_THV": np.int16(n), "rate": 48000.0, "df": 750.0}
    d.update(arrays)
    d.update({"attn": 15.0, "sets": np.int16(3)})
    scipy.io.savemat(thl, d, format="4", oned_as="column")
    rc, got = run(tool, "thl", thl)
    check("scipy thl read", rc == 0)
    if rc == 0:
        for name, z in arrays.items():
            check("scipy " + name, np.array_equal(pairs(got[name]), c32(z)))


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kivo_calfiles_")
    try:
        ours_to_scipy(tool, work)
        scipy_to_ours(tool, work)
    finally:
        shutil.rmtree(work)
    if failures:
        print("FAILED:", ", ".join(failures))
        return 1
    print("scipy reads the calibration and Thevenin files, and the program reads scipy's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
