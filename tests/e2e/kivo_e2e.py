#!/usr/bin/env python3
"""End-to-end cases of the emission averager `kivo` on the headless window.

Usage: kivo_e2e.py KIVO_BINARY CASE

Each case runs the real program in a fresh temporary folder (its current folder is
<tmp>/work; the script, trace and screenshots live in <tmp>/io), with a fixed date, a
controlled PATH and no KIVO.INI unless the case sets them, and checks what the program
drew (the trace), what it wrote and how it ended.
"""
import os
import resource
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Run and Failure are taken from here by other kivo cases too.
from e2e_harness import QUIT, Failure, Run, check, main  # noqa: E402,F401

BAR_Y = 8
ENTRY_W = 72  # five bar entries of "&Options" length: 8 x 8 + 8 pixels each


def bar_x(i):
    return ENTRY_W * i + 10


def dpoae_dialog_shows(r, settings_dir_text, env=None, args=(), binary=None):
    """Opens Options > DPOAE and returns the run; the script waits for the text."""
    script = ("waitfor File\nkey o\nwaitfor System\nkey d\nwaitfor %s\nshot dpoae.png\n"
              "key esc\nkey esc\n" % settings_dir_text) + QUIT
    return r.run(script, env=env, args=args, binary=binary).ok()


# ---- cases ---------------------------------------------------------------------------

def startup_without_settings(r):
    r.run("waitfor File\nshot start.png\n" + QUIT).ok()
    for label in ("File", "Info", "Options", "View", "Test"):
        check(r.drew(label), "menu bar entry %s not drawn" % label)
    check(r.work_files() == [], "start-up left files: %s" % r.work_files())
    # The meter panel (the right column's foot of the 1024 x 768 window) has its labels.
    artifact = [(x, top) for x, top, t in r.trace if t == "Artifact"]
    limit = [(x, top) for x, top, t in r.trace if t == "Limit"]
    check(artifact and limit, "meter labels not drawn")
    check(all(x >= 1024 * 13 // 16 for x, _ in artifact + limit), "meter labels outside the meter")
    check(artifact[-1][1] < limit[-1][1] < 768, "Artifact is not above Limit")
    check(os.path.getsize(os.path.join(r.io, "start.png")) > 0, "no screenshot")
    dpoae_dialog_shows(r, "Rate of Clock (Hz) : 32000")


def startup_with_settings(r):
    r.write("work/kivo.ini", "[DPOAE]\nrate = 44100\nsize = 1024\n[TONE]\nramp = 0.2\n")
    dpoae_dialog_shows(r, "Rate of Clock (Hz) : 44100")
    check(r.drew("Buffer Size : 1024"), "size from kivo.ini not shown")
    check(r.work_files() == ["kivo.ini"], "files left: %s" % r.work_files())


def settings_from_environment(r):
    path = r.write("elsewhere/other.ini", "[DPOAE]\nrate = 22050\n")
    r.write("work/kivo.ini", "[DPOAE]\nrate = 44100\n")
    dpoae_dialog_shows(r, "Rate of Clock (Hz) : 22050", env={"KIVO.INI": path})


def settings_from_program_folder(r):
    bin_dir = os.path.join(r.root, "bin")
    os.makedirs(bin_dir)
    binary = os.path.join(bin_dir, "kivo")
    shutil.copy2(r.binary, binary)
    r.write("bin/kivo.ini", "[DPOAE]\nrate = 16000\n")
    r.write("p1/kivo.ini", "[DPOAE]\nrate = 8000\n")
    env = {"PATH": os.path.join(r.root, "p1") + ":/usr/bin:/bin"}
    dpoae_dialog_shows(r, "Rate of Clock (Hz) : 16000", env=env, binary=binary)


def settings_from_path(r):
    r.write("p2/kivo.ini", "[DPOAE]\nrate = 11025\n")
    os.makedirs(os.path.join(r.root, "p1"))
    env = {"PATH": "%s:%s/:/usr/bin:/bin" % (os.path.join(r.root, "p1"), os.path.join(r.root, "p2"))}
    dpoae_dialog_shows(r, "Rate of Clock (Hz) : 11025", env=env)
    # A name with a folder part is taken as given only.
    dpoae_dialog_shows(r, "Rate of Clock (Hz) : 32000", env=dict(env, **{"KIVO.INI": "sub/kivo.ini"}))


def bad_settings_file(r):
    junk = bytearray()
    x = 4711
    for i in range(20000):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        junk.append(10 if i % 211 == 0 else (x >> 16) & 0xFF)
    text = (b"[DPOAE]\n" + b"x" * 5000 + b"rate = 50000\n" + b"list = " + b"L" * 3000 + b"\n" +
            bytes(junk) + b"\n[DPOAE]\nsweeps = 64\n")
    r.write("work/kivo.ini", text, binary=True)
    dpoae_dialog_shows(r, "Sweeps per Set : 64")
    check(r.drew("Rate of Clock (Hz) : 32000"), "a bad line changed the rate")


def menus_with_keys(r):
    script = """waitfor File
key f
waitfor Printer Setup...
key esc
key i
waitfor Last Name :
key esc
key o
waitfor TONE...
key esc
key v
waitfor View:
key esc
key t
waitfor Cavity
key esc
key enter
waitfor Cavity
key right
waitfor Open...
key right
waitfor Last Name :
key left
waitfor Printer Setup...
key left
waitfor Cavity
key right
waitfor Open...
key esc
key ctrl+a
waitfor File
""" + QUIT
    r.run(script).ok()
    check(r.count("Change Directory...") >= 3, "File menu not reopened by Left/Right")
    check(r.count("Cavity") >= 2, "Left from File did not open Test")


def menus_with_mouse(r):
    script = "waitfor File\n"
    expects = ["Printer Setup...", "Last Name :", "TONE...", "View:", "Cavity"]
    for i, text in enumerate(expects):
        script += "click %d %d\nwaitfor %s\nclick 900 700\n" % (bar_x(i), BAR_Y, text)
    # A click on a row of a pull-down; the About row of the File menu.
    script += "click %d %d\nwaitfor About KIVO\n" % (bar_x(0), BAR_Y)
    script += "click 20 %d\nwaitfor Audio library:\nclick 900 700\nclick 900 700\n" % (19 * 10 + 10)
    # A click below the bar row is ignored by the bar.
    script += "click %d 300\n" % bar_x(1)
    r.run(script + QUIT).ok()
    for text in expects:
        check(r.drew(text), "%s not shown" % text)
    check(r.drew("ZAPH version"), "About box without the library version")


def test_rows_defer_their_tests(r):
    script = "waitfor File\n"
    # The DPOAE and TEOAE rows run their tests: the fit check waits in its menu, Esc leaves it.
    for key, status, what in (("d", "DPOAE", "Checking Microphone Fit"),
                              ("t", "TEOAE", "Patient Info..."),
                              ("p", "Probe", "Probe test:"), ("c", "Cavity", "Cavity test:")):
        script += "key t\nwaitfor Cavity\nkey %s\nwaitfor %s\nshot test_%s.png\nkey esc\n" % (
            key, what, key)
    r.run(script + QUIT).ok()
    for status in ("DPOAE ", "TEOAE ", "Probe ", "Cavity"):
        check(any(x == 530 and t == status for x, _, t in r.trace), "status %r not shown" % status)
    check(r.count("not in this build.") == 2, "each test row that is not built reports once")
    # The message comes after the pull-down closed: the status was cleared with blanks first.
    idx_blank = max(i for i, (x, _, t) in enumerate(r.trace) if x == 530 and t == "     ")
    idx_msg = max(i for i, (_, _, t) in enumerate(r.trace) if t == "Cavity test:")
    check(idx_blank < idx_msg, "the test ran before its menu closed")


def option_dialogs(r):
    # Every Options dialog and sub-dialog opens and closes.
    script = "waitfor File\nkey o\nwaitfor TONE...\n"
    subs = [
        ("s", "Display Units (V or Pa) = Pa", [("s", "AD Sensitivity (cnt/V) :")]),
        ("d", "Input Mode = REAL TIME", [("s", "Calibration Stimulus : ~lsw"),
                                         ("d", "Minimum Frequency (oct) : -2"),
                                         ("p", "Spec. Freq. Range Type = FIXED"),
                                         ("a", "Data Format Type = Normal"),
                                         ("h", "HPF Type = AUTO"),
                                         ("n", "NF separation (dB) : 9")]),
        ("t", "Stimulus Presentation Mode = +1 +1 +1 -3",
         [("a", "Rejection Threshold (mPa) : 1.000")]),
        ("p", "Spectrum Frequency Range (kHz) : 10", [("c", "Number of Cavities to Test : 5"),
                                                     ("t", "Iterate Length = Yes")]),
        ("e", "Spectrum Level Range (dB) : 80", []),
    ]
    for key, text, inner in subs:
        script += "key %s\nwaitfor %s\n" % (key, text)
        for k, t in inner:
            script += "key %s\nwaitfor %s\nkey esc\n" % (k, t)
        script += "key esc\n"
    script += "key esc\n"
    r.run(script + QUIT).ok()
    for _, text, inner in subs:
        check(r.drew(text.split(" = ")[0].split(" : ")[0]), "%s not drawn" % text)


def option_edits_seen_again(r):
    script = """waitfor File
key o
waitfor TONE...
key d
waitfor Buffer Size : 2048
key b
key ctrl+k
text 100000
key enter
waitfor Buffer Size : 16384
key b
key ctrl+k
text 50
key enter
waitfor Buffer Size : 128
key b
key ctrl+k
text 65000
key enter
waitfor Buffer Size : 16384
key b
key ctrl+k
text 50
key enter
waitfor Buffer Size : 128
key w
key ctrl+k
text 0
key enter
waitfor Sweeps per Set : 1
key s
waitfor Ramp Time (ms) : 10.0
key r
key ctrl+k
text 0.2
key enter
waitfor Ramp Time (ms) : 0.5
key u
key u
key u
waitfor Level Unit = FPL
key esc
key esc
key esc
key o
key d
waitfor Buffer Size : 128
key s
waitfor Ramp Time (ms) : 0.5
shot edited.png
key esc
key esc
key p
waitfor Buffer Size : 128
key esc
key e
waitfor Rate of Clock (Hz) : 32000
key r
key ctrl+k
text 44100
key enter
waitfor Rate of Clock (Hz) : 44100
key esc
key esc
""" + QUIT
    r.run(script).ok()


def hot_keys(r):
    script = """waitfor File
key f9
waitfor Program paused
key x
key f1
waitfor Audio library:
key f1
waitfor Audio library:
key esc
key f2
waitfor Device List:
shot devices.png
key 3
key ctrl+a
waitfor File
""" + QUIT
    r.run(script).ok()
    check(r.count("Audio library:") == 1, "F1 inside the About box closed or opened it again")
    check(r.drew("Press any key to continue"), "pause box without its second line")
    check(r.drew(" 1: "), "device list without device 1")
    # The About row of the File menu: F1 there does nothing either.
    script = """waitfor File
key f
waitfor About KIVO
key a
waitfor Audio library:
key f1
waitfor Audio library:
key esc
key esc
waitfor File
""" + QUIT
    r.run(script).ok()
    check(r.count("Audio library:") == 1, "F1 in the About box of the File menu opened another")


def screen_dump_to_port(r):
    r.write("work/kivo.ini", "[PRINTER]\nPort = bar.eps\nType = PostScript\nLabel = E2E Lab\n")
    r.run("waitfor File\nkey ctrl+w\nwaitfor File\n" + QUIT).ok()
    eps = r.read("work/bar.eps")
    check(eps.startswith("%!PS-Adobe-2.0 EPSF-2.0"), "no EPS dump at the port")
    check("%%Title: KIVO" in eps, "the dump's title is not KIVO")
    check(r.drew("E2E Lab"), "the dump label was not drawn")
    # Ctrl+W from inside the About box, where the key hook is guarded.
    os.remove(os.path.join(r.work, "bar.eps"))
    r.write("work/kivo.ini", "[PRINTER]\nPort = about.eps\nType = PCL\n")
    r.run("waitfor File\nkey f1\nwaitfor Audio library:\nkey ctrl+w\nkey esc\nwaitfor File\n" +
          QUIT).ok()
    pcl = r.read("work/about.eps", binary=True)
    check(pcl.startswith(b"\x1bE"), "no PCL dump from inside the About box")


def banner(r):
    r.run(None, args=["-v"]).ok()
    lines = r.stderr.splitlines()
    check(len(lines) == 3, "banner is not three lines: %r" % lines)
    check("KIVO  version 4.02, 22-Sep-2026" in lines, "no version line")
    check(not r.drew("File"), "window content drawn before -v")


def leaves_nothing(r):
    r.run(None, args=["a.dat", "b.dat", "-v"]).ok()
    check(r.work_files() == [], "-v left files: %s" % r.work_files())
    check(r.stderr.count("\n") == 3, "no banner")


def batch_print_log(r):
    r.write("work/foreign.txt", "some text\n")
    r.run("timeout 60\nwaitfor Finished\n" + QUIT, args=["-p", "missing.dat", "foreign.txt",
                                                        "*.dat"]).ok()
    check(r.read("work/kivo.log") ==
          "Open error:  missing.dat is not a valid KIVO file\n"
          "Open error:  foreign.txt is not a valid KIVO file\n", "log: %r" % r.read("work/kivo.log"))
    check(sorted(r.work_files()) == ["foreign.txt", "kivo.log"], "files: %s" % r.work_files())
    check(r.drew("Batching"), "no Batching status")
    check(not r.drew("Open error:"), "a message box in an unattended batch")
    # A later batch run starts the log afresh.
    r.run("timeout 60\nwaitfor Finished\n" + QUIT, args=["-p", "other.dat"]).ok()
    check(r.read("work/kivo.log") == "Open error:  other.dat is not a valid KIVO file\n",
          "log not started afresh")


def batch_without_print(r):
    script = """waitfor is not a valid KIVO file.
shot open_error.png
key space
waitfor other.dat
key esc
waitfor Finished
key t
waitfor Cavity
key esc
""" + QUIT
    r.run(script, args=["missing.dat", "other.dat"]).ok()
    check(r.drew("Open error:") and r.drew("missing.dat"), "no open error box")
    check(not os.path.exists(os.path.join(r.work, "kivo.log")), "log written without -p")
    blanks = [i for i, (x, _, t) in enumerate(r.trace) if x == 530 and t == "        "]
    check(blanks, "Finished status not cleared")
    check(r.work_files() == [], "files left: %s" % r.work_files())


def batch_list_option(r):
    r.write("work/list.txt", "first.dat\r\nsecond.dat\n")
    r.run("timeout 60\nwaitfor Finished\n" + QUIT,
          args=["-p", "-f", "list.txt", "third.dat"]).ok()
    check(r.read("work/kivo.log") ==
          "Open error:  first.dat is not a valid KIVO file\n"
          "Open error:  second.dat is not a valid KIVO file\n"
          "Open error:  third.dat is not a valid KIVO file\n", "log: %r" % r.read("work/kivo.log"))
    # -f as the last argument changes nothing.
    os.remove(os.path.join(r.work, "kivo.log"))
    r.run("waitfor File\n" + QUIT, args=["-p", "-f"]).ok()
    check(not os.path.exists(os.path.join(r.work, "kivo.log")), "a batch ran without a list")


def batch_lists_read_safely(r):
    # A NUL ends a name; the rest of its line is no name.
    r.write("work/nul.lst", b"first.dat\0junk.dat\nsecond.dat\n", binary=True)
    r.run("timeout 60\nwaitfor Finished\n" + QUIT, args=["-p", "-f", "nul.lst"]).ok()
    check(r.read("work/kivo.log") ==
          "Open error:  first.dat is not a valid KIVO file\n"
          "Open error:  second.dat is not a valid KIVO file\n", "log: %r" % r.read("work/kivo.log"))
    os.remove(os.path.join(r.work, "kivo.log"))
    # A device or a named pipe is no list: the batch ends at once instead of reading for ever.
    os.mkfifo(os.path.join(r.work, "list.fifo"))
    for lst in ("/dev/zero", "list.fifo"):
        r.run("timeout 20\nwaitfor Finished\n" + QUIT, args=["-p", "-f", lst]).ok()
        check(not os.path.exists(os.path.join(r.work, "kivo.log")), "%s was read as a list" % lst)
    # A list is read up to its bound, and the batch says so.
    long_name = "n" * 999
    r.write("work/long.lst", (long_name + "\n") * 1100)
    r.run("timeout 60\nwaitfor Batch list too long:\nkey space\nwaitfor Finished\n" + QUIT,
          args=["-p", "-f", "long.lst"]).ok()
    check(r.read("work/kivo.log").count("\n") == (1 << 20) // 1000, "not read up to the bound")
    check(r.drew("Only its first 1048576 bytes were read."), "the bound not told")


def batch_log_failures(r):
    # A log of an earlier run does not pass for this one's, also when this one logs nothing.
    r.write("work/kivo.log", "Open error:  old.dat is not a valid KIVO file\n")
    r.write("work/empty.lst", "")
    r.run("timeout 60\nwaitfor Finished\n" + QUIT, args=["-p", "-f", "empty.lst"]).ok()
    check(not os.path.exists(os.path.join(r.work, "kivo.log")), "an earlier run's log stayed")
    # The log cannot be created: the screen says so and no name vanishes.
    os.makedirs(os.path.join(r.work, "kivo.log"))
    r.run("timeout 60\nwaitfor The batch log could not be written:\nkey space\nwaitfor Finished\n" +
          QUIT, args=["-p", "missing.dat"]).ok()
    check("Open error:  missing.dat is not a valid KIVO file" in r.stderr, "the name vanished")
    os.rmdir(os.path.join(r.work, "kivo.log"))
    # A full disk cuts the log: the screen says so and the rest goes to the error stream.
    names = ["file%03d.dat" % i for i in range(300)]
    r.write("work/many.lst", "".join(n + "\n" for n in names))
    r.run("timeout 60\nwaitfor The batch log could not be written:\nwaitfor File too large\n"
          "key space\nwaitfor Finished\n" + QUIT, args=["-p", "-f", "many.lst"],
          file_limit=8192).ok()
    logged = r.read("work/kivo.log")
    check(0 < len(logged) <= 8192, "log of %d bytes" % len(logged))
    whole = set(logged.splitlines()) | set(r.stderr.splitlines())
    missing = [n for n in names if "Open error:  %s is not a valid KIVO file" % n not in whole]
    check(not missing, "names lost: %s" % missing[:5])


def long_names_on_the_command_line(r):
    long_list = "/tmp/" + "d" * 300 + ".lst"
    long_ini = "/tmp/" + "i" * 300 + ".ini"
    r.run("waitfor List file name too long:\nkey space\nwaitfor Settings file name too long:\n"
          "key space\nwaitfor File\n" + QUIT, args=["-f", long_list, "-i", long_ini]).ok()
    for what, name in (("List file name too long:", long_list),
                       ("Settings file name too long:", long_ini)):
        check(r.stderr.count(name) == 1, "%s not once on stderr:\n%s" % (what, r.stderr))
        check("%s %s\n" % (what, name) in r.stderr, "stderr line: %r" % r.stderr)
        shown = [(x, t) for x, _, t in r.trace if "..." in t and t.startswith(name[:20])]
        check(shown, "%s: the name is not shown cut" % what)
        check(all(x >= 0 and len(t) <= 76 for x, t in shown), "name off the screen: %r" % shown)
    check("::" not in r.stderr, "a doubled colon")
    # The plain names of the command line cannot be listed (no room on the disk).
    r.run("waitfor could not be written:\nkey space\nwaitfor File\n" + QUIT,
          args=["-p", "a.dat"], file_limit=0).ok()
    check("The list of the file names given could not be written:" in r.stderr, r.stderr)


def count_file_untouched(r):
    # The count file is written by the saves of the tests only; start-up neither reads nor
    # writes it (its exact format is checked by the unit tests).
    r.write("work/kivo.cnt", "    3     4     0     5")
    r.run("waitfor File\n" + QUIT).ok()
    check(r.read("work/kivo.cnt") == "    3     4     0     5", "count file changed")


CASES = {f.__name__: f for f in (
    startup_without_settings, startup_with_settings, settings_from_environment,
    settings_from_program_folder, settings_from_path, bad_settings_file, menus_with_keys,
    menus_with_mouse, test_rows_defer_their_tests, option_dialogs, option_edits_seen_again,
    hot_keys, screen_dump_to_port, banner, leaves_nothing, batch_print_log,
    batch_without_print, batch_list_option, batch_lists_read_safely, batch_log_failures,
    long_names_on_the_command_line, count_file_untouched)}


if __name__ == "__main__":
    sys.exit(main(__doc__, CASES, "kivo_e2e_"))
