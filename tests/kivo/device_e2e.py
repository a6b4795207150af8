"""F1 and F2 open the audio device before they show it: the About box names the device in
use (the virtual probe's card, chosen by the default device text) and the device list marks
it with ">", and a device chosen in the list by its number is the one the next F1 names.
Usage: device_e2e.py KIVO_BINARY"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from kivo_e2e import QUIT, Run, Failure, check  # noqa: E402


def main():
    r = Run(sys.argv[1])
    try:
        r.run("waitfor File\nkey f1\nwaitfor Audio library:\nkey esc\n"
              "key f2\nwaitfor Device List:\nkey 1\nwaitfor File\n"
              "key f1\nwaitfor Audio library:\nkey esc\nwaitfor File\n" + QUIT).ok()
        names = [t[len("Device: "):] for t in r.texts() if t.startswith("Device: ")]
        check(len(names) == 2, "two About boxes with a device line: %r" % names)
        check("Virtual Probe" in names[0], "the About box does not name the card: %r" % names)
        marked = [t for t in r.texts() if t.startswith(">")]
        check(len(marked) == 1 and marked[0].endswith(names[0]),
              "the device list does not mark the device in use: %r" % marked)
        listed = [t for t in r.texts() if t.startswith("  1: ") or t.startswith("> 1: ")]
        check(listed and names[1] == listed[0][5:],
              "device 1, chosen in the list, is not the one F1 names next: %r %r" % (listed, names))
    except Failure as e:
        print("FAIL:", e)
        print("0 passed, 1 failed")
        return 1
    finally:
        shutil.rmtree(r.root, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
