#!/usr/bin/env python3
"""The DPOAE test of `kivo` end to end on the headless window and the virtual probe.

Usage: DPOAE_TOOL=path/to/dpoae_tool dpoae_e2e.py KIVO_BINARY CASE

A script drives Test > DPOAE through the probe-fit check, the in-ear calibration of both
sources and a short parameter list, and answers the save question. The saved files are
read back with the project's readers (DPOAE_TOOL bin, swp) and scipy's level-4 MAT reader;
the levels of the data file are checked against the virtual probe's truth for the tones
that were played (DPOAE_TOOL truth: the probe's steady state for the voltages the data file
records), and against an analysis of the binary sums written here with numpy. The DP-gram
is checked in the screenshots: the marker groups are searched for pixel by pixel and must
lie where the layout and the axis rules put each condition.
"""
import math
import os
import re
import struct
import subprocess
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import check, main  # noqa: E402

TOOL = os.environ.get("DPOAE_TOOL", "dpoae_tool")
P0 = 2e-5
RATE, NPTS = 32000, 2048
FAST = {"PLAT_AUDIO_FAST": "1"}
SYSTEM = "[SYSTEM]\nMP_sensitivity = 0.05\nDSP_code = Virtual Probe\n"

# ---- the program -----------------------------------------------------------------------

START = "waitfor File\nkey t\nwaitfor Cavity\nkey d\n"
# The fit check until it has measured, then "Continue"; the calibration accepted.
CALIBRATE = ("waitfor Checking Microphone Fit\nwaitfor cavity length\nshot fit.png\nkey c\n"
             "timeout 120\nwaitfor Accept the Calibration\nshot calibration.png\nkey y\n")
SAVE = "waitfor Save the file\nshot save.png\nkey y\n"
SUMMARY = "waitfor Filename:\nshot summary.png\n"
QUIT = "key ctrl+c\n"
# Options > DPOAE > Input Mode, once per press of the row.
INPUT_MODE = ("waitfor File\nkey o\nwaitfor TONE...\nkey d\nwaitfor Input Mode\n%s"
              "key esc\nkey esc\nwaitfor File\n")


def settings(dpoae="", system=SYSTEM):
    return system + "[DPOAE]\nlist = param.lst\nSaveBin = Y\nDataFmt = E\n" + dpoae


def list_file(rows, head=""):
    """A parameter list: each row F2 F1 L2 L1 T [Noise SNR [F3 L3]]."""
    lines = [";Items=%d\n" % len(rows) + head]
    for r in rows:
        lines.append(" ".join("%9.2f" % v for v in r) + "\n")
    return "".join(lines)


def run(r, probe, ini, rows, script, head="", env=None, **kw):
    r.write("io/vprobe.txt", probe)
    r.write("work/kivo.ini", ini)
    r.write("work/param.lst", list_file(rows, head))
    e = dict(FAST)
    e["VPROBE_SETTINGS"] = os.path.join(r.io, "vprobe.txt")
    e.update(env or {})
    return r.run(script, env=e, timeout=300, **kw)


def tool(*args, stdin=None):
    p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True, timeout=120)
    check(p.returncode == 0, "%s %s failed: %s" % (TOOL, args[0], p.stderr))
    return p.stdout


# ---- the data file ---------------------------------------------------------------------

def data_rows(path):
    """The data rows as lists of numbers, and the ';' lines."""
    rows, heads = [], []
    with open(path) as f:
        for line in f:
            if line.startswith(";"):
                heads.append(line.rstrip("\n"))
            elif len(line.rstrip("\n")) > 12:
                rows.append([float(x) for x in line.split()])
    return rows, heads


GROUPS = 5  # "Extended" at DP Octave 0: 2F1-F2, 3F1-2F2, 4F1-3F2, 2F2-F1, F2-F1


class Row:
    """One "Extended" data row (DP Octave 0, with or without a suppressor)."""

    def __init__(self, v, suppressor=False):
        self.v = v
        self.F2, self.F1, self.L2, self.L1 = v[0], v[1], v[2], v[3]
        self.dp = [(v[5 + 3 * i], v[6 + 3 * i], v[7 + 3 * i]) for i in range(GROUPS)]
        k = 5 + 3 * GROUPS
        self.N1, self.P1, self.N2, self.P2 = v[k:k + 4]
        k += 4
        if suppressor:
            self.F3, self.L3m = v[k], v[k + 1]
            k += 8
        self.L1nom, self.L2nom = v[k], v[k + 1]
        k += 2
        if suppressor:
            k += 2
        self.V1, self.V2 = v[k], v[k + 1]
        self.V3 = v[k + 2] if suppressor else -800


def db_rms(c):
    return 20 * math.log10(max(abs(c), 1e-30) / math.sqrt(2) / P0)


def truth(r, tones, bins, closed=()):
    """The probe's steady state: tones (channel, frequency, peak volts) at the microphone in
    phase; the complex peak amplitudes at the bins by part."""
    req = "".join("tone %d %r %r\n" % t for t in tones)
    req += "".join("bin %r\n" % f for f in bins)
    req += "".join("closed %r %r\n" % c for c in closed)
    out = tool("truth", os.path.join(r.io, "vprobe.txt"), str(RATE), str(NPTS), stdin=req)
    lines = out.splitlines()
    head = lines[0].split()
    info = dict(zip(head[0::2], map(float, head[1::2])))
    parts = ("linear", "dp", "te", "sf", "total")
    info["bins"], info["closed"] = [], []
    for line in lines[1:]:
        w = line.split()
        if w[0] == "bin":
            x = list(map(float, w[2:]))
            info["bins"].append({p: complex(x[2 * i], x[2 * i + 1]) for i, p in enumerate(parts)})
        else:
            info["closed"].append(float(w[3]))
    return info


def played(row):
    """The two primaries as the data file's voltage columns say they were played: F2 on
    D/A output 0, F1 on output 1, peak volts."""
    return [(0, row.F2, 10 ** (row.V2 / 20)), (1, row.F1, 10 ** (row.V1 / 20))]


def snap(f):
    return round(f * NPTS / RATE) * RATE / NPTS


# ---- the binary sums, analysed here ----------------------------------------------------

def load_json(text):
    import json
    return json.loads(text)


def bin_levels(rec, header, freqs):
    """Levels (dB SPL) of the mean spectrum (A + B) / 2 at the frequencies, and the A-B
    power of the bins, from the sums: the mean waveforms divided by the sweeps in each."""
    n = header["npts"]
    scale = header["ad_inverse"] * header["mp_inverse"] / rec["sweeps"]  # Pa per count
    a = np.array(rec["a"][:n], float) * scale
    b = np.array(rec["b"][:n], float) * scale
    A, B = np.fft.rfft(a), np.fft.rfft(b)
    mean, diff = (A + B) / 2, (A - B) / 2
    out = []
    for f in freqs:
        k = int(round(f * n / header["rate"]))
        out.append(20 * np.log10(abs(mean[k]) * 2 / n / math.sqrt(2) / P0))
    return out, diff


# ---- the screen ------------------------------------------------------------------------

def read_png(path):
    """An 8-bit RGB PNG as a (height, width, 3) array."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "%s is no PNG" % path)
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour == 2, "PNG not 8-bit RGB")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 3 * w
    img = np.zeros((h, stride), np.int32)
    prev = np.zeros(stride, np.int32)
    for y in range(h):
        ftype = raw[y * (stride + 1)]
        line = np.frombuffer(raw, np.uint8, stride, y * (stride + 1) + 1).astype(np.int32)
        out = np.zeros(stride, np.int32)
        if ftype == 0:
            out = line.copy()
        elif ftype == 2:
            out = (line + prev) & 255
        else:
            for i in range(stride):
                left = out[i - 3] if i >= 3 else 0
                up = prev[i]
                ul = prev[i - 3] if i >= 3 else 0
                if ftype == 1:
                    p = left
                elif ftype == 3:
                    p = (left + up) // 2
                else:
                    pa, pb, pc = abs(up - ul), abs(left - ul), abs(left + up - 2 * ul)
                    p = left if pa <= pb and pa <= pc else up if pb <= pc else ul
                out[i] = (line[i] + p) & 255
        img[y] = out
        prev = out
    return img.reshape(h, w, 3)


CGA = {9: (85, 85, 255), 10: (85, 255, 85), 12: (255, 85, 85), 14: (255, 255, 85)}
SERIES = (12, 9, 14, 10)  # L2, L1, DP, noise
MARKERS = [
    [(-2, 2), (2, 2), (-1, 1), (0, 1), (1, 1), (-1, 0), (1, 0), (-1, -1), (0, -1), (1, -1),
     (-2, -2), (2, -2)],
    [(0, 2), (-1, 1), (0, 1), (1, 1), (-2, 0), (-1, 0), (1, 0), (2, 0), (-1, -1), (0, -1),
     (1, -1), (0, -2)],
    [(0, 2), (0, 1), (-1, 0), (1, 0), (-1, -1), (0, -1), (1, -1), (-2, -2), (-1, -2), (0, -2),
     (1, -2), (2, -2)],
    [(-2, 2), (-1, 2), (0, 2), (1, 2), (2, 2), (-1, 1), (0, 1), (1, 1), (-1, 0), (1, 0), (0, -1),
     (0, -2)],
]

# The screen of the 1280 x 1024 desktop: a 1024 x 768 window, the font 8 x 13 (rows 19,
# lines 16 pixels high). The plot panel runs from below the stimulus panel to the bottom,
# left of the right column; the DP-gram's frame leaves 30 pixels for the ordinate's labels
# and one line for the abscissa's.
W, H, RH, LH = 1024, 768, 19, 16
C = H // 5 if H > 35 * LH else 7 * LH
PLOT = (0, 2 * RH + C + 2 + 1, W * 13 // 16 - 1, H - 1)
FRAME = (PLOT[0] + 30, PLOT[1], PLOT[2], PLOT[3] - LH)


def find_markers(img, series, frame=FRAME):
    """The centres of the series' markers inside the frame (the legend's row left out): 10
    of a marker's 13 pixels in its colour (a line drawn later may cross it), one centre per
    cluster."""
    colour = np.array(CGA[SERIES[series]])
    mask = np.all(img == colour, axis=2).astype(np.int32)
    left, top, right, bottom = frame
    ys, xs = np.mgrid[top:bottom - LH - 2, left:right + 1]
    score = mask[ys, xs].copy()
    for dx, dy in MARKERS[series]:
        score += mask[ys + dy, xs + dx]
    hits = sorted(((int(score[i, j]), int(xs[i, j]), int(ys[i, j]))
                   for i, j in zip(*np.nonzero(score >= 10))), reverse=True)
    centres = []
    for _, x, y in hits:
        if all(abs(x - cx) > 2 or abs(y - cy) > 2 for cx, cy in centres):
            centres.append((x, y))
    return sorted(centres)


def round_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def expected_y(level, top_level=80, bottom_level=-40, frame=FRAME):
    rng = top_level - bottom_level
    d = min(max(top_level - level, 0), rng)
    return round_away(frame[1] + d * (frame[3] - frame[1]) / rng)


def expected_x_frequency(f, lo=-2, hi=4, frame=FRAME):
    fmin = 1000 * 2 ** lo
    x = frame[0] + math.log10(f / fmin) * (frame[2] - frame[0]) / ((hi - lo) * math.log10(2))
    return round_away(min(max(x, frame[0]), frame[2]))


def expected_x_level(v, lo=10, hi=100, frame=FRAME):
    x = frame[0] + (v - lo) * (frame[2] - frame[0]) / (hi - lo)
    return round_away(min(max(x, frame[0]), frame[2]))


def expected_x_trial(i, n_points, frame=FRAME):
    n = n_points + 1
    if n < 5:
        n, step = 5, 1
    else:
        step = next(s for lim, s in ((7, 1), (14, 2), (30, 5), (70, 10), (140, 20), (300, 50))
                    if n <= lim) if n <= 300 else 100
    m = (n - 1 + step) - ((n - 1) % step)
    return round_away(frame[0] + (i + 1) * (frame[2] - frame[0]) / m)


def check_markers(img, points, what):
    """Every (x, L2, L1, DP, noise) point has its four markers where expected (a marker
    that a later one covers is not looked for), and no series has a marker elsewhere."""
    found = [find_markers(img, s) for s in range(4)]
    for s in range(4):
        want = []
        for p in points:
            x, y = p[0], expected_y(p[1 + s])
            covered = any(abs(expected_y(p[1 + t]) - y) <= 4 for t in range(s + 1, 4))
            want.append((x, y, covered))
        for x, y, covered in want:
            if covered:
                continue
            near = [q for q in found[s] if abs(q[0] - x) <= 1 and abs(q[1] - y) <= 1]
            check(near, "%s: no marker of series %d at (%d, %d); found %s"
                  % (what, s, x, y, found[s]))
        for q in found[s]:
            check(any(abs(q[0] - x) <= 1 and abs(q[1] - y) <= 1 for x, y, _ in want),
                  "%s: a marker of series %d at %s belongs to no condition" % (what, s, q))


def dpgram_points(rows, kind="F2"):
    out = []
    for i, row in enumerate(rows):
        if kind == "F2":
            x = expected_x_frequency(row.F2)
        elif kind == "F1":
            x = expected_x_frequency(row.F1)
        elif kind == "Fd":
            x = expected_x_frequency(2 * row.F1 - row.F2)
        elif kind == "L2":
            x = expected_x_level(row.L2)
        elif kind == "L1":
            x = expected_x_level(row.L1)
        else:
            x = expected_x_trial(i, len(rows))
        out.append((x, row.L2, row.L1, row.dp[0][0], row.dp[0][1]))
    return out


def plotted(r, dat, abscissa=None):
    """The data file drawn by the program's plotter; with another abscissa, when given, and
    then every row a group of its own (no lines, which on a level axis run over markers)."""
    path = os.path.join(r.work, dat)
    if abscissa:
        with open(path) as f:
            text = f.read()
        path = os.path.join(r.io, "abscissa_%s.dat" % abscissa)
        text = re.sub(r"^;Abscissa=.*$", ";Abscissa=%s" % abscissa, text, flags=re.M)
        text = re.sub(r"^(?!;)", ";\n", text, flags=re.M).replace(";\n\n", "\n")
        with open(path, "w") as f:
            f.write(text)
    png = os.path.join(r.io, "plot_%s.png" % (abscissa or "file"))
    out = subprocess.run([TOOL, "plot", path, png], cwd=r.work, capture_output=True, text=True,
                         timeout=120, env={"PLAT_HEADLESS": "1", "PATH": "/usr/bin:/bin"})
    check(out.returncode == 0, "plotter failed: %s" % out.stderr)
    m = re.search(r"rows (\d+) frame (\d+) (\d+) (\d+) (\d+)", out.stdout)
    check(m and tuple(map(int, m.groups()[1:])) == FRAME,
          "the plotter's frame %s, the layout's %s" % (out.stdout.strip(), FRAME))
    return int(m.group(1)), read_png(png)


# ---- cases -----------------------------------------------------------------------------

# Conditions of several F2, L1 and L2 (F1 on whole cycles per buffer as the list reader
# puts it), one second each: one pair of 32 sweeps.
CONDITIONS = [(2000, 1666.67, 50, 60, 1), (3000, 2500, 55, 65, 1), (4000, 3333.33, 45, 55, 1),
              (1500, 1250, 60, 60, 1)]
EAR = "seed = 3\n"  # the probe's default ear: compressive DPs, TE and SF emissions, noise


def levels_against_truth(r):
    below = (2500, 2083.33, 10, 10, 1)  # an emission far below the floor
    rows = CONDITIONS + [below]
    run(r, EAR, settings("nnsb = -8\n"), rows,
        START + CALIBRATE + SAVE + SUMMARY + QUIT).ok()
    check(sorted(os.listdir(r.work)) == ["26C03D00.BIN", "26C03D00.CAL", "26C03D00.DAT",
                                         "kivo.cnt", "kivo.ini", "param.lst"],
          "files: %s" % os.listdir(r.work))
    check(r.read("work/kivo.cnt") == "    0     1     0     0",
          "count file %r" % r.read("work/kivo.cnt"))
    values, heads = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    check(len(values) == len(rows), "%d data rows for %d conditions" % (len(values), len(rows)))
    check(";Calibrate=26C03D00.CAL" in heads and ";Stimulus=~lsw" in heads,
          "the header names the calibration and its stimulus: %s" % heads[:16])
    data = [Row(v) for v in values]
    binary = load_json(tool("bin", os.path.join(r.work, "26C03D00.BIN")))
    check(len(binary["records"]) == len(rows), "binary records %d" % len(binary["records"]))
    floors = []
    for asked, row, rec in zip(rows, data, binary["records"]):
        f1, f2 = snap(asked[1]), asked[0]
        fdp = 2 * f1 - f2
        check(row.F1 == round(f1, 2) and row.F2 == f2, "frequencies %s" % row.v[:2])
        t = truth(r, played(row), [f1, f2, fdp])
        true = [db_rms(b["total"]) for b in t["bins"]]
        # The calibration: each primary at the level asked.
        if asked[2] >= 40:
            check(abs(row.L1 - asked[3]) < 0.5 and abs(row.L2 - asked[2]) < 0.5,
                  "primaries %.2f/%.2f dB SPL, asked %s/%s" % (row.L1, row.L2, asked[3], asked[2]))
            check(abs(row.L1 - true[0]) < 0.2 and abs(row.L2 - true[1]) < 0.2,
                  "primaries %.2f/%.2f, the probe's %.2f/%.2f" % (row.L1, row.L2, true[0], true[1]))
        # The noise floor: what the probe's noise gives in the A-B estimate of 17 bins.
        sweeps = rec["sweeps"]
        floor = 10 * math.log10(t["sigma"] ** 2 / (sweeps * NPTS * P0 ** 2))
        floors.append((row.dp[0][1], floor))
        level, noise = row.dp[0][0], row.dp[0][1]
        if level - noise > 20:
            check(abs(level - true[2]) < 0.5, "DP %.2f dB SPL, the probe's %.2f" % (level, true[2]))
        # The data file agrees with its sums, analysed here.
        ours, _ = bin_levels(rec, binary, [f1, f2, fdp])
        for name, got, want in (("L1", row.L1, ours[0]), ("L2", row.L2, ours[1]),
                                ("Ldp", level, ours[2])):
            check(abs(got - want) < 0.01, "%s %.3f in the data file, %.3f from its sums"
                  % (name, got, want))
    # A condition whose emission is below the floor reads as noise.
    last = data[-1]
    t = truth(r, played(last), [2 * snap(below[1]) - below[0]])
    check(db_rms(t["bins"][0]["dp"]) < last.dp[0][1] - 10, "the quiet condition's DP is audible")
    check(last.dp[0][0] - last.dp[0][1] < 10,
          "a DP below the floor reported %.1f dB above it" % (last.dp[0][0] - last.dp[0][1]))
    mean = 10 * math.log10(np.mean([10 ** (n / 10) for n, _ in floors]))
    true_mean = 10 * math.log10(np.mean([10 ** (f / 10) for _, f in floors]))
    check(abs(mean - true_mean) < 1, "noise floor %.2f dB SPL, the probe's %.2f" % (mean, true_mean))
    for n, f in floors:
        # 17 complex bins: the estimate's spread is about 1 dB.
        check(abs(n - f) < 4, "noise %.2f dB SPL, the probe's %.2f" % (n, f))
    # The DP-gram of the run, and the plotter's of the file, on every abscissa.
    shot = read_png(os.path.join(r.io, "summary.png"))
    check_markers(shot, dpgram_points(data), "the run's DP-gram")
    n, img = plotted(r, "26C03D00.DAT")
    check(n == len(rows), "the plotter read %d rows" % n)
    ref = [find_markers(shot, s) for s in range(4)]
    got = [find_markers(img, s) for s in range(4)]
    for s in range(4):
        check(len(ref[s]) == len(got[s]) and all(abs(a[0] - b[0]) <= 1 and abs(a[1] - b[1]) <= 1
                                                 for a, b in zip(ref[s], got[s])),
              "series %d: the run drew %s, the plotter %s" % (s, ref[s], got[s]))
    # The whole DP-gram, lines and labels included, the same but for the rounding of the
    # file's levels (a marker a pixel off).
    left, top, right, bottom = FRAME
    region = (slice(top, bottom + LH), slice(0, right + 1))
    differ = int(np.count_nonzero(np.any(shot[region] != img[region], axis=2)))
    check(differ < 40 * len(rows), "the plotter's DP-gram differs from the run's in %d pixels"
          % differ)
    for kind in ("F1", "Fd", "L2", "L1", "Trial"):
        _, img = plotted(r, "26C03D00.DAT", kind)
        check_markers(img, dpgram_points(data, kind), "the plotter on %s" % kind)
    # The calibration file: scipy reads it, and it holds what the run calibrated with.
    from scipy import io as sio
    cal = sio.loadmat(os.path.join(r.work, "26C03D00.CAL"))
    check(int(cal["KIVO_CAL"][0, 0]) == 2 and int(cal["npts"][0, 0]) == NPTS and
          cal["cal01"].shape == (NPTS, 1) and cal["cal02"].shape == (NPTS, 1) and
          float(cal["attn"][0, 0]) == 20 and int(cal["sets"][0, 0]) == 2 and
          int(cal["reps"][0, 0]) == 16 and "".join(cal["stmfn"]) == "~lsw",
          "calibration file: %s" % {k: v for k, v in cal.items() if not k.startswith("__")
                                    and np.size(v) < 4})


def cubic_closed_form(r):
    # The pure cubic distortion without noise or other emissions, and a calibration quiet
    # enough that the distortion does not bend it.
    probe = "dp.model = cubic\ndp.k = 4\nnoise.level = off\nte.scale = 0\nsf.scale = 0\n"
    rows = [(2000, 1666.67, 60, 65, 1), (3000, 2500, 55, 65, 1), (4000, 3333.33, 65, 65, 1)]
    run(r, probe, settings("atten = 55\n"), rows, START + CALIBRATE + SAVE + SUMMARY + QUIT).ok()
    values, _ = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    check(len(values) == len(rows), "rows %d" % len(values))
    for asked, v in zip(rows, values):
        row = Row(v)
        f1, f2 = row.F1 and snap(asked[1]), asked[0]
        t = truth(r, played(row), [f1, f2, 2 * f1 - f2])
        a1, a2 = abs(t["bins"][0]["linear"]), abs(t["bins"][1]["linear"])
        closed = truth(r, [], [], [(a1, a2)])["closed"][0]
        want = db_rms(closed)
        check(abs(row.L1 - asked[3]) < 0.5 and abs(row.L2 - asked[2]) < 0.5,
              "primaries %.2f/%.2f, asked %s/%s" % (row.L1, row.L2, asked[3], asked[2]))
        check(abs(row.dp[0][0] - want) < 0.3,
              "2f1-f2 %.2f dB SPL, the closed form %.2f" % (row.dp[0][0], want))
        check(abs(db_rms(t["bins"][2]["dp"]) - want) < 0.05, "the truth's own DP differs")


def record_and_play_back(r):
    # RECORD with artifact bursts: the sweep file holds the accepted pairs, the binary file
    # their sums; played back, the recording gives the same data file.
    probe = EAR + "artifact.rate = 0.4\nartifact.peak = 3000\n"
    rows = [(2000, 1666.67, 55, 65, 4), (3000, 2500, 55, 65, 4), (4000, 3333.33, 50, 60, 4)]
    script = (INPUT_MODE % "key i\nwaitfor RECORD\n" + START + CALIBRATE + SAVE + SUMMARY +
              INPUT_MODE % "key i\nwaitfor PLAY BACK\n" + START + SAVE + SUMMARY + QUIT)
    run(r, probe, settings("sweeps = 8\nHPF_type = 2\n"), rows, script).ok()
    files = sorted(os.listdir(r.work))
    check(files == ["26C03D00.BIN", "26C03D00.CAL", "26C03D00.DAT", "26C03D00.SWP",
                    "26C03D01.BIN", "26C03D01.DAT", "kivo.cnt", "kivo.ini", "param.lst"],
          "files: %s" % files)
    recorded, _ = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    replayed, heads = data_rows(os.path.join(r.work, "26C03D01.DAT"))
    check(len(recorded) == len(rows) == len(replayed), "rows %d, %d" % (len(recorded), len(replayed)))
    for a, b in zip(recorded, replayed):
        for i in list(range(2, 4)) + list(range(5, 5 + 3 * GROUPS)):
            if (i - 5) % 3 == 2 and i >= 5:
                continue  # phases: compared below as angles
            check(abs(a[i] - b[i]) <= 0.01, "column %d: %.2f recorded, %.2f played back"
                  % (i, a[i], b[i]))
        check(abs((a[7] - b[7] + 180) % 360 - 180) <= 0.1, "DP phase %.1f, %.1f" % (a[7], b[7]))
    check(";Calibrate=26C03D00.CAL" in heads, "the playback names another calibration")
    # The sweep file: per condition its accepted pairs, and the binary sums are theirs.
    swp = load_json(tool("swp", os.path.join(r.work, "26C03D00.SWP")))
    binary = load_json(tool("bin", os.path.join(r.work, "26C03D00.BIN")))
    check(swp["npts"] == NPTS and swp["run_npts"] == NPTS and swp["run_sweeps"] == 8 and
          swp["cal_file"] == "26C03D00.CAL" and swp["list"] == "param.lst",
          "sweep file header %s" % {k: v for k, v in swp.items() if k != "conditions"})
    check(len(swp["conditions"]) == len(rows), "sweep file conditions %d" % len(swp["conditions"]))
    s_ad = (2 ** 23 - 1) / 4.0
    limit = math.trunc(2.0 * 0.001 * s_ad * 0.05) * 8  # 2 mPa per sweep, 8 sweeps
    for c, rec in zip(swp["conditions"], binary["records"]):
        bufs = [np.array(b, np.int64) for b in c["buffers"]]
        check(len(bufs) == 2 * c["sync"] and rec["sweeps"] == 8 * c["sync"],
              "%d buffers, sync %d, binary sweeps %d" % (len(bufs), c["sync"], rec["sweeps"]))
        centred = [np.where(b - b.mean() >= 0, np.floor(b - b.mean() + 0.5),
                            -np.floor(b.mean() - b + 0.5)).astype(np.int64) for b in bufs]
        check(np.array_equal(sum(centred[0::2]), np.array(rec["a"])) and
              np.array_equal(sum(centred[1::2]), np.array(rec["b"])),
              "the binary sums are not those of the recorded pairs")
        for a, b in zip(centred[0::2], centred[1::2]):
            check(np.max(np.abs(a - b)) <= limit, "a recorded pair holds an artifact")
    m = [re.match(r"; ?Accepted: +(\d+)% \((\d+)/(\d+)\)", h) for h in
         open(os.path.join(r.work, "26C03D00.DAT")).read().splitlines()]
    m = [x for x in m if x]
    check(m and int(m[0].group(3)) > int(m[0].group(2)),
          "no pair was rejected: %s" % (m[0].group(0) if m else "no Accepted line"))


def stopping_rules(r):
    # A noise criterion and an S/N criterion, each on a long condition of its own.
    # Continuous averaging: one transfer serves each condition; the third condition, which
    # has no criteria, is paused (F9) on the way and goes on to its planned pairs.
    rows = [(2000, 1666.67, 55, 65, 30, -23, 99), (3000, 2500, 55, 65, 30, -99, 15),
            (4000, 3333.33, 50, 60, 30)]
    pause = ("waitfor -> F1,F2=3328,4000\nwaitfor S/N=\nkey f9\nwaitfor Program paused\n"
             "key space\n")
    run(r, EAR, settings("sweeps = 8\nContAv = Y\n"), rows,
        START + CALIBRATE + pause + SAVE + SUMMARY + QUIT).ok()
    binary = load_json(tool("bin", os.path.join(r.work, "26C03D00.BIN")))
    values, _ = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    planned = math.trunc(RATE * 15 / NPTS / 8) + 1
    pairs = [rec["sweeps"] // 8 for rec in binary["records"]]
    check(len(pairs) == 3 and pairs[2] == planned, "pairs %s, %d planned" % (pairs, planned))
    check(all(0 < p < planned for p in pairs[:2]), "pairs %s of %d planned" % (pairs, planned))
    readings = [tuple(map(int, m)) for m in re.findall(r"S/N=(-?\d+)/(-?\d+)", "\n".join(r.texts()))]
    check(len(readings) == sum(pairs), "S/N readings %d for %d pairs" % (len(readings), sum(pairs)))
    first, second = readings[:pairs[0]], readings[pairs[0]:pairs[0] + pairs[1]]
    # Each condition stopped at its first pair that met the criterion (the readings are
    # rounded: a criterion met by a fraction shows as equal).
    check(all(n >= -23 for _, n in first[:-1]) and first[-1][1] <= -23,
          "noise readings %s" % first)
    check(all(s - n <= 15 + 1 for s, n in second[:-1]) and second[-1][0] - second[-1][1] >= 15,
          "S/N readings %s" % second)
    check(Row(values[0]).dp[0][1] < -23 and Row(values[1]).dp[0][0] - Row(values[1]).dp[0][1] > 15,
          "the data file does not show the criteria met")
    for asked, v in zip(rows, values):
        check(abs(Row(v).L1 - asked[3]) < 0.5 and abs(Row(v).L2 - asked[2]) < 0.5,
              "primaries %.2f/%.2f under continuous averaging" % (Row(v).L1, Row(v).L2))
    check(r.drew("Program paused"), "the pause was not seen")


def recalibration_during_a_run(r):
    # F2 in the first condition asks for a re-calibration, B in the second goes back to
    # the first: each ends its condition with what it has and measures again from the one
    # before (the first condition, the first time).
    rows = [(2000, 1666.67, 55, 65, 40), (3000, 2500, 55, 65, 40)]
    script = (START + CALIBRATE + "waitfor -> F1,F2=1672,2000\nwaitfor S/N=\nkey f2\n"
              "waitfor Do you want to re-calibrate\nkey y\nwaitfor cavity length\nkey c\n"
              "waitfor -> F1,F2=2500,3000\nwaitfor S/N=\nkey b\n" + SAVE + SUMMARY + QUIT)
    run(r, EAR, settings("sweeps = 8\n"), rows, script).ok()
    check(not r.drew("Device List:"), "F2 opened the device list")
    files = sorted(os.listdir(r.work))
    check("26C03D00.CAL" in files and "26C03D01.CAL" in files,
          "the re-calibration did not get a file of its own: %s" % files)
    values, heads = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    check(";Calibrate=26C03D00.CAL" in heads and ";Calibrate=26C03D01.CAL" in heads,
          "the data file does not name both calibrations")
    check([v[0] for v in values] == [2000, 2000, 3000, 2000, 3000],
          "conditions %s" % [v[0] for v in values])
    from scipy import io as sio
    for name in ("26C03D00.CAL", "26C03D01.CAL"):
        cal = sio.loadmat(os.path.join(r.work, name))
        check(int(cal["KIVO_CAL"][0, 0]) == 2 and cal["cal01"].shape == (NPTS, 1), name)
    second = Row(values[1])
    check(abs(second.L1 - 65) < 0.5 and abs(second.L2 - 55) < 0.5,
          "after the re-calibration: %.2f/%.2f" % (second.L1, second.L2))


def sfoae_extraction(r):
    # Pairs of equal-frequency conditions: the probe alone, then with a suppressor; only the
    # stimulus-frequency reflection, little noise.
    probe = "seed = 5\ndp.scale = 0\nte.scale = 0\nnoise.level = -40\n"
    rows = [(1500, 1500, 30, 30, 2, -99, 99, 0, 0), (1500, 1500, 30, 30, 2, -99, 99, 1700, 65),
            (2500, 2500, 30, 30, 2, -99, 99, 0, 0), (2500, 2500, 30, 30, 2, -99, 99, 2700, 65)]
    script = (START + CALIBRATE + SAVE + SUMMARY + "key f\nwaitfor Extract SFOAE\nkey e\n"
              "timeout 60\nwaitfor Lr+\nshot sfoae.png\n" + QUIT)
    run(r, probe, settings(), rows, script, head=";Suppressor=Tone\n").ok()
    out = os.path.join(r.work, "26C03S00.DAT")
    check(os.path.exists(out), "no SFOAE file: %s" % os.listdir(r.work))
    source, _ = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    pairs, heads = data_rows(out)
    check(len(pairs) == 2 and any(h.startswith(";Items=2") for h in heads),
          "SFOAE rows %d, heads %s" % (len(pairs), [h for h in heads if "Items" in h]))
    for k, row in enumerate(pairs):
        a, b = Row(source[2 * k], True), Row(source[2 * k + 1], True)
        f = a.F1
        ta = truth(r, played(a), [f])["bins"][0]["sf"]
        tb = truth(r, played(b) + [(0, b.F3, 10 ** (b.V3 / 20))], [f])["bins"][0]["sf"]
        want = db_rms(ta - tb)
        check(abs(row[5] - want) < 1, "SFOAE at %g Hz: %.2f dB SPL, the probe's %.2f"
              % (f, row[5], want))
    check(r.drew("Lr+"), "the SFOAE file was not drawn")


def no_recording_to_extract(r):
    run(r, EAR, settings(), CONDITIONS[:1],
        "waitfor File\nkey f\nwaitfor Extract SFOAE\nkey e\nwaitfor Not a DPOAE file.\n"
        "key esc\nwaitfor File\n" + START + CALIBRATE + SAVE + SUMMARY + QUIT).ok()
    check(os.path.exists(os.path.join(r.work, "26C03D00.DAT")), "the test after the message")


def bad_sweep_files(r):
    # Play back: a sweep file that claims a record the buffers cannot hold, one cut short,
    # and a foreign file; each gives a message and the program goes on.
    r.write("work/param.lst", list_file(CONDITIONS[:1]))
    header = b"DPSW1\0\0\0" + struct.pack("<hhihff", 30000, 8, RATE, 1, 0.05, 2e6) + b"\0" * 128
    cases = {"oversized": header,
             "short": b"DPSW1\0\0\0" + struct.pack("<hh", NPTS, 8),
             "foreign": b"\x89PNG\r\n\x1a\n" + b"\0" * 300}
    messages = []
    for name, data in cases.items():
        r.write("work/out.swp", data, binary=True)
        run(r, EAR, settings(), CONDITIONS[:1],
            INPUT_MODE % "key i\nkey i\nwaitfor PLAY BACK\n" + START +
            "waitfor Can't play back\nshot %s.png\nkey esc\nwaitfor File\n" % name + QUIT).ok()
        messages.append([t for t in r.texts() if "points" in t or "shorter" in t or "channel" in t
                         or "sweeps" in t or "rate" in t])
        check(not any(f.endswith(".DAT") for f in os.listdir(r.work)),
              "%s: a data file was written" % name)
    check(all(messages), "the messages do not say why: %s" % messages)


def bad_calibration_file(r):
    # "File" in the fit check takes the calibration from a file; a damaged one is refused
    # with a message, and the fit check comes again.
    r.write("work/26C03D07.CAL", b"\0\0\0\0\x01\0\0\0garbage" + b"\x7f" * 40, binary=True)
    script = (START + "waitfor cavity length\nkey f\n"
              "text 26C03D07.CAL\nkey enter\nwaitfor Not a valid DPOAE calibration file\n"
              "shot refused.png\nkey esc\nwaitfor cavity length\nkey esc\nwaitfor File\n" + QUIT)
    run(r, EAR, settings(), CONDITIONS[:1], script).ok()
    # Nothing is written but the picker's trace log.
    check(sorted(os.listdir(r.work)) == ["26C03D07.CAL", "kivo.ini", "kivo_crash.log",
                                         "param.lst"],
          "files: %s" % os.listdir(r.work))


def calibration_declined_reused_and_loaded(r):
    # A declined calibration is not in force: the fit check's "Test" cannot reuse it and no
    # file is written. An accepted one is reused by the next test ("Test") and loaded from
    # its file by the one after ("File").
    rows = CONDITIONS[:2]
    decline = CALIBRATE.replace("shot calibration.png\nkey y\n", "key n\n")
    reuse = "waitfor cavity length\nkey t\n"
    load = "waitfor cavity length\nkey f\ntext 26C03D00.CAL\nkey enter\n"
    script = (START + decline + "waitfor cavity length\nkey t\n" + CALIBRATE + SAVE + SUMMARY +
              START + reuse + SAVE + SUMMARY + START + load + SAVE + SUMMARY + QUIT)
    run(r, EAR, settings(), rows, script).ok()
    files = sorted(os.listdir(r.work))
    check([f for f in files if f.endswith(".CAL")] == ["26C03D00.CAL"],
          "calibration files: %s" % files)
    check(r.count("Calibrating source 1 ...") == 2,
          "%d calibrations for a declined and an accepted one"
          % r.count("Calibrating source 1 ..."))
    check(r.drew("Reading calibration file"), "the calibration file was not read")
    for k in range(3):
        name = "26C03D%02d.DAT" % k
        values, heads = data_rows(os.path.join(r.work, name))
        check(";Calibrate=26C03D00.CAL" in heads, "%s names another calibration" % name)
        for asked, v in zip(rows, values):
            row = Row(v)
            check(abs(row.L1 - asked[3]) < 0.5 and abs(row.L2 - asked[2]) < 0.5,
                  "%s: primaries %.2f/%.2f, asked %s/%s" % (name, row.L1, row.L2, asked[3],
                                                           asked[2]))


def level_beyond_full_scale_is_refused(r):
    rows = [(2000, 1666.67, 50, 60, 1), (3000, 2500, 150, 150, 1), (4000, 3333.33, 45, 55, 1)]
    script = (START + CALIBRATE + "waitfor would drive the output beyond full scale\n"
              "shot refused.png\nkey esc\n" + SAVE + SUMMARY + QUIT)
    run(r, EAR, settings(), rows, script).ok()
    values, _ = data_rows(os.path.join(r.work, "26C03D00.DAT"))
    check([v[0] for v in values] == [2000, 4000], "conditions measured: %s" % [v[0] for v in values])
    binary = load_json(tool("bin", os.path.join(r.work, "26C03D00.BIN")))
    check([rec["F2"] for rec in binary["records"]] == [2000, 4000], "binary records")


def create_list_file_writes_a_list(r):
    # File > Create List File: the generator's dialogs (F2 list by default), then the list
    # saved under the name typed.
    script = ("waitfor File\nkey f\nwaitfor Create List File\nkey c\n"
              "waitfor Points per Octave\nkey esc\nwaitfor S/N Ratio\nkey esc\n"
              "waitfor Do you want to save the parameter list\nkey y\nwaitfor File Name\n"
              "key ctrl+k\ntext new.lst\nkey enter\nwaitfor File\n" + QUIT)
    run(r, EAR, settings(), [], script).ok()
    rows, heads = data_rows(os.path.join(r.work, "new.lst"))
    check(";Items=%d" % len(rows) in heads and len(rows) >= 2,
          "the list file: %s %s" % (heads, rows[:2]))
    # The generator's defaults: F2 from 8 kHz down to 500 Hz, 3 per octave, F2/F1 = 1.2 on
    # the bins of the record.
    check(len(rows) == 13 and rows[0][0] == 8000 and rows[-1][0] == 500,
          "F2 of the list: %s" % [v[0] for v in rows])
    check(all(abs(v[1] - v[0] / 1.2) <= RATE / NPTS for v in rows), "F1 of the list: %s" % rows)


EARLIER = b";DPOAE\nan earlier recording that must stay as it is\n"


def save_fails_on_a_full_disk(r):
    r.write("work/26C03D00.DAT", EARLIER, binary=True)
    os.symlink("/dev/full", os.path.join(r.work, "out.dat"))
    script = (START + CALIBRATE + SAVE + "waitfor could not be written completely\nkey esc\n" +
              SUMMARY + QUIT)
    run(r, EAR, settings(), CONDITIONS[:2], script).ok()
    check(r.read("work/26C03D00.DAT", binary=True) == EARLIER, "the earlier file changed")
    check(os.path.islink(os.path.join(r.work, "out.dat")), "out.dat was moved")
    check(os.path.exists(os.path.join(r.work, "out.bin")), "the binary sums are gone")
    check(r.drew(" Not Saved"), "the summary names a file that was not saved")


def as_nobody(r):
    for path in (r.root, r.io):
        os.chmod(path, 0o777)
    return ["--reuid=65534", "--regid=65534", "--clear-groups", r.binary]


def save_fails_in_a_read_only_folder(r):
    # The temporary files can be written, but nothing can be renamed or created.
    r.write("work/26C03D00.DAT", EARLIER, binary=True)
    for name in ("out.dat", "out.bin"):
        r.write("work/" + name, "")
        os.chmod(os.path.join(r.work, name), 0o666)
    r.write("work/kivo.ini", settings())
    r.write("work/param.lst", list_file(CONDITIONS[:2]))
    os.chmod(r.work, 0o555)
    script = (START + CALIBRATE.replace("key y\n", "key y\nwaitfor could not be written\nkey esc\n")
              + SAVE + "waitfor The recording was not saved\nkey esc\n" + SUMMARY + QUIT)
    try:
        r.write("io/vprobe.txt", EAR)
        e = dict(FAST)
        e["VPROBE_SETTINGS"] = os.path.join(r.io, "vprobe.txt")
        r.run(script, env=e, binary="/usr/bin/setpriv", args=as_nobody(r), timeout=300).ok()
    finally:
        os.chmod(r.work, 0o755)
    check(r.read("work/26C03D00.DAT", binary=True) == EARLIER, "the earlier file changed")
    check(sorted(os.listdir(r.work)) == ["26C03D00.DAT", "kivo.ini", "out.bin", "out.dat",
                                         "param.lst"], "files: %s" % os.listdir(r.work))
    values, _ = data_rows(os.path.join(r.work, "out.dat"))
    check(len(values) == 2, "out.dat holds %d rows" % len(values))
    check(r.drew(" Not Saved"), "the summary names a file that was not saved")


CASES = {f.__name__: f for f in (levels_against_truth, cubic_closed_form, record_and_play_back,
                                 stopping_rules, recalibration_during_a_run, sfoae_extraction,
                                 no_recording_to_extract, bad_sweep_files, bad_calibration_file,
                                 calibration_declined_reused_and_loaded,
                                 level_beyond_full_scale_is_refused,
                                 create_list_file_writes_a_list,
                                 save_fails_on_a_full_disk, save_fails_in_a_read_only_folder)}

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES, "dpoae_e2e_"))
