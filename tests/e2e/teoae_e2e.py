#!/usr/bin/env python3
"""The TEOAE test of `kivo` end to end on the headless window and the virtual probe.

Usage: TEOAE_TOOL=path/to/teoae_tool teoae_e2e.py KIVO_BINARY CASE

A script drives Test > TEOAE through the probe-fit check, the stimulus calibration in the
ear and the recording, and answers the save question. The token file is read back with
the project's reader (TEOAE_TOOL dump) and its levels are checked against the virtual
probe's truth for the stimulus that was played (TEOAE_TOOL truth): the stimulus is made
again here from its definition (the 1 ms sweep, the attenuation stored in the file, the
presentation mode's factors), the probe gives the steady-state pressure it produces, and
the expected echo and band levels follow from the truth's transient-evoked emission by
the same analysis written independently with numpy and scipy.
"""
import json
import os
import re
import subprocess
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import check, main  # noqa: E402

TOOL = os.environ.get("TEOAE_TOOL", "teoae_tool")
P0 = 2e-5
RATE, NPTS, REPS = 32000, 512, 8
WINDOW = (192, 480, 32)  # start, end and ramp in samples: 6 ms, 15 ms, 1 ms at 32 kHz
BANDS = [(707.1, 5659.9), (353.6, 707.1), (707.1, 1414.2), (1414.2, 2828.4), (2828.4, 5656.9)]
# Presentation modes: channel 1 factors, channel 2 factors, total weights, derived weights.
MODES = {3: ([1, 1, 1, -3], [0, 0, 0, 0], [1, 1, 1, 0], [1, 1, 1, 1]),
         4: ([1, 0, 1], [0, 1, 1], [1, 1, 0], [1, 1, -1])}

# The ear of the probe's defaults, with one emission: a strongly compressive
# transient-evoked emission and no distortion products or reflection.
EAR = "dp.scale = 0\nsf.scale = 0\nte.knee = 50\nte.scale = 30\nseed = 7\n"
SETTINGS = ("[SYSTEM]\nMP_sensitivity = 0.05\nDSP_code = Virtual Probe\n"
            "[TEOAE]\nsets = %d\nAdjust = A\nTarget = 80 dB\nLimit = 20\n")
FAST = {"PLAT_AUDIO_FAST": "1"}


# ---- the truth -------------------------------------------------------------------------

def round_away(x):
    return np.where(x >= 0, np.floor(x + 0.5), -np.floor(-x + 0.5))


def short_sweep(rate, n):
    """The built-in "~ssw": a 1 ms linear sweep from 0 up, band-limited to 125..5657 Hz."""
    m = int(np.floor(rate * 0.001 + 0.5))
    a, b = 125.0, 5657.0
    top = 2 * b if rate / 2 > 2 * b else rate / 2
    out = np.zeros(n)
    phase = 0.0
    for i in range(m):
        f = top * i / (m - 1)
        w = 1 / ((a / f) ** 16 + 1) if f > 0 else 0.0
        w /= (f / b) ** 16 + 1
        phase += 2 * np.pi * f / rate
        out[i] = round_away(w * 32767 * np.sin(phase))
    return out


def played(atten_db, mode, rate=RATE, n=NPTS):
    """Both channels' sub-buffers as 16-bit output samples."""
    out16 = np.trunc(short_sweep(rate, n) / 10 ** (atten_db / 20) + 0.5)
    f1, f2 = MODES[mode][0], MODES[mode][1]
    return np.concatenate([out16 * f for f in f1]), np.concatenate([out16 * f for f in f2])


def truth(settings_path, ch1, ch2, rate=RATE):
    """The probe's steady state for the 16-bit channels, as the microphone records it (the
    card's latency later): a dict of linear, te and total pressures (Pa)."""
    text = "".join("%r %r\n" % (a / 32768.0, b / 32768.0) for a, b in zip(ch1, ch2))
    p = subprocess.run([TOOL, "truth", settings_path, str(rate)], input=text,
                       capture_output=True, text=True)
    check(p.returncode == 0, "truth tool failed: %s" % p.stderr)
    lines = p.stdout.splitlines()
    head = lines[0].split()
    info = dict(zip(head[0::2], map(float, head[1::2])))
    t = np.array([[float(x) for x in line.split()] for line in lines[1:]])
    lag = int(info["latency"])
    parts = {name: np.roll(t[:, i], lag) for i, name in enumerate(("linear", "dp", "te", "sf"))}
    parts["total"] = parts["linear"] + parts["dp"] + parts["te"] + parts["sf"]
    return parts


def periodic_filter(x, b, a):
    """A filter's steady-state output for x repeated forever."""
    spectrum = np.fft.rfft(x)
    _, h = signal.freqz(b, a, worN=2 * np.pi * np.arange(len(spectrum)) / len(x))
    return np.fft.irfft(spectrum * h, len(x))


def response_filter(x, rate=RATE):
    bh, ah = signal.butter(2, 2000 / (rate / 2), "highpass")
    bl, al = signal.butter(6, 5656.9 / (rate / 2), "lowpass")
    return periodic_filter(periodic_filter(x, bh, ah), bl, al)


def ramps(x, window=WINDOW):
    s, e, r = window
    j = np.arange(len(x))
    g = np.zeros(len(x))
    g[s:e] = 1
    rise = (j >= s - r) & (j < s)
    g[rise] = (j[rise] - (s - r)) / r
    fall = (j >= e) & (j < e + r)
    g[fall] = (e + r - j[fall]) / r
    return x * g


def db(x):
    return 20 * np.log10(max(x, 1e-30))


def band_level(x, band, rate=RATE):
    """The rms level (dB SPL) of x within the band's bins."""
    n = len(x)
    spectrum = np.fft.rfft(x)
    k0, k1 = int(np.floor(n / rate * band[0] + 0.5)), int(np.floor(n / rate * band[1] + 0.5))
    power = 2 * np.sum(np.abs(spectrum[k0:k1]) ** 2) / n ** 2
    return 10 * np.log10(max(power, 1e-60) / P0 ** 2)


def expected(settings_path, atten_db, mode=3):
    """What the file should hold: the mean in-ear total per sub-buffer and the derived
    response filtered and windowed (Pa per sweep)."""
    ch1, ch2 = played(atten_db, mode)
    t = truth(settings_path, ch1, ch2)
    _, _, w1, w2 = MODES[mode]
    sub = {k: v.reshape(len(w1), NPTS) for k, v in t.items()}
    total = sum(w * s for w, s in zip(w1, sub["total"])) / sum(w1)
    te = sum(w * s for w, s in zip(w2, sub["te"]))
    residual = sum(w * s for w, s in zip(w2, sub["linear"]))
    return {"total": total, "derived": ramps(response_filter(te)), "residual": residual}


def fit_truth(settings_path, atten_db):
    """The fit check's stimulus alone, one record of npts: its pressure's peak-to-peak."""
    ch1, ch2 = played(atten_db, 3)
    t = truth(settings_path, ch1[:NPTS], ch2[:NPTS])
    return db(np.ptp(t["total"]) / P0)


# ---- the program -----------------------------------------------------------------------

def dump(path):
    p = subprocess.run([TOOL, "dump", path], capture_output=True, text=True)
    check(p.returncode == 0, "the token file %s cannot be read: %s" % (path, p.stderr))
    return json.loads(p.stdout)


def record(d, i):
    r = d["data"][i]
    return np.array(r["samples"], dtype=float) * r["scale"]


CALIBRATED = ("waitfor File\nkey t\nwaitfor Cavity\nkey t\n"
              "waitfor Checking Microphone Fit\nwaitfor Measured Value:\nshot fit.png\nkey c\n"
              "waitfor Stimulus level has been adjusted\nwait 2000\nshot calibration.png\n")


def test_script(answer="y", during_recording="", after_answer=""):
    """Test > TEOAE: the fit check until it has measured, the calibration for a while (the
    automatic adjustment reaches the target), the recording, the save question."""
    return (CALIBRATED + "key c\ntimeout 120\n" + during_recording +
            "waitfor Save the file\nshot save.png\nkey %s\n" % answer + after_answer +
            "waitfor Filename:\nshot summary.png\nkey ctrl+c\n")


# A message box that the save leaves, then the summary.
SAVE_MESSAGE = "waitfor Press any key to continue\nshot message.png\nkey esc\n"


def start(r, ear, sets, env=None, binary=None, args=(), script=None):
    r.write("io/vprobe.txt", ear)
    if not os.path.exists(os.path.join(r.work, "kivo.ini")):
        r.write("work/kivo.ini", SETTINGS % sets)
    e = dict(FAST)
    e["VPROBE_SETTINGS"] = os.path.join(r.io, "vprobe.txt")
    e.update(env or {})
    return r.run(script if script is not None else test_script(), env=e, binary=binary,
                 args=args, timeout=300)


def last_drawn(r, pattern):
    """The groups of the last text drawn that matches the pattern."""
    found = None
    for t in r.texts():
        m = re.search(pattern, t)
        if m:
            found = m.groups()
    check(found is not None, "nothing drawn like %r" % pattern)
    return found


def window_stats(a, b, window=WINDOW):
    s, e, _ = window
    a, b = a[s:e], b[s:e]
    echo = db(np.std((a + b) / 2) / P0)
    noise = db(np.std((a - b) / 2) / P0)
    repro = 100 * max(0.0, np.corrcoef(a, b)[0, 1])
    return echo, noise, repro


# ---- cases -----------------------------------------------------------------------------

def recording_against_truth(r):
    start(r, EAR, 24).ok()
    vprobe = os.path.join(r.io, "vprobe.txt")
    check(sorted(os.listdir(r.work)) == ["26C03T00.TOK", "kivo.cnt", "kivo.ini"],
          "files after the save: %s" % os.listdir(r.work))
    check(r.read("work/kivo.cnt") == "    1     0     0     0",
          "count file: %r" % r.read("work/kivo.cnt"))
    d = dump(os.path.join(r.work, "26C03T00.TOK"))
    check(d["type"] == "TEOAE" and d["records"] == 3 and d["last_record"] == 3 and
          d["samples"] == NPTS and d["rate_mantissa"] * 10 ** d["rate_exponent"] == RATE,
          "file layout: %s" % {k: d[k] for k in ("type", "records", "last_record", "samples")})
    check(d["date"] == " 3/03/26" and d["accepted"] == "100% (48/48)" and
          d["sweeps"] == "24x8 sweeps" and d["mode"] == 3,
          "directory texts: %r %r %r %r" % (d["date"], d["accepted"], d["sweeps"], d["mode"]))
    check(abs(d["target_pa"] - 0.2) < 1e-6 and d["limit"] == 20, "target or limit")
    s_ad = (2 ** 23 - 1) / 4.0
    for i, averages in ((0, 3 * REPS), (1, 24 * REPS), (2, 24 * REPS)):
        h = d["data"][i]
        check(h["averages"] == averages and h["stimulus"] == "~ssw" and
              (h["window_start"], h["window_end"]) == WINDOW[:2] and
              h["upper_limit"] == int(0.02 * s_ad * 0.05) == -h["lower_limit"] and
              abs(h["s_ad"] - s_ad) < 0.01 and abs(h["s_mp"] - 0.05) < 1e-7,
              "record %d header: %s" % (i + 1, {k: v for k, v in h.items() if k != "samples"}))
    atten = d["data"][0]["atten1"] / 100.0
    want = expected(vprobe, atten)

    stimulus = db(np.ptp(record(d, 0)) / P0)
    check(abs(stimulus - db(np.ptp(want["total"]) / P0)) < 0.5,
          "stimulus %.2f dB ppSPL, the probe %.2f" % (stimulus, db(np.ptp(want["total"]) / P0)))
    check(abs(stimulus - 80) < 1.0, "calibrated to %.2f dB ppSPL, target 80" % stimulus)

    a, b = record(d, 1), record(d, 2)
    echo, noise, repro = window_stats(a, b)
    true_echo = db(np.std(want["derived"][WINDOW[0]:WINDOW[1]]) / P0)
    check(echo - noise > 20, "signal-to-noise %.1f dB" % (echo - noise))
    check(abs(echo - true_echo) < 0.5, "echo %.2f dB SPL, the probe %.2f" % (echo, true_echo))
    check(repro > 90, "reproducibility %.1f %%" % repro)
    shown = [float(x) for x in
             last_drawn(r, r"Echo: +(-?[\d.]+) dB SPL +Noise: +(-?[\d.]+) dB SPL")]
    check(abs(shown[0] - true_echo) < 0.5 and abs(shown[1] - noise) < 0.5,
          "shown echo and noise %s, the probe %.2f and the file's noise %.2f"
          % (shown, true_echo, noise))
    shown_repro = [float(x) for x in last_drawn(
        r, r"Repro: +([\d.]+)%  \( *([\d.]+) \| *([\d.]+) +([\d.]+) +([\d.]+) +([\d.]+)\)")]
    check(shown_repro[0] > 90 and abs(shown_repro[0] - repro) < 1,
          "shown reproducibility %s, the file's %.1f" % (shown_repro, repro))

    mean, diff = (a + b) / 2, (a - b) / 2
    compared = 0
    for i, band in enumerate(BANDS):
        level, floor = band_level(mean, band), band_level(diff, band)
        if level - floor <= 20:
            continue
        compared += 1
        true_level = band_level(want["derived"], band)
        check(abs(level - true_level) < 0.5,
              "band %s: %.2f dB SPL, the probe %.2f" % (band, level, true_level))
        check(shown_repro[1 + i] > 90, "band %s reproducibility %s" % (band, shown_repro[1 + i]))
    check(compared >= 4, "only %d bands above 20 dB signal-to-noise" % compared)

    # The fit check's last readout comes before the calibration's first target line.
    texts = r.texts()
    fit_texts = texts[:next(i for i, t in enumerate(texts) if t.startswith("Target Value:"))]
    readings = [re.match(r"Measured Value: +(-?[\d.]+) dB ppSPL", t) for t in fit_texts]
    readings = [float(m.group(1)) for m in readings if m]
    check(readings, "the fit check showed no measured value")
    fit = readings[-1]
    check(abs(fit - fit_truth(vprobe, 10.0)) < 0.5,
          "fit check %.1f dB ppSPL, the probe %.2f" % (fit, fit_truth(vprobe, 10.0)))
    check(r.drew(" 26C03T00.TOK") and r.drew(" 100% (48/48)") and r.drew(" 24x8 sweeps"),
          "the summary does not show the saved run")


def recording_without_emission(r):
    start(r, EAR.replace("te.scale = 30", "te.scale = 0"), 24).ok()
    d = dump(os.path.join(r.work, "26C03T00.TOK"))
    echo, noise, repro = window_stats(record(d, 1), record(d, 2))
    check(abs(echo - noise) < 3, "echo %.1f dB SPL above a floor of %.1f" % (echo, noise))
    check(repro < 40, "reproducibility %.1f %% without an emission" % repro)
    shown = last_drawn(r, r"Repro: +([\d.]+)%")
    check(float(shown[0]) < 40, "shown reproducibility %s" % shown[0])
    # The linear response cancels in the derived response as the probe says it does.
    want = expected(os.path.join(r.io, "vprobe.txt"), d["data"][0]["atten1"] / 100.0)
    check(np.max(np.abs(want["residual"])) < 1e-9, "the truth's linear part does not cancel")


def artifact_rejection(r):
    sets = 24
    # The calibration takes no artifacts out: both runs play the same fixed stimulus, and
    # no level question stops them. A weaker emission and a limit of 2 mPa per sweep, so
    # that hardly any burst's tail in the window stays below the limit.
    ear = EAR.replace("te.scale = 30", "te.scale = 5")
    r.write("work/kivo.ini", (SETTINGS % sets).replace("Adjust = A", "Adjust = M")
            .replace("Limit = 20", "Limit = 2") + "chk_atten = 38\nTolerance = 100\n")
    script = test_script().replace("waitfor Stimulus level has been adjusted\n",
                                   "waitfor Measured Value:\n")
    start(r, ear, sets, script=script).ok()
    clean = dump(os.path.join(r.work, "26C03T00.TOK"))
    check(clean["accepted"] == "100% (48/48)", "clean run rejected: %s" % clean["accepted"])
    os.remove(os.path.join(r.work, "26C03T00.TOK"))
    rate = 1.0
    start(r, ear + "artifact.rate = %g\nartifact.peak = 100000\n" % rate, sets,
          script=script).ok()
    hit = dump(os.path.join(r.work, "26C03T00.TOK"))
    m = re.match(r"(\d+)% \((\d+)/(\d+)\)$", hit["accepted"])
    check(m and int(m.group(2)) == 2 * sets, "acceptance text %r" % hit["accepted"])
    read = int(m.group(3))
    rejected = read - 2 * sets
    # A buffer is rejected when a burst falls into it: at this rate and a buffer of
    # 2048 x 8 samples that is a fraction p of them, so the rejections until 48 buffers
    # were accepted are negative-binomial.
    p = 1 - np.exp(-rate * 4 * NPTS * REPS / RATE)
    mean = 2 * sets * p / (1 - p)
    sd = np.sqrt(2 * sets * p) / (1 - p)
    check(abs(rejected - mean) < 4 * sd,
          "%d buffers rejected of %d, %.1f +- %.1f expected" % (rejected, read, mean, sd))
    progress = [(0, 0)] + [tuple(map(int, g)) for g in
                           re.findall(r"^(\d+) / (\d+) *$", "\n".join(r.texts()), re.M)]
    check(progress[-1] == (2 * sets, read), "progress %s" % progress[-3:])
    # Every rejected buffer counts as read and leaves the accepted count as it was.
    for (a0, n0), (a1, n1) in zip(progress, progress[1:]):
        check(n1 == n0 + 1 and a1 in (a0, a0 + 1), "progress steps %s -> %s" % ((a0, n0), (a1, n1)))
    check(sum(1 for (a0, _), (a1, _) in zip(progress, progress[1:]) if a1 == a0) == rejected,
          "the rejections in the progress do not add up")
    # No rejected buffer reaches the sums: they are those of the clean run within the noise.
    s, e, _ = WINDOW
    ca, cb, ha, hb = (record(clean, 1), record(clean, 2), record(hit, 1), record(hit, 2))
    difference = np.std((((ha + hb) - (ca + cb)) / 2)[s:e])
    floor = np.hypot(np.std(((ca - cb) / 2)[s:e]), np.std(((ha - hb) / 2)[s:e]))
    check(difference < 3 * floor, "sums differ by %.3g Pa, noise %.3g Pa" % (difference, floor))
    check(abs(db(np.std(((ha - hb) / 2)[s:e]) / np.std(((ca - cb) / 2)[s:e]))) < 3,
          "the artifact run's noise differs from the clean run's")


def stop_after_an_a_buffer(r):
    # On the clock (not fast), so that the first buffer is seen before the second comes.
    script = test_script(answer="n", during_recording="waitfor 1 / 1\nkey esc\n")
    r.write("io/vprobe.txt", EAR)
    r.write("work/kivo.ini", SETTINGS % 24)
    r.run(script, env={"VPROBE_SETTINGS": os.path.join(r.io, "vprobe.txt")}, timeout=300).ok()
    check(r.drew("2 / 2") and not r.drew("3 / 3"), "the run did not end after the B buffer")
    check(r.drew(" 100% (2/2)") and r.drew(" 1x8 sweeps") and r.drew(" Not Saved"),
          "the summary of one pair, not saved")
    check(sorted(os.listdir(r.work)) == ["kivo.ini", "out.tok"], "files: %s" % os.listdir(r.work))
    d = dump(os.path.join(r.work, "out.tok"))
    check(d["last_record"] == 3 and d["sweeps"] == "1x8 sweeps", "out.tok holds the pair")


def fit_check_continues_by_itself(r):
    # A CheckFit time (Options > DPOAE > Stimuli) ends the fit check without a key; Esc in
    # the calibration goes on to the recording as "Continue" does, and a recording stopped
    # before its first pair asks nothing and leaves no file. On the clock, so that the
    # stop comes before the first pair.
    r.write("io/vprobe.txt", EAR)
    r.write("work/kivo.ini", (SETTINGS % 24).replace("Adjust = A", "Adjust = M") +
            "chk_atten = 38\n")
    script = ("waitfor File\nkey o\nwaitfor TONE...\nkey d\nwaitfor Stimuli...\nkey s\n"
              "waitfor CheckFit Time\nkey t\nkey ctrl+k\ntext 1\nkey enter\n"
              "waitfor CheckFit Time (sec) : 1\nkey esc\nkey esc\nkey esc\nwaitfor File\n"
              "key t\nwaitfor Cavity\nkey t\nwaitfor Set Target...\nwaitfor Resid:\nkey esc\n"
              "waitfor Esc to stop\nkey esc\nwaitfor File\nkey ctrl+c\n")
    r.run(script, env={"VPROBE_SETTINGS": os.path.join(r.io, "vprobe.txt")}, timeout=300).ok()
    check(r.drew("Checking Microphone Fit") and r.drew("Sweep Sets"),
          "the fit check or the recording did not run")
    check(not r.drew("Save the file") and not r.drew("Filename:"), "a run without a pair asked")
    check(r.work_files() == ["kivo.ini"], "files: %s" % r.work_files())


EARLIER = b"an earlier recording that must stay as it is"


def save_fails_on_a_full_disk(r):
    r.write("work/26C03T00.TOK", EARLIER, binary=True)
    os.symlink("/dev/full", os.path.join(r.work, "out.tok"))
    start(r, EAR, 2, script=test_script(after_answer=SAVE_MESSAGE)).ok()
    check(r.drew("could not be written completely"), "the failed save was not reported")
    check(r.read("work/26C03T00.TOK", binary=True) == EARLIER, "the earlier file changed")
    check(sorted(os.listdir(r.work)) == ["26C03T00.TOK", "kivo.ini", "out.tok"],
          "files: %s" % os.listdir(r.work))
    check(os.path.islink(os.path.join(r.work, "out.tok")), "out.tok was moved")
    check(r.drew(" Not Saved"), "the summary names a file that was not saved")


def as_nobody(r):
    """The program as an ordinary user, so that the folder's permissions hold."""
    for path in (r.root, r.io):
        os.chmod(path, 0o777)
    return ["--reuid=65534", "--regid=65534", "--clear-groups", r.binary]


def save_fails_in_a_read_only_folder(r):
    r.write("work/26C03T00.TOK", EARLIER, binary=True)
    r.write("work/kivo.ini", SETTINGS % 2)
    r.write("work/out.tok", "")
    os.chmod(os.path.join(r.work, "out.tok"), 0o666)
    os.chmod(r.work, 0o555)
    try:
        start(r, EAR, 2, binary="/usr/bin/setpriv", args=as_nobody(r),
              script=test_script(after_answer=SAVE_MESSAGE)).ok()
    finally:
        os.chmod(r.work, 0o755)
    check(r.drew("could not be saved as 26C03T01.TOK"), "the failed save was not reported")
    check(r.read("work/26C03T00.TOK", binary=True) == EARLIER, "the earlier file changed")
    check(sorted(os.listdir(r.work)) == ["26C03T00.TOK", "kivo.ini", "out.tok"],
          "files: %s" % os.listdir(r.work))
    d = dump(os.path.join(r.work, "out.tok"))
    check(d["last_record"] == 3 and d["sweeps"] == "2x8 sweeps", "the recording in out.tok")
    check(r.drew(" Not Saved"), "the summary names a file that was not saved")


def no_temporary_file_in_a_read_only_folder(r):
    r.write("work/kivo.ini", SETTINGS % 2)
    os.chmod(r.work, 0o555)
    script = CALIBRATED + "key c\nwaitfor cannot be created\nkey esc\nwaitfor File\nkey ctrl+c\n"
    try:
        start(r, EAR, 2, binary="/usr/bin/setpriv", args=as_nobody(r), script=script).ok()
    finally:
        os.chmod(r.work, 0o755)
    check(os.listdir(r.work) == ["kivo.ini"], "files: %s" % os.listdir(r.work))
    check(not r.drew("Save the file"), "a run without its file asked to save")


CASES = {f.__name__: f for f in (recording_against_truth, recording_without_emission,
                                 artifact_rejection, stop_after_an_a_buffer,
                                 fit_check_continues_by_itself,
                                 save_fails_on_a_full_disk, save_fails_in_a_read_only_folder,
                                 no_temporary_file_in_a_read_only_folder)}


if __name__ == "__main__":
    sys.exit(main(__doc__, CASES, "teoae_e2e_"))
