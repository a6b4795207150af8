#!/usr/bin/env python3
"""End-to-end cases of kivo's tone generator (Test > Tone) on the headless window, with the
virtual probe as the sound card.

Usage: KIVO_TONE_TRUTH=TOOL tone_e2e.py KIVO_BINARY CASE

TOOL is tests/kivo/tone_truth.cpp (kivo_tone_truth in the build): for the probe's settings file it gives the pressure
and the microphone volts of a tone of given peak volts. The volts the program plays are
computed here from the tone's rule and the card's full scale, and the levels in dB SPL from
the pressures, so that the program's own numbers are checked, never reused.
"""
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import QUIT, Failure, Run, check, main  # noqa: E402,F401

P0 = 2e-5
FS = 2147483647.0  # the 32-bit output's full scale
NPTS = 2048
RATE = 32000
CARD_VOLTS = 4.0   # the virtual card's full scale, D/A and A/D
DA_CARD = 32767 / CARD_VOLTS          # counts per volt of 16-bit output words
AD_CARD = (2 ** 23 - 1) / CARD_VOLTS  # counts per volt of 24-bit input words
PROBE = "load = ear\nnoise.level = off\ndp.scale = 0\nte.scale = 0\nsf.scale = 0\n"
# The probe's wave device, paced by the program (no overruns under load).
ENV = {"PLAT_AUDIO_FAST": "1"}
SCRIPT_HEAD = "waitfor File\n"
OPEN_TONE = "key t\nwaitfor Cavity\nkey e\nwaitfor Start Tone\n"
UNITS = {"pV": 1e-12, "nV": 1e-9, "uV": 1e-6, "mV": 1e-3, "V": 1.0}

TRUTH = os.environ.get("KIVO_TONE_TRUTH", "")


def prepare(r, system=""):
    r.write("io/probe.txt", PROBE)
    r.env["VPROBE_SETTINGS"] = os.path.join(r.io, "probe.txt")
    r.env.update(ENV)
    r.write("work/kivo.ini", "[SYSTEM]\nDSP_code = 1\nMP_sensitivity = 0.05\n" + system)


def truth(r, channel, f, volts_peak):
    check(os.path.isfile(TRUTH), "KIVO_TONE_TRUTH names no truth tool: %r" % TRUTH)
    p = subprocess.run([TRUTH, str(RATE), str(NPTS), str(channel), repr(f), repr(volts_peak)],
                       env={"VPROBE_SETTINGS": r.env["VPROBE_SETTINGS"], "PATH": "/usr/bin:/bin"},
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    check(p.returncode == 0, "truth tool failed: %s" % p.stderr.decode(errors="replace"))
    out = {}
    for line in p.stdout.decode().splitlines():
        key, value = line.split(" = ")
        out[key] = float(value)
    check(out["da_volts"] == CARD_VOLTS and out["ad_volts"] == CARD_VOLTS,
          "the card's full scale is not the one assumed: %r" % out)
    return out


def played_peak(level, da, ls):
    """The peak volts of the tone: sqrt 2 p0 10^(L/20) Pa through the source (V/Pa) and the
    program's D/A sensitivity (counts per volt) in 32-bit words, out of the card."""
    words = math.sqrt(2) * P0 * 10 ** (level / 20) * ls * da * FS / 32767
    return words / 2 ** 31 * CARD_VOLTS


def db_spl(pa_rms):
    return 20 * math.log10(pa_rms / P0)


def near(a, b, rel):
    return abs(a - b) <= rel * abs(b)


# ---- the trace ---------------------------------------------------------------------------

def values_after(r, label):
    """(trace index, text) of each text drawn right after the label at the label's x."""
    out = []
    tr = r.trace
    for i, (x, _, t) in enumerate(tr):
        if t == label:
            for j in range(i + 1, len(tr)):
                if tr[j][0] == x:
                    out.append((j, tr[j][2]))
                    break
    return out


def number(text):
    m = re.match(r"\s*(-?[0-9.]+)", text)
    check(m is not None, "no number in %r" % text)
    return float(m.group(1))


def volts(text):
    m = re.match(r"\s*(-?[0-9.]+)\s+(pV|nV|uV|mV|V)\s*$", text)
    check(m is not None, "no voltage in %r" % text)
    return float(m.group(1)) * UNITS[m.group(2)]


def run_starts(r):
    """Trace indices where a run of the tone began (its first status)."""
    return [i for i, (x, _, t) in enumerate(r.trace) if x == 530 and t.startswith("Tone   1")]


def dialogs(r):
    """The presets of each opening of the I/O voltage dialog: (index, MIC, REC1), from the
    first draw of each row after a readout or a status (the dialog draws all its rows before
    anything is typed)."""
    out = []
    group = None
    for i, (x, _, t) in enumerate(r.trace):
        if t == "Spectral Level" or x == 530:
            group = None
            continue
        for key, label in ((1, "MIC (V)  :"), (2, "REC1 (V) :")):
            if t.startswith(label):
                if group is None:
                    group = [i, None, None]
                    out.append(group)
                if group[key] is None:
                    group[key] = float(t.split(":")[1])
    check(all(g[1] is not None and g[2] is not None for g in out), "a dialog without its rows")
    return [tuple(g) for g in out]


def between(items, lo, hi):
    return [v for i, v in items if lo < i < hi]


# ---- cases -------------------------------------------------------------------------------

def level_matches_the_probe(r):
    prepare(r, "LS1_sensitivity = 0.5\nLS2_sensitivity = 0.4\n[TONE]\nlevel = 72\n")
    script = (SCRIPT_HEAD + OPEN_TONE +
              # Repeated on channel A until a click outside the waveform panel stops it.
              "key s\ntimeout 60\nwaitfor RMS pressure:\nwait 300\nshot tone_a.png\n"
              "click 900 300\nwaitfor Tone Off\n"
              # Once on channel B at 2500 Hz.
              "key c\nwaitfor Channel = B\nkey f\nkey ctrl+k\ntext 2500\nkey enter\n"
              "waitfor Tone Frequency (Hz) : 2500.000\nkey m\nwaitfor Mode = Once\n"
              "key s\nwaitfor Tone Off\nshot tone_b.png\nkey esc\n" + QUIT)
    r.run(script).ok()
    check(any(x == 530 and t == "Tone  " for x, _, t in r.trace), "the Test row's status")
    check(any(x == 530 and t == "Tone       " for x, _, t in r.trace), "the tone screen's status")
    starts = run_starts(r)
    check(len(starts) == 2, "two runs of the tone: %r" % starts)
    spectral = [(i, number(t)) for i, t in values_after(r, "Spectral Level")]
    rms = [(i, number(t)) for i, t in values_after(r, "RMS pressure:")]
    for (channel, f, ls, lo, hi) in ((0, 1000.0, 0.5, starts[0], starts[1]),
                                     (1, 2500.0, 0.4, starts[1], len(r.trace))):
        want = db_spl(truth(r, channel, f, played_peak(72, DA_CARD, ls))["pressure_rms"])
        shown = between(spectral, lo, hi)
        check(shown, "no level shown on channel %d" % channel)
        for v in shown + between(rms, lo, hi):
            check(abs(v - want) <= 0.2, "channel %d at %g Hz: %.1f dB SPL shown, the probe has "
                  "%.2f" % (channel, f, v, want))
    check(len(between(spectral, starts[1], len(r.trace))) == 1, "Once plays one buffer")


def voltage_dialog_calibrates(r):
    # Sensitivities that are wrong by 25 % (AD) and 20 % (D/A 1), and a guessed source.
    ad_wrong, da_wrong, ls = 1.25 * AD_CARD, 0.8 * DA_CARD, 0.5
    prepare(r, "AD_sensitivity = %.3f\nDA1_sensitivity = %.3f\nLS1_sensitivity = %g\n"
            "[TONE]\nlevel = 70\n" % (ad_wrong, da_wrong, ls))
    out0 = played_peak(70, da_wrong, ls)
    t0 = truth(r, 0, 1000.0, out0)
    mic_true = t0["mic_volts_rms"]      # what a meter reads at the microphone
    out_true = out0 / math.sqrt(2)      # and at output 1
    script = (SCRIPT_HEAD +
              "key o\nwaitfor System\nkey s\nwaitfor Display Units\nkey u\n"
              "waitfor Display Units (V or Pa) = V\nkey esc\nkey esc\n" + OPEN_TONE +
              "key s\ntimeout 60\nwaitfor RMS voltage:\nkey v\nwaitfor MIC (V)\n"
              "key m\nkey ctrl+k\ntext %.8f\nkey enter\n"
              "key 1\nkey ctrl+k\ntext %.8f\nkey enter\nkey esc\n"
              "wait 1500\nkey v\nwaitfor MIC (V)\nkey esc\n"
              # Stop; a new tone with the corrected sensitivities.
              "key esc\nwaitfor Tone Off\nkey s\nwaitfor RMS voltage:\nwait 500\n"
              "key v\nwaitfor MIC (V)\nkey esc\nkey esc\nwaitfor Tone Off\nkey esc\n"
              % (mic_true, out_true)) + QUIT
    r.run(script).ok()
    d = dialogs(r)
    check(len(d) == 3, "three openings of the dialog: %r" % d)
    shown_rms = [(i, volts(t)) for i, t in values_after(r, "RMS voltage:")]
    # Before: the readouts go by the wrong AD sensitivity, the output row by the wrong D/A.
    before = between(shown_rms, 0, d[0][0])
    check(before and all(near(v, mic_true * AD_CARD / ad_wrong, 0.005) for v in before),
          "rms %r before, the probe's %g through the wrong sensitivity" % (before, mic_true))
    check(near(d[0][2], out_true * DA_CARD / da_wrong, 0.005),
          "REC1 shows %g; the tone's %g V through the wrong D/A sensitivity" % (d[0][2], out_true))
    # After the readings the working AD sensitivity is the card's.
    after = between(shown_rms, d[0][0], d[1][0])
    check(after, "no readout between the readings and the next look")
    for v in after + [d[1][1]]:
        check(near(v, mic_true, 0.005), "rms %g V after the reading, the probe's %g" % (v, mic_true))
    # The new tone: at the level asked for, and its output row is its true voltage, so the
    # working D/A sensitivity is the card's.
    # The volts out of the new tone, from the microphone's (whose sensitivity now holds)
    # through the probe's microphone volts per peak volt of output.
    per_volt = truth(r, 0, 1000.0, 1.0)["mic_volts_rms"]
    peak_new = d[2][1] / per_volt
    check(near(d[2][2], peak_new / math.sqrt(2), 0.005),
          "REC1 shows %g V, the output is %g V" % (d[2][2], peak_new / math.sqrt(2)))
    want = db_spl(truth(r, 0, 1000.0, peak_new)["pressure_rms"])
    spectral = [(i, number(t)) for i, t in values_after(r, "Spectral Level")]
    last = between(spectral, d[1][0], d[2][0])[-1]
    check(abs(last - 70) <= 0.2 and abs(last - want) <= 0.2,
          "the calibrated tone shows %.1f dB SPL, asked 70, the probe has %.2f" % (last, want))


def bad_readings_change_nothing(r):
    prepare(r, "LS1_sensitivity = 0.5\n[TONE]\nlevel = 70\n")
    bad = ["abc", "0", "-0.5"]
    script = SCRIPT_HEAD + OPEN_TONE + "key s\ntimeout 60\nwaitfor RMS pressure:\nkey v\nwaitfor MIC (V)\n"
    for row in ("m", "1"):
        for b in bad:
            script += ("key %s\nkey ctrl+k\ntext %s\nkey enter\n"
                       "waitfor A reading must be a voltage above 0 V:\nkey space\n" % (row, b))
    script += "key esc\nwait 1000\nkey v\nwaitfor MIC (V)\nkey esc\nkey esc\nwaitfor Tone Off\n"
    # The tone menu's own rows: a frequency outside the band, a level beyond full scale.
    for f in ("0", "-100", "16000"):
        script += ("key f\nkey ctrl+k\ntext %s\nkey enter\n"
                   "waitfor The tone frequency must lie above 0 Hz\nkey space\n"
                   "waitfor Tone Frequency (Hz) : 1000.000\n" % f)
    script += ("key l\nkey ctrl+k\ntext 150\nkey enter\nkey s\nwaitfor beyond full scale\n"
               "key space\nwaitfor Start Tone\nkey esc\n") + QUIT
    r.run(script).ok()
    check(r.count("A reading must be a voltage above 0 V:") == 2 * len(bad),
          "each bad reading is refused with a message")
    d = dialogs(r)
    check(len(d) == 2, "two openings of the dialog: %r" % d)
    check(d[0][1] > 0 and d[0][2] > 0, "the dialog opens with the measured and played volts")
    check(near(d[1][1], d[0][1], 1e-4) and near(d[1][2], d[0][2], 1e-4),
          "a bad reading changed a sensitivity: %r" % d)
    spectral = [(i, number(t)) for i, t in values_after(r, "Spectral Level")]
    check(len(set(v for _, v in spectral)) == 1, "the level changed: %r" % spectral)
    check(r.count("The tone frequency must lie above 0 Hz") == 3, "each bad frequency refused")
    refusal = max(i for i, (_, _, t) in enumerate(r.trace) if "beyond full scale" in t)
    check(not [i for i in run_starts(r) if i > refusal], "a refused level played")


def rate_row_before_any_device(r):
    prepare(r)
    script = SCRIPT_HEAD + "key o\nwaitfor TONE...\nkey e\nwaitfor Rate of Clock (Hz) : 32000\n"
    for typed, taken in (("12345", "12000"), ("1", "4000"), ("44000", "44100")):
        script += ("key r\nkey ctrl+k\ntext %s\nkey enter\nwaitfor Rate of Clock (Hz) : %s\n"
                   % (typed, taken))
    script += "key esc\nkey esc\n" + QUIT
    r.run(script).ok()
    check(r.drew("Ramp Time (ms) : 10.0"), "the ramp row")


CASES = {f.__name__: f for f in (level_matches_the_probe, voltage_dialog_calibrates,
                                 bad_readings_change_nothing, rate_row_before_any_device)}


if __name__ == "__main__":
    sys.exit(main(__doc__, CASES, "tone_e2e_"))
