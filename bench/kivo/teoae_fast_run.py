#!/usr/bin/env python3
"""A whole TEOAE test of the real program with the default recording (128 pairs of 8
sweeps of "+1 +1 +1 -3" at 512 samples and 32 kHz) on the virtual probe's wave device in
the fast audio mode (PLAT_AUDIO_FAST=1), timed: the wall-clock time of the run against the
real-time length of the audio it played.

Usage: teoae_fast_run.py KIVO_BINARY
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from e2e_harness import Run  # noqa: E402

RATE, NPTS, SUB, REPS, SETS, FIT_SWEEPS = 32000, 512, 4, 8, 128, 25

# The fit check's attenuation plays on (about 80 dB ppSPL in the ear), no level question,
# and a limit above what the ear itself gives at that level.
SETTINGS = ("[SYSTEM]\nMP_sensitivity = 0.05\nDSP_code = Virtual Probe\n"
            "[TEOAE]\nAdjust = M\nTolerance = 100\nchk_atten = 38\nLimit = 50\n")
SCRIPT = ("waitfor File\nkey t\nwaitfor Cavity\nkey t\nwaitfor Measured Value:\nkey c\n"
          "waitfor Resid:\nkey c\ntimeout 600\nwaitfor Save the file\nkey y\n"
          "waitfor Filename:\nkey ctrl+c\n")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    r = Run(os.path.abspath(sys.argv[1]), "teoae_fast_")
    try:
        r.write("work/kivo.ini", SETTINGS)
        t0 = time.monotonic()
        r.run(SCRIPT, env={"PLAT_AUDIO_FAST": "1"}, timeout=900).ok()
        wall = time.monotonic() - t0
        saved = [f for f in os.listdir(r.work) if f.endswith(".TOK")]
        if saved != ["26C03T00.TOK"]:
            print("the run saved %s" % saved, file=sys.stderr)
            return 1
        # At least the recording, one fit-check buffer and one calibration buffer played.
        audio = (2 * SETS * SUB * NPTS * REPS + FIT_SWEEPS * NPTS + SUB * NPTS * REPS) / RATE
        print("TEOAE test, fast audio mode: %.2f s wall clock for %.1f s of audio: %.3f of "
              "real time" % (wall, audio, wall / audio))
        return 0
    finally:
        r.clean()


if __name__ == "__main__":
    sys.exit(main())
