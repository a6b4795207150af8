"""The threshold program's calibration and Thevenin files are level-4 MAT files:
scipy.io.loadmat reads every one the program writes, with the values computed here from
the same inputs; the Thevenin tables agree with the THS and THL files scipy reads (and
with the closed-tube formula); and the program's readers read what scipy.io.savemat
writes in the same layout. Usage: calfiles_scipy.py <calfiles_tool>"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import scipy.io

failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def records(path):
    """The records of a level-4 MAT file as (name, type, rows, cols, imagf, raw data)."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 20 <= len(data):
        t, m, n, imagf, namlen = struct.unpack_from("<5i", data, at)
        name = data[at + 20:at + 20 + namlen - 1].decode()
        size = {0: 8, 1: 4, 2: 4, 3: 2}[t // 10 % 10]
        start = at + 20 + namlen
        end = start + m * n * size * (2 if imagf else 1)
        out.append((name, t, m, n, imagf, data[start:end]))
        at = end
    return out


# ---- the inputs the tool writes from ------------------------------------------------------
POINTS, BINS = 64, 32
MP, AD, DA1, ATT = np.float32(0.05), np.float32(4194303.5), np.float32(13106.8), 10.0
i = np.arange(POINTS)
k = np.arange(BINS + 1)


def sums(s):
    return (1000 * np.sin(0.1 * i) + i + 100 * s).astype(np.float32)


stim = ((i * 37) % 2001 - 1000).astype(np.int16)
zs = (100.0 + k) + 1j * (0.5 * k - 3)
ps = np.cos(0.1 * k) / 3 + 1j * np.sin(0.1 * k) / 7
px = 1e-3 * k - 1j * 1e-4 * k
zl = (50.0 + 3 * k) + 1j * (20.0 - k)
pl = 0.01 * (1 + k) * np.exp(0.2j * k)
pr = (1.0 + 0.01 * k) - 0.02j * k
patient = (b"left ear only".ljust(82, b"\0") + b"Doe".ljust(13, b"\0") + b"Jane".ljust(12, b"\0") +
           b"L" + b"A-17".ljust(12, b"\0") + b"1970-01-02".ljust(12, b"\0"))


def car(count):
    n = np.float32(count * 50)
    return np.array([n, ATT, np.float32(1) / (MP * AD * n), 25, 0.8,
                     10 ** (-ATT / 20) / np.float64(DA1), AD, MP], dtype=np.float32)


def closed_tube(f, length, d, t):
    """Zc coth(L (alpha + j beta)) of the lossy closed tube, cgs."""
    dt = t - 26.85
    c, rho, eta = 34723 * (1 + 0.00166 * dt), 0.0011769 * (1 - 0.00335 * dt), \
        0.0001846 * (1 + 0.0025 * dt)
    r = d / 2
    w = 2 * np.pi * f
    s = r * np.sqrt(w * rho / eta)
    kk = w / c
    a = length * kk * (1.045 / s + 1.08 / s ** 2 + 0.75 / s ** 3)
    b = length * kk * (1 + 1.045 / s)
    return rho * c / (np.pi * r * r) / np.tanh(a + 1j * b)


def db(v):
    a = np.abs(v)
    return np.where(a <= 1e-40, -800.0, 20 * np.log10(np.maximum(a, 1e-300)))


def deg(v):
    return np.angle(v, deg=True)


def table(path, skip):
    rows = []
    with open(path) as f:
        for line in f.readlines()[skip:]:
            rows.append([float(v) for v in line.split()])
    return np.array(rows)


def written_files(tool, work):
    subprocess.run([tool, "write", work], check=True)
    for name, sets, value in (("hear.cal", 1, 1), ("probe.cal", 3, 3)):
        path = os.path.join(work, name)
        with warnings.catch_warnings():
            # "info" and "mesg" are bytes kept as floats: as characters they are no text.
            warnings.simplefilter("ignore", RuntimeWarning)
            m = scipy.io.loadmat(path)
        sig = "HEAR_CAL" if sets == 1 else "PROBE_CAL"
        want = {sig, "rate", "npts", "info", "mesg", "time"}
        for s in range(1, sets + 1):
            want |= {"tok%d" % s, "car%d" % s, "stm%d" % s, "tim%d" % s}
        check(name + " names", {n for n in m if not n.startswith("__")} == want)
        check(name + " signature", m[sig].dtype == np.int16 and m[sig].shape == (1, 1) and
              m[sig][0, 0] == value)
        check(name + " rate", m["rate"].dtype == np.float32 and m["rate"][0, 0] == 32000)
        check(name + " npts", m["npts"].dtype == np.int16 and m["npts"][0, 0] == POINTS)
        for s in range(1, sets + 1):
            tok, c, st, tim = (m["%s%d" % (r, s)] for r in ("tok", "car", "stm", "tim"))
            check("%s tok%d" % (name, s), tok.shape == (POINTS, 1) and tok.dtype == np.float32
                  and np.array_equal(tok[:, 0], sums(s)))
            check("%s car%d" % (name, s), c.shape == (8, 1) and
                  np.allclose(c[:, 0], car(20), rtol=1e-6, atol=0))
            check("%s stm%d" % (name, s), st.dtype == np.int16 and np.array_equal(st[:, 0], stim))
            check("%s tim%d" % (name, s), tim.dtype == np.int32 and
                  abs(int(tim[0, 0]) - time.time()) < 2 * 86400)
        check(name + " time", m["time"][0, 0] == (12 if sets == 1 else 99))
        # The text records hold bytes as "floats": compare the bytes themselves.
        raw = {r[0]: r for r in records(path)}
        info, mesg = raw["info"], raw["mesg"]
        check(name + " info layout", info[1:5] == (11, 33, 1, 0) and info[5] == patient)
        check(name + " mesg layout", mesg[1:5] == (11, 12, 1, 0) and
              mesg[5] == b"03-Mar-26".ljust(48, b"\0"))
        check(name + " order", [r[0] for r in records(path)][:4] == [sig, "rate", "npts", "info"]
              and [r[0] for r in records(path)][-2:] == ["mesg", "time"])

    m = scipy.io.loadmat(os.path.join(work, "26C03P00.THS"))
    check("THS names", {n for n in m if not n.startswith("__")} ==
          {"SRC_THV", "rate", "df", "zs", "ps", "px", "dc", "tc", "lc", "sr"})
    check("THS n", m["SRC_THV"].dtype == np.int16 and m["SRC_THV"][0, 0] == BINS)
    check("THS rate", m["rate"].dtype == np.float64 and m["rate"][0, 0] == 32000)
    check("THS df", m["df"][0, 0] == 32000 / POINTS)
    for name, want in (("zs", zs), ("ps", ps), ("px", px)):
        # The writer's sine and cosine may differ from numpy's in the last bit.
        check("THS " + name, m[name].shape == (BINS + 1, 1) and
              m[name].dtype == np.complex128 and np.allclose(m[name][:, 0], want, rtol=1e-15,
                                                             atol=1e-18))
    check("THS dc tc", m["dc"][0, 0] == 0.8 and m["tc"][0, 0] == 25)
    check("THS lc", m["lc"].dtype == np.float32 and list(m["lc"][:, 0]) == [2.5, 3.25, 4.0])
    check("THS sr", m["sr"][0, 0] == 0.01 - 0.02j)

    m = scipy.io.loadmat(os.path.join(work, "26C03H00.THL"))
    check("THL names", {n for n in m if not n.startswith("__")} ==
          {"LD_THV", "rate", "df", "zl", "pl", "pr", "tsf"})
    check("THL n", m["LD_THV"][0, 0] == BINS)
    for name, want in (("zl", zl), ("pl", pl), ("pr", pr)):
        check("THL " + name, m[name].shape == (BINS, 1) and
              np.allclose(m[name][:, 0], want[:BINS], rtol=1e-15, atol=1e-18))
    check("THL tsf", list(m["tsf"]) == ["26C03P00.THS"])
    tsf = {r[0]: r for r in records(os.path.join(work, "26C03H00.THL"))}["tsf"]
    check("THL tsf layout", tsf[1:5] == (31, 1, 12, 0))

    # The tables: the THS and THL values as scipy read them, at f = k rate / npts.
    kk = np.arange(1, BINS)
    f = kk * 500.0
    t = table(os.path.join(work, "thev.dat"), 2)
    with open(os.path.join(work, "thev.dat")) as fh:
        head = fh.readlines()[:2]
    check("thev.dat head", head == ["; 26C03P00.THS\n", ";   f     |Ps|     Ps<    |Zs|     Zs<\n"])
    want = np.column_stack([f, db(ps[kk]), deg(ps[kk]), db(zs[kk]), deg(zs[kk])])
    check("thev.dat values", t.shape == want.shape and np.max(np.abs(t - want)) <= 0.0501)
    t = table(os.path.join(work, "load.dat"), 3)
    g = 10 * np.log10(np.real(1 / zl[kk]))
    zt = closed_tube(f, 6.04, 0.8, 25.0)
    want = np.column_stack([f, db(zl[kk]), deg(zl[kk]), g, db(pl[kk]), deg(pl[kk]), db(ps[kk]),
                            deg(ps[kk]), db(zs[kk]), deg(zs[kk]), db(zt), deg(zt)])
    check("load.dat values", t.shape == want.shape and np.max(np.abs(t - want)) <= 0.0501)


def append_text_bytes(path, name, data):
    with open(path, "ab") as f:
        f.write(struct.pack("<5i", 11, len(data) // 4, 1, 0, len(name) + 1) + name.encode() +
                b"\0" + data)


def scipy_files(tool, work):
    hear = os.path.join(work, "scipy_hear.cal")
    car1 = np.array([600, 6, 2e-7, 25, 0.8, 3e-6, 3e6, 0.02], dtype=np.float32)
    scipy.io.savemat(hear, {
        "HEAR_CAL": np.array([[1]], dtype=np.int16),
        "rate": np.array([[44100]], dtype=np.float32),
        "npts": np.array([[POINTS]], dtype=np.int16),
        "tok1": sums(7),
        "car1": car1,
        "stm1": stim,
        "time": np.array([[33]], dtype=np.int16),
    }, format="4", oned_as="column")
    # The text records are bytes kept as "floats", which scipy does not write.
    append_text_bytes(hear, "info", patient)
    append_text_bytes(hear, "mesg", b"04-Apr-26".ljust(48, b"\0"))
    scipy.io.savemat(os.path.join(work, "scipy.THS"), {
        "SRC_THV": np.array([[BINS]], dtype=np.int16), "rate": 48000.0, "df": 48000.0 / 64,
        "zs": zs, "ps": ps, "px": px, "dc": 0.75, "tc": 30.0,
        "lc": np.array([1.5, 2.0], dtype=np.float32), "sr": 0j,
    }, format="4", oned_as="column")
    scipy.io.savemat(os.path.join(work, "scipy.THL"), {
        "LD_THV": np.array([[BINS]], dtype=np.int16), "rate": 48000.0, "df": 48000.0 / 64,
        "zl": zl[:BINS], "pl": pl[:BINS], "pr": pr[:BINS],
    }, format="4", oned_as="column")
    out = subprocess.run([tool, "read", work], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    got = {}
    for line in out:
        key, _, rest = line.partition(" ")
        got[key] = rest
    nums = {key: np.array([float(v) for v in rest.split()]) if rest and key not in
            ("signature", "stimulus", "mesg", "last_name", "first_name", "open") else rest
            for key, rest in got.items()}
    check("read open", got.get("open", "").startswith("1"))
    check("read npts rate", got.get("npts") == str(POINTS) and got.get("rate") == "44100")
    check("read header", got.get("signature") == "HEAR_CAL" and got.get("stimulus") == "~cal" and
          got.get("mesg") == "04-Apr-26" and got.get("seconds") == "33" and got.get("sets") == "1")
    check("read stimulus", np.array_equal(nums["stim"], stim))
    check("read info", got.get("last_name") == "Doe" and got.get("first_name") == "Jane")
    check("read set", got.get("set") == "1" and got.get("sweeps") == "600" and
          np.array_equal(nums["sum"], sums(7)))
    check("read factors", np.array_equal(nums["factors"].astype(np.float32),
                                         np.array([2e-7, 3e-6, 3e6, 0.02], dtype=np.float32)))
    check("read THS", got.get("ths") == str(BINS) and got.get("ths_rate") == "48000")
    for name, want in (("zs", zs), ("ps", ps), ("px", px)):
        v = nums[name]
        check("read " + name, np.array_equal(v[0::2] + 1j * v[1::2], want))
    check("read extras", list(nums["extra"]) == [750.0, 0.75, 30.0] and
          list(nums["lc"]) == [1.5, 2.0])
    check("read THL", got.get("thl") == str(BINS))
    for name, want in (("zl", zl), ("pl", pl)):
        v = nums[name]
        check("read " + name, np.array_equal(v[0::2] + 1j * v[1::2], want[:BINS]))
    return out


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vesk_calfiles_") as work:
        written_files(tool, work)
        out = scipy_files(tool, work)
    if failures:
        print("tool output:", "\n".join(out))
        return 1
    print("scipy reads the threshold program's files and the program reads scipy's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
