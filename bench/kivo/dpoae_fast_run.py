#!/usr/bin/env python3
"""A whole DPOAE test of the real program over a parameter list of 10 conditions (the
default record of 2048 points at 32 kHz, 32 sweeps per buffer, one pair of 2 s per
condition) on the virtual probe's wave device in the fast audio mode (PLAT_AUDIO_FAST=1),
timed: the wall-clock time of the whole test (fit check, calibration of both sources, the
conditions and the save) against the real-time length of the audio it played.

Usage: dpoae_fast_run.py KIVO_BINARY
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from e2e_harness import Run  # noqa: E402

RATE, NPTS, SWEEPS, CAL_SWEEPS, SETS, CHECK_SWEEPS = 32000, 2048, 32, 16, 2, 4
CONDITIONS = 10

SETTINGS = ("[SYSTEM]\nMP_sensitivity = 0.05\nDSP_code = Virtual Probe\n"
            "[DPOAE]\nlist = param.lst\nSaveBin = Y\n")
SCRIPT = ("waitfor File\nkey t\nwaitfor Cavity\nkey d\nwaitfor cavity length\nkey c\n"
          "timeout 600\nwaitfor Accept the Calibration\nkey y\nwaitfor Save the file\nkey y\n"
          "waitfor Filename:\nkey ctrl+c\n")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    r = Run(os.path.abspath(sys.argv[1]), "dpoae_fast_")
    try:
        r.write("work/kivo.ini", SETTINGS)
        rows = ["%8.2f %8.2f 55 65 1\n" % (f2, f2 / 1.22)
                for f2 in (1000 * 2 ** (k / 3) for k in range(CONDITIONS))]
        r.write("work/param.lst", ";Items=%d\n" % CONDITIONS + "".join(rows))
        t0 = time.monotonic()
        r.run(SCRIPT, env={"PLAT_AUDIO_FAST": "1"}, timeout=900).ok()
        wall = time.monotonic() - t0
        saved = sorted(f for f in os.listdir(r.work) if f.endswith(".DAT"))
        if saved != ["26C03D00.DAT"]:
            print("the run saved %s" % saved, file=sys.stderr)
            return 1
        with open(os.path.join(r.work, "26C03D00.DAT")) as f:
            lines = [x for x in f if not x.startswith(";")]
        if len(lines) != CONDITIONS:
            print("%d data lines" % len(lines), file=sys.stderr)
            return 1
        # At least the conditions' pairs, the calibration's pairs of both sources and one
        # buffer of the fit check played.
        audio = (CONDITIONS * 2 * SWEEPS + 2 * 2 * SETS * CAL_SWEEPS + CHECK_SWEEPS) * NPTS / RATE
        print("DPOAE test of %d conditions, fast audio mode: %.2f s wall clock for %.1f s of "
              "audio: %.3f of real time" % (CONDITIONS, wall, audio, wall / audio))
        return 0
    finally:
        r.clean()


if __name__ == "__main__":
    sys.exit(main())
