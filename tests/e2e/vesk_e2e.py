#!/usr/bin/env python3
"""End-to-end cases of the threshold test `vesk` on the headless window.

Usage: vesk_e2e.py VESK_BINARY CASE

Each case runs the real program in a fresh temporary folder (its current folder is
<tmp>/work; the script, trace and screenshots live in <tmp>/io), with a fixed date and a
controlled PATH, and checks what the program drew (the trace), what it wrote and how it
ended.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import QUIT, check, main  # noqa: E402

BAR_Y = 8
ENTRY_W = 72  # four bar entries of "&Options" length: 8 x 8 + 8 pixels each
ROW_H = 19    # menu rows: the font's height + 6
FAST = {"PLAT_SPEED": "100"}  # the 2 s holds of a printed batch pass in 20 ms


def bar_x(i):
    return ENTRY_W * i + 10


def hearing_levels_shows(r, text, env=None, args=(), binary=None):
    """Opens Options > Hearing > Tone Levels and waits for the text."""
    script = ("waitfor File\nkey o\nwaitfor Tone Options...\nkey h\nwaitfor Threshold ...\n"
              "key l\nwaitfor %s\nkey esc\nkey esc\nkey esc\n" % text) + QUIT
    return r.run(script, env=env, args=args, binary=binary).ok()


# ---- start-up and settings -----------------------------------------------------------------

def startup_without_settings(r):
    r.run("waitfor File\nshot start.png\n" + QUIT).ok()
    for label in ("File", "Info", "Options", "Test", "Spec:", "Artifact", "Limit"):
        check(r.drew(label), "%s not drawn" % label)
    check(r.work_files() == [], "start-up left files: %s" % r.work_files())
    check(os.path.getsize(os.path.join(r.io, "start.png")) > 0, "no screenshot")
    hearing_levels_shows(r, "Start Level (dB) : 40.00")


def startup_with_settings(r):
    r.write("work/vesk.ini", "; lab settings\n[HEARING]\nLevel_start = -12.5 ; dB\n"
            "[PROBE]\nrate = 44100\n")
    hearing_levels_shows(r, "Start Level (dB) : -12.50")
    r.run("waitfor File\nkey o\nwaitfor Tone Options...\nkey p\n"
          "waitfor Rate of Clock (Hz) : 44100\nkey esc\nkey esc\n" + QUIT).ok()
    check(r.work_files() == ["vesk.ini"], "files left: %s" % r.work_files())


def settings_from_program_folder(r):
    bin_dir = os.path.join(r.root, "bin")
    os.makedirs(bin_dir)
    binary = os.path.join(bin_dir, "vesk")
    shutil.copy2(r.binary, binary)
    r.write("bin/vesk.ini", "[HEARING]\nLevel_start = 16\n")
    r.write("p1/vesk.ini", "[HEARING]\nLevel_start = 8\n")
    env = {"PATH": os.path.join(r.root, "p1") + ":/usr/bin:/bin"}
    hearing_levels_shows(r, "Start Level (dB) : 16.00", env=env, binary=binary)
    # Started through PATH, without a folder in its name, it still finds its own folder.
    env = {"PATH": bin_dir + ":" + os.path.join(r.root, "p1") + ":/usr/bin:/bin"}
    hearing_levels_shows(r, "Start Level (dB) : 16.00", env=env, binary="vesk")


def settings_from_path(r):
    r.write("p2/vesk.ini", "[HEARING]\nLevel_start = 11\n")
    os.makedirs(os.path.join(r.root, "p1"))
    env = {"PATH": "%s:%s/:/usr/bin:/bin" % (os.path.join(r.root, "p1"),
                                             os.path.join(r.root, "p2"))}
    hearing_levels_shows(r, "Start Level (dB) : 11.00", env=env)


def bad_settings_file(r):
    junk = bytearray()
    x = 4711
    for i in range(20000):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        junk.append(10 if i % 211 == 0 else (x >> 16) & 0xFF)
    text = (b"[HEARING]\n" + b"x" * 5000 + b"Level_start = 70\n" +
            b"list = " + b"L" * 3000 + b"\n" + bytes(junk) +
            b"\n[PROBE]\nCalibrate = " + b"c" * 300 + b"\n"
            b"[HEARING]\x00Level_start = 3\n[HEARING]\nLevel_step = 2.5\n")
    r.write("work/vesk.ini", text, binary=True)
    hearing_levels_shows(r, "Initial Step Size (dB) : 2.50")
    check(r.drew("Start Level (dB) : 40.00"), "a cut line changed the start level")
    r.run("waitfor File\nkey o\nwaitfor Tone Options...\nkey p\nwaitfor Size of Token\nkey a\n"
          "waitfor Stimulus File : ~lsw\nkey esc\nkey esc\nkey esc\n" + QUIT).ok()


def settings_file_that_is_a_pipe(r):
    os.mkfifo(os.path.join(r.work, "vesk.ini"))
    hearing_levels_shows(r, "Start Level (dB) : 40.00")


def file_new_reads_the_i_name(r):
    r.write("work/vesk.ini", "[HEARING]\nLevel_start = 20\n")
    r.write("work/other.ini", "[HEARING]\nLevel_start = 30\n")
    script = ("waitfor File\nkey o\nwaitfor Tone Options...\nkey h\nwaitfor Threshold ...\n"
              "key l\nwaitfor Start Level (dB) : 20.00\nkey esc\nkey esc\nkey esc\n"
              "key i\nwaitfor Last Name :\nkey l\ntext Doe\nkey enter\nkey esc\n"
              "waitfor Name:  Doe,\n"
              "key f\nwaitfor Printer Setup...\nkey n\nwaitfor File\n"
              "key o\nwaitfor Tone Options...\nkey h\nwaitfor Threshold ...\n"
              "key l\nwaitfor Start Level (dB) : 30.00\nkey esc\nkey esc\nkey esc\n"
              "key i\nwaitfor Last Name :\nshot new_info.png\nkey esc\n") + QUIT
    r.run(script, args=["-i", "other.ini"]).ok()
    check(r.count("Last Name : Doe") >= 1, "the name was not shown after it was typed")
    last_info = max(i for i, t in enumerate(r.texts()) if t.startswith("Last Name :"))
    check(r.texts()[last_info].rstrip() == "Last Name :", "File New kept the last name")


def overlong_option_values(r):
    script = ("waitfor Settings file name too long:\nkey space\nwaitfor List file name too long:\n"
              "key space\nwaitfor File\n") + QUIT
    r.run(script, args=["-i", "i" * 200, "-f", "f" * 128]).ok()
    check("Settings file name too long:" in r.stderr, "no message on stderr")
    check(r.work_files() == [], "files left: %s" % r.work_files())


def monochrome_and_options_by_their_letter(r):
    r.run("waitfor File\nkey t\nwaitfor Hearing\nkey esc\n" + QUIT,
          args=["-m", "-rest", "-print", "-SIL"]).ok()
    r.run("waitfor File\nkey o\nwaitfor Tone Options...\nkey h\nwaitfor Level Reference = HL\n"
          "key esc\nkey esc\n" + QUIT, args=["-HL"]).ok()
    r.run("waitfor File\nkey o\nwaitfor Tone Options...\nkey h\nwaitfor Level Reference = SPL\n"
          "key esc\nkey esc\n" + QUIT, args=["-hl", "-HLX"]).ok()


# ---- menus and dialogs ---------------------------------------------------------------------

def menus_with_keys(r):
    script = "waitfor File\n"
    opens = [("f", "Printer Setup..."), ("i", "Probe cal.:"), ("o", "Tone Options..."),
             ("t", "Hearing")]
    for key, text in opens:
        script += "key %s\nwaitfor %s\nkey esc\n" % (key, text)
    # Every dialog of the Options menu and its sub-dialogs.
    subs = [
        ("s", "Display Units (mV or mPa) = mPa", [("s", "MP (V/Pa)  : 0.500")]),
        ("h", "Simuluate Listener = No", [("f", "Frequency Begin (Hz) : 500.000"),
                                         ("l", "Final Step Size (dB): 5.00"),
                                         ("s", "Skipped Sweeps : 1"),
                                         ("t", "Response Timeout (sec):  2.0"),
                                         ("r", "Maximum of Trials : 20"),
                                         ("h", "Procedure = ML")]),
        ("p", "Checkfit Sweeps : 10", [("a", "Number of Cavities to Test : 5"),
                                       ("t", "Compute for Checkfit : Yes")]),
        ("t", "Spectrum Level Range (dB) : 80", []),
    ]
    script += "key o\nwaitfor Tone Options...\n"
    for key, text, inner in subs:
        script += "key %s\nwaitfor %s\n" % (key, text)
        for k, t in inner:
            script += "key %s\nwaitfor %s\nkey esc\n" % (k, t)
        script += "key esc\n"
    script += "key esc\n"
    # Left and Right go from one pull-down to the next; Enter opens the selected entry.
    script += ("key f\nwaitfor Printer Setup...\nkey right\nwaitfor Probe cal.:\n"
               "key right\nwaitfor Tone Options...\nkey left\nwaitfor Probe cal.:\n"
               "key left\nwaitfor Printer Setup...\nkey left\nwaitfor Cavity\nkey esc\n"
               "key enter\nwaitfor Cavity\nkey esc\n")
    r.run(script + QUIT).ok()
    for _, text, inner in subs:
        check(r.drew(text), "%s not drawn" % text)
        for _, t in inner:
            check(r.drew(t), "%s not drawn" % t)


def menus_with_mouse(r):
    script = "waitfor File\n"
    expects = ["Printer Setup...", "Last Name :", "Tone Options...", "Hearing"]
    for i, text in enumerate(expects):
        script += "click %d %d\nwaitfor %s\nclick 900 700\n" % (bar_x(i), BAR_Y, text)
    # A row of a pull-down: the About row of the File menu (its sixth row).
    script += "click %d %d\nwaitfor About VESK\n" % (bar_x(0), BAR_Y)
    script += "click 20 %d\nwaitfor Audio library:\nclick 900 700\nclick 900 700\n" % (
        ROW_H + 1 + 5 * ROW_H + 9)
    # A dialog row: Options > Hearing Options..., then its Threshold row.
    script += "click %d %d\nwaitfor Tone Options...\n" % (bar_x(2), BAR_Y)
    script += "click %d %d\nwaitfor Simuluate Listener\n" % (bar_x(2) + 10, ROW_H + 1 + ROW_H + 9)
    hearing_top = ROW_H + 1 + 4 * ROW_H  # the Hearing dialog opens below the Options menu
    script += "click %d %d\nwaitfor Procedure = ML\n" % (bar_x(2) + 10, hearing_top + 1 + 5 * ROW_H + 9)
    script += "click 900 700\nclick 900 700\nclick 900 700\n"
    r.run(script + QUIT).ok()
    for text in expects:
        check(r.drew(text), "%s not shown" % text)
    check(r.drew("Audio library: ZAPH"), "About box without the library version")


def option_edits_seen_again(r):
    script = """waitfor File
key o
waitfor Tone Options...
key h
waitfor Threshold ...
key l
waitfor Start Level (dB) : 40.00
key s
key ctrl+k
text -10
key enter
waitfor Start Level (dB) : 1.00
key esc
key f
waitfor Points per Octave : 1
key o
key ctrl+k
text 0
key enter
key b
key ctrl+k
text 250
key enter
waitfor Frequency Begin (Hz) : 250.000
key esc
key r
waitfor Maximum of Trials : 20
key esc
key esc
key p
waitfor Size of Token : 2048
key s
key ctrl+k
text 4096
key enter
waitfor Size of Token : 4096
key esc
key esc
key o
key p
waitfor Size of Token : 4096
key esc
key h
waitfor Threshold ...
key l
waitfor Start Level (dB) : 1.00
key esc
key f
waitfor Frequency Begin (Hz) : 250.000
shot edited.png
key esc
key esc
key esc
""" + QUIT
    r.run(script).ok()
    check(r.drew("Points per Octave : 1"), "Points per Octave not kept at 1")


def info_dialog(r):
    script = """waitfor File
key i
waitfor Ear [R/L] = Right
key l
text Doe
key enter
key f
text Jane
key enter
key e
waitfor Ear [R/L] = Left
key d
text 1970-01-02
key enter
key c
text left ear only
key enter
key esc
waitfor Name:  Doe, Jane
key i
waitfor Ear [R/L] = Left
waitfor Date of Birth : 1970-01-02
shot info.png
key esc
""" + QUIT
    r.run(script).ok()
    check(r.drew("Ear: L, ID: , DOB: 1970-01-02"), "ear or date of birth not in the header")
    check(r.drew("Comments: left ear only"), "comment not in the header")


def test_rows_defer_their_tests(r):
    script = "waitfor File\n"
    # The Tone row opens the Tone screen; the Probe and Cavity rows the probe-fit check of
    # their first cavity (the first check of a run says that "probe.fnf" is missing).
    script += ("key t\nwaitfor Cavity\nkey t\nwaitfor Start Tone\nkey esc\nwaitfor File\n"
               "key t\nwaitfor Cavity\nkey p\nwaitfor Can't open Thevenin source file-name file\n"
               "key space\nwaitfor cavity # 1 / 5\nkey esc\nwaitfor File\n"
               "key t\nwaitfor Cavity\nkey c\nwaitfor cavity # 1 / 1\nkey esc\nwaitfor File\n"
               # The Hearing row: the hearing test's fit check; Esc there ends the test.
               "key t\nwaitfor Cavity\nkey h\nwaitfor Check Microphone Fit\nkey esc\n"
               "waitfor File\n")
    r.run(script + QUIT, env=FAST).ok()
    check(not r.drew("not in this build."), "a row is not in this build")
    check(r.count("Can't open Thevenin source file-name file") == 1, "the notice came again")


def hot_keys(r):
    r.write("work/vesk.ini", "[PRINTER]\nPort = pause.eps\nType = PostScript\n")
    script = """waitfor File
key f9
waitfor Program paused
key ctrl+w
key f1
waitfor File
key f1
waitfor Audio library:
key f9
waitfor File
key alt+p
key ctrl+a
waitfor File
""" + QUIT
    r.run(script).ok()
    check(r.drew("Press any key or mouse to continue"), "pause box without its second line")
    check(r.count("Audio library:") == 1, "F1 inside a box opened the About box")
    check(r.count("Program paused") == 1, "F9 inside the About box paused")
    check(r.read("work/pause.eps").startswith("%!PS-Adobe-2.0 EPSF-2.0"),
          "Ctrl+W in the pause box made no dump")
    check(r.drew("VESK version 2.39, 20-Aug-20"), "About box without the version")
    check(r.drew("Device: "), "About box without the device")


def screen_dump_to_port(r):
    r.write("work/vesk.ini", "[PRINTER]\nPort = bar.eps\nType = PostScript\nLabel = E2E Lab\n")
    r.run("waitfor File\nkey ctrl+w\nwaitfor File\nkey f\nwaitfor Printer Setup...\nkey p\n"
          "waitfor File\n" + QUIT).ok()
    eps = r.read("work/bar.eps")
    check(eps.startswith("%!PS-Adobe-2.0 EPSF-2.0"), "no EPS dump at the port")
    check("%%Title: VESK" in eps, "the dump's title is not VESK")
    check(r.drew("E2E Lab"), "the dump label was not drawn")
    check(r.count("E2E Lab") == 2, "two dumps, two labels")


def banner(r):
    r.run(None, args=["a.tth", "-v"]).ok()
    lines = r.stderr.splitlines()
    check(len(lines) == 4, "banner is not four lines: %r" % lines)
    check(lines[1] == "VESK version 2.39, 20-Aug-20", "no version line: %r" % lines)
    check(not r.drew("File"), "window content drawn before -v")
    check(r.work_files() == [], "-v left files: %s" % r.work_files())


# ---- batch lists ---------------------------------------------------------------------------

def batch_print(r):
    r.write("work/vesk.ini", "[PRINTER]\nPort = dump.eps\nLabel = DUMP\n")
    r.run("timeout 60\nwaitfor Finished\nshot finished.png\n" + QUIT,
          args=["a.tth", "*.tth", "-p"], env=FAST).ok()
    check(r.drew("Batching"), "no Batching status")
    check(r.count("DUMP") == 1, "one line, one dump: %d" % r.count("DUMP"))
    check(not r.drew("Not a valid HEARING file"), "a message box in a printed batch")
    check(r.work_files() == ["dump.eps", "vesk.ini"], "files left: %s" % r.work_files())
    blanks = [i for i, (x, _, t) in enumerate(r.trace) if x == 530 and t == "        "]
    finished = [i for i, (x, _, t) in enumerate(r.trace) if x == 530 and t == "Finished"]
    check(finished and blanks and blanks[-1] > finished[-1], "Finished not cleared")


def batch_list_file(r):
    r.write("work/vesk.ini", "[PRINTER]\nPort = dump.eps\nLabel = DUMP\n")
    lines = ["first.tth   ; the left ear", "", "; a comment line", "x" * 300,
             "bad\x00name.tth"] + ["f%03d.tth" % i for i in range(100)]
    r.write("work/list.txt", "\r\n".join(lines) + "\r\n")
    r.run("timeout 60\nwaitfor Finished\n" + QUIT, args=["-p", "-f", "list.txt"], env=FAST).ok()
    check(r.count("DUMP") == 103, "lines that name something: %d dumps" % r.count("DUMP"))
    check(r.work_files() == ["dump.eps", "list.txt", "vesk.ini"], "files: %s" % r.work_files())
    # -f as the last argument: no list, nothing shown.
    r.run("waitfor File\n" + QUIT, args=["-p", "-f"]).ok()
    check(not r.drew("Batching"), "a batch ran without a list")


def batch_without_print(r):
    r.write("work/list.txt", "missing.tth ; with a comment\n%s\nnever.tth\n" % ("n" * 200))
    script = """waitfor Not a valid HEARING file
shot not_valid.png
key x
key space
waitfor the name is too long
key x
key esc
waitfor b.tth
key x
key space
waitfor Finished
key t
waitfor Cavity
key esc
""" + QUIT
    r.run(script, args=["-f", "list.txt", "b.tth"]).ok()
    check(r.drew("missing.tth") and not r.drew("missing.tth ;"), "the comment was not cut")
    check(not r.drew("never.tth"), "Esc did not end the list")
    check(r.work_files() == ["list.txt"], "batch.fnf left behind: %s" % r.work_files())


def count_file_untouched(r):
    # The count file is written by the saves of the tests only; start-up neither reads nor
    # writes it.
    r.write("work/vesk.cnt", "    3     4     5")
    r.run("waitfor File\n" + QUIT).ok()
    check(r.read("work/vesk.cnt") == "    3     4     5", "count file changed")

# ---- HEARING and calibration files ---------------------------------------------------------

# A HEARING file as the hearing test writes it (two ears, the Std+Notch separator).
HEARING = """;HEARING
;VESK version 2.39, 20-Aug-20
;LastName:  Doe
;FirstName: Jane
;Ear: Right
;ID: A-17
;Dob:   1970-01-02
;Comment: first visit
;DATfmt=2
;Thev_source=26C03P00.THS
;Date: 03-Mar-26
;Level_Ref = SPL

;Calibrate=26C03H00.CAL
;Stimulus=~lsw
;Fz1__= 3456 Hz
;Notch= 4000 Hz

; Hearing Threshold Test (Y/N,ML)
;Freq    SPL   SIL   FPL   DBuV  TML   RET    sd    ET    nT  Level History (SPL) ...
;
  500.0  12.5  14.1  13.0  30.2  10.0  11.0  2.5  30.5    3  40y  35y  30n
;
 4000.0  20.0  21.0  19.0  33.0  18.0  15.0  3.0  22.0    2  40y  35y
;
;Test_Time = 75.2 (sec)
;Ear:  Left
;Notch= 4000 Hz

; Hearing Threshold Test (2AFC,MEER)
;Freq    SPL   SIL   FPL   DBuV  TML   RET    sd    ET    nT  Level History (SPL) ...
;
 2000.0   5.0   6.0   7.0  20.0   4.0    3.0  1.0  15.0    2  40c  35c
;
;Test_Time = 30.0 (sec)

;FileName: victim.tth
;Elapsed_Time = 312.8 (sec)
"""
VICTIM = ";HEARING\n;LastName:  Untouched\n"


def mat4(name, ptype, values, text=False, fmt=None):
    """One level-4 MAT record: n x 1 of element type P (0 double, 1 float, 3 int16)."""
    import struct
    code = {0: "d", 1: "f", 3: "h"}[ptype]
    data = values if isinstance(values, bytes) else struct.pack("<%d%s" % (len(values), code),
                                                                *values)
    size = {0: 8, 1: 4, 3: 2}[ptype]
    head = struct.pack("<5i", ptype * 10 + (1 if text else 0), len(data) // size, 1, 0,
                       len(name) + 1)
    return head + name.encode() + b"\0" + data


def hearing_cal(last_name, npts=64):
    """An ear calibration of the threshold program, written by hand per its format."""
    import struct
    info = (b"cal comment".ljust(82, b"\0") + last_name.encode().ljust(13, b"\0") +
            b"Jim".ljust(12, b"\0") + b"L" + b"ID9".ljust(12, b"\0") + b"1960".ljust(12, b"\0"))
    assert len(info) == 132
    return (mat4("HEAR_CAL", 3, [1]) + mat4("rate", 1, [32000.0]) + mat4("npts", 3, [npts]) +
            mat4("info", 1, info, text=True) + mat4("tok1", 1, [0.5] * npts) +
            mat4("car1", 1, [1000, 10, 1e-6, 25, 0.8, 1e-5, 4e6, 0.05]) +
            mat4("stm1", 3, [i - 32 for i in range(npts)]) +
            mat4("mesg", 1, b"03-Mar-26".ljust(48, b"\0"), text=True) + mat4("time", 3, [44]))


def open_dialog_keys():
    return "key f\nwaitfor Printer Setup...\nkey o\nwaitfor Browse...\n"


def hearing_file_opened_viewed_and_saved(r):
    r.write("work/26C03H00.TTH", HEARING)
    r.write("work/26C03H01.TTH", HEARING.replace("Doe", "Other"))
    r.write("work/victim.tth", VICTIM)
    r.write("work/26C03H00.CAL", hearing_cal("Doe"), binary=True)
    script = (open_dialog_keys() +
              # The picker, its preview, and its last and first names.
              "key o\nwaitfor 26C03H01.TTH\nwaitfor Last Name : Doe\nshot picker.png\n"
              "key ctrl+end\nwaitfor Last Name : Untouched\nkey up\nwaitfor Last Name : Other\n"
              "key ctrl+home\nwaitfor Last Name : Doe\n"
              "key enter\nwaitfor ite_1:\nshot viewer.png\n"
              # The patient record of the file goes to the Info dialog; edited there, File
              # Save writes it into the file that was opened.
              "key i\nwaitfor Last Name : Doe\nkey l\nkey ctrl+k\ntext Roe\nkey enter\nkey esc\n"
              "waitfor Name:  Roe, Jane\nkey f\nwaitfor Printer Setup...\nkey s\n"
              "waitfor File is saved in\nkey space\nwaitfor File\n") + QUIT
    r.run(script).ok()
    for text in ("Name:  Doe, Jane", "Ear: R, ID: A-17, DOB: 1970-01-02", "Comments: first visit",
                 "Filename: 26C03H00.TTH", "Test Date: 03-Mar-26", "Test Time: 312 sec",
                 "probe:  26C03P00.THS", "ite_1:  26C03H00.CAL  fnz= 4000  3456",
                 "Last Name : Doe", "Ear: R, ID: A-17", "Birthdate: 1970-01-02",
                 "Comment: first visit"):
        check(r.drew(text), "%r not shown" % text)
    saved = r.read("work/26C03H00.TTH")
    want = HEARING.replace(";LastName:  Doe\n;FirstName: Jane\n;Ear: Right\n;ID: A-17\n"
                           ";Dob:   1970-01-02\n;Comment: first visit\n", "")
    want = want.replace(";Thev_source=26C03P00.THS\n", "")
    want = want.replace(";HEARING\n", ";HEARING\n;LastName:  Roe\n;FirstName: Jane\n"
                        ";Ear: Right\n;ID: A-17\n;DoB: 1970-01-02\n;Comment: first visit\n"
                        ";Thev_source=26C03P00.THS\n", 1)
    check(saved == want, "saved file:\n%s\nwanted:\n%s" % (saved, want))
    check(r.read("work/victim.tth") == VICTIM, "the file named by ;FileName: was rewritten")
    check(r.work_files() == ["26C03H00.CAL", "26C03H00.TTH", "26C03H01.TTH", "victim.tth"],
          "files: %s" % r.work_files())


def picker_with_the_mouse(r):
    r.write("work/a.TTH", HEARING)
    r.write("work/b.TTH", HEARING.replace("Doe", "Mouse"))
    # The list lies right of the dialog (4 rows, 37 characters wide at the third bar entry)
    # from 3 rows down; a click highlights a name, a second click on it chooses it.
    x, row1 = bar_x(2) - 10 + 8 * 38 + 8 + 40, 3 * ROW_H + 1 + ROW_H + 9
    script = (open_dialog_keys() + "key o\nwaitfor b.TTH\n"
              "click %d %d\nwaitfor Last Name : Mouse\nclick %d %d\nwaitfor ite_1:\n"
              % (x, row1, x, row1)) + QUIT
    r.write("work/26C03H00.CAL", hearing_cal("Doe"), binary=True)
    r.run(script).ok()
    check(r.drew("Name:  Mouse, Jane"), "the clicked file was not viewed")


def bad_files_give_messages(r):
    r.write("work/bad.TTH", "HEARING\nnot a test\n")
    r.write("work/cut.TTH", HEARING[:30])
    kivo = mat4("KIVO_CAL", 3, [2]) + mat4("rate", 1, [48000.0]) + mat4("npts", 3, [1024])
    r.write("work/kivo.CAL", kivo, binary=True)
    r.write("work/damaged.CAL", hearing_cal("Doe")[:60], binary=True)
    r.write("work/long.CAL", hearing_cal("Doe", npts=9000), binary=True)
    script = (open_dialog_keys() +
              "key o\nwaitfor cut.TTH\nwaitfor Not a valid HEARING file\nkey enter\n"
              "waitfor ;HEARING signature missing\nkey space\nwaitfor File\n" +
              # The calibrations: the picker keeps its place between openings of one
              # pattern (damaged, kivo, long).
              open_dialog_keys() + "key t\nwaitfor CALIBRATION\nkey o\nwaitfor kivo.CAL\n"
              "key down\nkey enter\nwaitfor Not a valid VESK calibration file\n"
              "key space\nwaitfor File\n" +
              open_dialog_keys() + "key o\nwaitfor kivo.CAL\nkey up\nkey enter\n"
              "waitfor Not a valid CAL file\nkey space\nwaitfor File\n" +
              open_dialog_keys() + "key o\nwaitfor kivo.CAL\nkey down\nkey down\nkey enter\n"
              "waitfor Not a valid CAL file\nkey space\nwaitfor File\n"
              # Browse without a file chooser does nothing.
              + open_dialog_keys() + "key b\nwaitfor Browse...\nkey esc\nwaitfor File\n"
              # File Save before any file was viewed.
              "key f\nwaitfor Printer Setup...\nkey s\nwaitfor File\n") + QUIT
    r.run(script).ok()
    check(r.drew("damaged.CAL") and r.drew("long.CAL"), "picker without its names")
    check(r.count("Not a valid CAL file") >= 2, "the damaged and the long file were not refused")


def failing_save_loses_nothing(r):
    os.makedirs(os.path.join(r.work, "ro"))
    r.write("work/ro/26C03H00.TTH", HEARING)
    root_run = os.geteuid() == 0
    ro = os.path.join(r.work, "ro")
    if root_run:
        if subprocess.run(["chattr", "+i", ro], capture_output=True).returncode != 0:
            print("no immutable folders here: case skipped")
            return
    else:
        os.chmod(ro, 0o555)
    try:
        script = (open_dialog_keys() + "key n\nkey ctrl+k\ntext ro/*.TTH\nkey enter\n"
                  "key o\nwaitfor 26C03H00.TTH\nkey enter\nwaitfor Name:  Doe, Jane\n"
                  "key f\nwaitfor Printer Setup...\nkey s\nwaitfor Can't open file\n"
                  "key space\nwaitfor File\n") + QUIT
        r.run(script).ok()
    finally:
        if root_run:
            subprocess.run(["chattr", "-i", ro])
        else:
            os.chmod(ro, 0o755)
    check(r.read("work/ro/26C03H00.TTH") == HEARING, "the file changed")
    check(sorted(os.listdir(ro)) == ["26C03H00.TTH"], "left behind: %s" % os.listdir(ro))
    check(r.drew("ro/26C03H00.TTH"), "the message does not name the file")


def batch_shows_hearing_and_calibration_files(r):
    r.write("work/26C03H00.TTH", HEARING)
    r.write("work/x.cal", hearing_cal("Calibrated"), binary=True)
    r.write("work/26C03H00.CAL", hearing_cal("Doe"), binary=True)
    # Without "probe.fnf" the calibration's load takes the source the HEARING file named,
    # which is not there: both are said.
    script = ("waitfor Name:  Doe, Jane\nkey space\nwaitfor Ear Calibration\n"
              "waitfor Test Time: 44 sec\nwaitfor Can't open Thevenin source file-name file\n"
              "key space\nwaitfor Error reading Thevenin source file\nkey space\n"
              "waitfor Test Time: 44 sec\nkey space\nwaitfor Finished\n") + QUIT
    r.run(script, args=["26C03H00.TTH", "x.cal"]).ok()
    check(not r.drew("Not a valid HEARING file"), "a listed file was refused")


# ---- the Tone screen and the probe-fit check on the virtual probe ------------------------

# The probe in a closed cavity, quiet and without emissions, so that its truth is exact.
CAVITY = "load = cavity\ncavity.length = %g\nnoise.level = off\ndp.scale = 0\nte.scale = 0\nsf.scale = 0\n"
# The card's wave device (device 1 of the DSP text) paces itself on the program, so that a busy
# machine makes no overruns.
# A slow clock gives a busy machine time to keep the device's queue full.
RUN = {"PLAT_SPEED": "2", "PLAT_AUDIO_FAST": "1", "VPROBE_SETTINGS": None}
WAVE = "[SYSTEM]\nDSP_code = 1\n"
AD_CARD = 8388607 / 4.0  # counts per volt the program takes from the card's 4 V full scale
DA_CARD = 32767 / 4.0


def tool():
    path = os.environ.get("VESK_TOOL", "")
    check(os.path.exists(path), "VESK_TOOL does not name the truth tool: %r" % path)
    return path


def probe_run(r, length):
    settings = r.write("io/vprobe.txt", CAVITY % length)
    env = dict(RUN)
    env["VPROBE_SETTINGS"] = settings
    return settings, env


def truth(*args):
    p = subprocess.run([tool(), *[str(a) for a in args]], capture_output=True, text=True,
                       timeout=60)
    check(p.returncode == 0, "truth tool failed: %s" % p.stderr)
    out = {}
    for line in p.stdout.splitlines():
        tag, *vals = line.split()
        out.setdefault(tag, []).append([float(v) for v in vals])
    return out


def numbers(r, prefix, after=0, before=None):
    """The numbers after the prefix in the texts drawn with it between two trace indices."""
    found = [t for t in r.texts()[after:before] if t.startswith(prefix)]
    check(found, "%r never drawn" % prefix)
    return [float(re.match(r"\s*(-?[0-9.]+)", t[len(prefix):]).group(1)) for t in found]


def last_number(r, prefix, after=0, before=None):
    return numbers(r, prefix, after, before)[-1]


def tone_readouts(r, after=0, before=None):
    """The Tone screen's readouts between two trace indices: the median of each over the
    buffers shown (a buffer the machine was too busy to record whole does not count)."""
    def median(prefix, every=1, first=0):
        v = sorted(numbers(r, prefix, after, before)[first::every])
        return v[len(v) // 2]
    # Two lines begin with "        = ": the peak-to-peak and the RMS in the display unit.
    return {"fft": median("FFT lev = "), "rms": median("RMS lev = "), "in": median("RMS in  = "),
            "out": median("RMS out = "), "mpa": median("        = ", 2, 1)}


TONE_START = "waitfor File\nkey t\nwaitfor Cavity\nkey t\nwaitfor Start Tone\n"
# Ends a tone, then the screen and the program.
TONE_END = "key esc\nwaitfor Start Tone\nkey esc\nwaitfor File\n" + QUIT


def set_field(key, value):
    return "key %s\nkey ctrl+k\ntext %s\nkey enter\n" % (key, value)


def tone_level_matches_probe(r):
    # The level at the microphone the screen shows is the probe's truth: source 1 at 1 kHz
    # and source 2 at 4 kHz, with the nominal source sensitivity (no ear calibration).
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\n[TONE]\nduration = 0.25\n")
    settings, env = probe_run(r, 2.0)
    script = (TONE_START + "key s\nwaitfor RMS out\nwait 500\nshot tone_a.png\nkey esc\n"
              "waitfor Start Tone\n" + set_field("f", "4000") + "key c\n"
              "waitfor Channel = B\nkey s\nwaitfor RMS out\nwait 500\n" + TONE_END)
    r.run(script, env=env).ok()
    marks = [i for i, (x, _, t) in enumerate(r.trace) if t.startswith("Channel = B")]
    for name, (f, ch, after, before) in {"A": (1000, 0, 0, marks[0]),
                                         "B": (4000, 1, marks[0], None)}.items():
        want = truth("tone", settings, 2048, 32000, f, 65, DA_CARD, 5.0, ch)["SPL"][0][0]
        got = tone_readouts(r, after, before)
        check(abs(got["fft"] - want) <= 0.2, "source %s: FFT level %.1f, probe %.2f" % (name, got["fft"], want))
        check(abs(got["rms"] - want) <= 0.2, "source %s: RMS level %.1f, probe %.2f" % (name, got["rms"], want))


def tone_voltage_dialog_calibrates(r):
    # Sensitivities off the card's: after the true microphone and output voltages are typed
    # into the voltage dialog, the microphone reads the true pressure, the converters' counts
    # per volt are the card's, and a tone plays at the level asked for.
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\nAD_sensitivity = 1500000\n"
            "DA1_sensitivity = 10000\n[TONE]\nduration = 0.25\nlevel = 70\n")
    settings, env = probe_run(r, 2.0)
    t = truth("tone", settings, 2048, 32000, 1000, 70, 10000, 5.0, 0)
    mic, out = t["MIC_RMS"][0][0], t["OUT_RMS"][0][0]
    script = (TONE_START + "key s\nwaitfor RMS out\nwait 500\nkey v\nwaitfor MIC (V)\n"
              + set_field("m", "%.6f" % mic) + set_field("1", "%.6f" % out) +
              "key esc\nwait 300\nkey esc\nwaitfor Start Tone\n" + set_field("l", "80") +
              "key s\nwaitfor RMS out\nwait 500\nkey v\nwaitfor MIC (V)\nshot volts.png\n"
              "key esc\nwait 200\n" + TONE_END)
    r.run(script, env=env).ok()
    second = min(i for i, (x, _, txt) in enumerate(r.trace) if txt.startswith("Level (dB SPL) : 80"))
    dialog = min(i for i, (x, _, txt) in enumerate(r.trace) if i > second and txt.startswith("MIC (V)"))
    got = tone_readouts(r, second, dialog)
    check(abs(got["fft"] - 80) <= 0.2, "the calibrated tone reads %.1f dB, not 80" % got["fft"])
    ad = got["in"] / (got["mpa"] * 0.05 / 1000)
    check(abs(ad / AD_CARD - 1) < 0.005, "AD %.1f counts/V, the card's %.1f" % (ad, AD_CARD))
    rec1 = last_number(r, "REC1 (V) : ", second)
    da = got["out"] / rec1
    check(abs(da / DA_CARD - 1) < 0.005, "DA1 %.1f counts/V, the card's %.1f" % (da, DA_CARD))


def tone_level_cap(r):
    # A level above [HEARING] MaxLev is played at MaxLev, and the screen says so.
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\n[HEARING]\nMaxLev = 80\n"
            "[TONE]\nduration = 0.25\n")
    settings, env = probe_run(r, 2.0)
    script = (TONE_START + set_field("l", "120") + "key s\nwaitfor cut to 80.0 dB\n"
              "waitfor RMS out\nwait 500\nshot cut.png\n" + TONE_END)
    r.run(script, env=env).ok()
    check(r.drew("Level 120.0 dB cut to 80.0 dB"), "the cut is not said")
    want = truth("tone", settings, 2048, 32000, 1000, 80, DA_CARD, 5.0, 0)["SPL"][0][0]
    got = tone_readouts(r)
    check(abs(got["fft"] - want) <= 0.2, "played %.1f dB, the probe's truth at 80 dB is %.2f"
          % (got["fft"], want))


def tube_notch(length, diameter=0.8, temp=25.0):
    """The first minimum of the lossy closed tube's input impedance, found in numpy."""
    import numpy as np
    dt = temp - 26.85
    c = 34723 * (1 + 0.00166 * dt)
    rho = 0.0011769 * (1 - 0.00335 * dt)
    mu = 0.0001846 * (1 + 0.0025 * dt)
    f = np.arange(0.5 * c / (4 * length), 1.5 * c / (4 * length), 0.01)
    w = 2 * np.pi * f
    s = diameter / 2 * np.sqrt(rho * w / mu)
    k = w / c
    gamma = k * (1.045 / s + 1.08 / s ** 2 + 0.75 / s ** 3) + 1j * k * (1 + 1.045 / s)
    return float(f[np.argmin(np.abs(1 / np.tanh(length * gamma)))])


def fit_check_notch_in_cavity(r):
    # In closed cavities whose first anti-resonance lies in the searched band (and the next
    # one above it), the notch the check shows is that anti-resonance within a bin.
    for length in (1.8, 1.2):
        _, env = probe_run(r, length)
        r.write("work/vesk.ini", WAVE)
        r.write("work/probe.fnf", "none.THS\n")  # no live load impedance
        r.run("waitfor File\nkey t\nwaitfor Cavity\nkey c\nwaitfor fz1 =\nwait 1500\n"
              "shot fit.png\nkey esc\nwaitfor File\n" + QUIT, env=env).ok()
        shown = sorted(n for n in numbers(r, "fz1 = ") if n > 0)  # 0 before the first notch
        check(shown, "no notch shown")
        got = shown[len(shown) // 2]
        want = tube_notch(length)
        check(abs(got - want) <= 32000 / 2048, "%.1f cm: notch %.0f Hz, the tube's %.1f Hz"
              % (length, got, want))


def fit_check_readouts_match_the_recording(r):
    # The readouts are the statistics of what the microphone recorded: the probe's steady
    # state for the sweep played (one leading sweep skipped, so every summed sweep is steady).
    import numpy as np
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\n[PROBE]\nchk_skps = 1\n")
    settings, env = probe_run(r, 2.3)
    r.write("work/probe.fnf", "none.THS\n")  # no live load impedance
    r.run("waitfor File\nkey t\nwaitfor Cavity\nkey c\nwaitfor fz1 =\nwait 1500\n"
          "key esc\nwaitfor File\n" + QUIT, env=env).ok()
    v = np.array([x[1] for x in truth("sweep", settings, 2048, 32000, 10)["AD"]])
    mpa = v / 0.05 * 1000

    def shown(prefix, pattern):
        """Median over the buffers shown of each number the pattern takes from the lines."""
        rows = [[float(x) for x in re.match(pattern, t).groups()]
                for t in r.texts() if t.startswith(prefix)]
        check(rows, "%r never drawn" % prefix)
        return [float(np.median(col)) for col in zip(*rows)]

    number = r" *(-?[0-9.]+)"
    pk_mpa, pk_db = shown("pk  = ", "pk  =" + number + "mPa =" + number)
    rms_mpa, rms_db = shown("rms = ", "rms =" + number + "mPa =" + number)
    lo, hi, dc = shown("min/max/dc = ", "min/max/dc =" + number + "/" + number + "/" + number)
    p2p = mpa.max() - mpa.min()
    for got, w, what in ((pk_mpa, p2p, "pk mPa"), (rms_mpa, mpa.std(), "rms mPa")):
        check(abs(got - w) <= 0.003 * w + 0.01, "%s %.2f, recorded %.3f" % (what, got, w))
    for got, w, what in ((pk_db, p2p, "pk dB"), (rms_db, mpa.std(), "rms dB")):
        w = 20 * np.log10(w / 1000 / 2e-5)
        check(abs(got - w) <= 0.1, "%s %.1f, recorded %.2f" % (what, got, w))
    for got, w, what in ((lo, mpa.min(), "min"), (hi, mpa.max(), "max"), (dc, mpa.mean(), "dc")):
        check(abs(got - w) <= 0.003 * abs(mpa).max() + 0.05, "%s %.1f, recorded %.2f" % (what, got, w))


# ---- the probe and cavity tests and the calibration run on the virtual probe --------------

# The probe quiet and without emissions, in a closed cavity or in an ear.
QUIET = "noise.level = off\ndp.scale = 0\nte.scale = 0\nsf.scale = 0\n"
TUBE = "load = cavity\ncavity.length = %g\n"
EAR = "load = ear\n"
PROBE_INI = WAVE + "MP_sensitivity = 0.05\n[PROBE]\ncal_sets = 2\ncal_swps = 4\n"
LENGTHS = (2.0, 2.8, 3.7, 4.9, 6.3)  # cm, the cavities of a probe calibration


def put_probe(path, text):
    """Moves the probe: the card reads its settings file at each device open."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def run_watching(r, script, env, watches, timeout=900):
    """Runs the program as Run.run does while acting, in order, on each text of `watches`
    [(text, action)] when it first appears in the trace (after the one before it)."""
    import time
    e = dict(r.env)
    e.update(env)
    e["PLAT_SCRIPT"] = r.write("io/script.txt", script)
    e["PLAT_SCRIPT_TIMEOUT"] = "120"
    trace = os.path.join(r.io, "trace.txt")
    e["PLAT_TRACE"] = trace
    if os.path.exists(trace):
        os.remove(trace)
    pending = list(watches)
    seen, at = "", 0
    end = time.time() + timeout
    with open(os.path.join(r.io, "stderr.txt"), "wb") as err:
        p = subprocess.Popen([r.binary], cwd=r.work, env=e, stdout=subprocess.DEVNULL,
                             stderr=err)
        while p.poll() is None:
            if pending and os.path.exists(trace):
                with open(trace, encoding="ascii", errors="replace") as f:
                    f.seek(at)
                    seen += f.read()
                    at = f.tell()
                while pending and pending[0][0] in seen:
                    text, act = pending.pop(0)
                    seen = seen[seen.index(text) + len(text):]
                    act()
            if time.time() > end:
                p.kill()
                raise subprocess.TimeoutExpired(r.binary, timeout)
            time.sleep(0.01)
    r.rc = p.returncode
    r.stderr = r.read("io/stderr.txt")
    r.trace = []
    with open(trace, encoding="ascii", errors="replace") as f:
        for line in f:
            x, top, text = line.rstrip("\n").split(" ", 2)
            r.trace.append((int(x), int(top), text))
    check(not pending, "never drawn: %r" % [t for t, _ in pending])
    return r


def cavity_steps(k, n):
    """The fit check of cavity k of n (the probe is moved meanwhile), then its calibration."""
    return ("waitfor cavity # %d / %d\nwait 3000\nkey c\nwaitfor Accept the Check Fit\n"
            "key y\n" % (k, n))


def loadmat(path):
    import scipy.io
    return scipy.io.loadmat(path)


def source_truth(settings):
    t = truth("source", settings, 2048, 32000)
    f = [row[1] for row in t["S"]]
    ps = [complex(row[2], row[3]) for row in t["S"]]
    zs = [complex(row[4], row[5]) for row in t["S"]]
    return f, ps, zs


def load_truth(settings, minres=10.0):
    """The probe's load per bin, its real part raised to minres as the program's is."""
    z = [complex(max(row[2], minres), row[3]) for row in truth("load", settings, 2048, 32000)["Z"]]
    return [row[1] for row in truth("load", settings, 2048, 32000)["Z"]], z


def worst_error(f, got, want, lo=500, hi=10000):
    """The largest relative error and phase error (degrees) between lo and hi Hz."""
    import cmath
    rel = deg = 0.0
    for fk, g, w in zip(f, got, want):
        if lo <= fk <= hi:
            rel = max(rel, abs(g / w - 1))
            deg = max(deg, abs(cmath.phase(g / w)) * 180 / cmath.pi)
    return rel, deg


def probe_script(n):
    return ("waitfor File\nkey t\nwaitfor Cavity\nkey p\n"
            "waitfor Can't open Thevenin source file-name file\nkey space\n" +
            "".join(cavity_steps(k, n) for k in range(1, n + 1)) +
            "timeout 300\nwaitfor Save the file\nshot probe.png\nkey y\n"
            "waitfor for 'load impedance' calculations?\nkey y\nwaitfor File\n")


CAVITY_SCRIPT = ("key t\nwaitfor Cavity\nkey c\n" + cavity_steps(1, 1) +
                 "waitfor Save the file\nshot cavity.png\nkey y\nwaitfor File\n")


def probe_then_loads(r, noise="noise.level = off\n"):
    """A probe calibration in the five cavities, then Test > Cavity in a closed tube and in
    an ear with the source it gave. The probe's settings for each part."""
    settings = os.path.join(r.io, "vprobe.txt")
    quiet = QUIET.replace("noise.level = off\n", noise)
    parts = [TUBE % l + quiet for l in LENGTHS] + [TUBE % 3.7 + quiet, EAR + quiet]
    put_probe(settings, parts[0])
    env = dict(RUN)
    env["VPROBE_SETTINGS"] = settings
    watches = [("cavity # %d / 5" % (k + 1), lambda t=parts[k]: put_probe(settings, t))
               for k in range(5)]
    # The tube for the first cavity test; the ear once its recording is saved.
    watches += [("cavity # 1 / 1", lambda: put_probe(settings, parts[5])),
                ("Save the file", lambda: put_probe(settings, parts[6]))]
    script = probe_script(5) + CAVITY_SCRIPT + CAVITY_SCRIPT + QUIT
    run_watching(r, script, env, watches).ok()
    truths = []
    for i, text in enumerate(parts):
        path = os.path.join(r.io, "part%d.txt" % i)
        put_probe(path, text)
        truths.append(path)
    return truths


def probe_calibration_recovers_the_source(r):
    # Five closed cavities of unknown length give the probe's source: the lengths, Ps and
    # Zs are the probe's own; then the load of a closed tube and of an ear is the probe's.
    r.write("work/vesk.ini", PROBE_INI)
    check_source_and_loads(r, probe_then_loads(r), 2 * 2 * 4, (0.01, 0.01, 1.0, 0.02, 1.0))


def probe_calibration_in_noise(r):
    # The same with the probe's default noise, the default sets and sweeps, and an artifact
    # limit that lets noise through (a limit of 0 would refuse every pair).
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\n[PROBE]\nlimit = 20\n")
    check_source_and_loads(r, probe_then_loads(r, noise=""), 2 * 10 * 50,
                           (0.01, 0.01, 1.0, 0.02, 1.0))


def check_source_and_loads(r, truths, averages, limits):
    """The files of probe_then_loads against the probe's truth: cavity lengths (cm), the
    relative error and degrees of Zs and Ps, of Zl."""
    max_len, max_rel, max_deg, max_rel_load, max_deg_load = limits
    files = r.work_files()
    for name in ("26C03P00.CAL", "26C03P00.THS", "26C03P01.CAL", "26C03P01.THL",
                 "26C03P02.CAL", "26C03P02.THL", "probe.fnf", "thev.dat", "load.dat"):
        check(name in files, "%s not written: %s" % (name, files))
    check("out.cal" not in files and "26C03P00.THL" not in files, "files: %s" % files)
    check(r.read("work/probe.fnf") == "26C03P00.THS\n", "probe.fnf: %r" % r.read("work/probe.fnf"))
    check(r.read("work/vesk.cnt").split()[:1] == ["3"], "count file: %r" % r.read("work/vesk.cnt"))
    cal = loadmat(os.path.join(r.work, "26C03P00.CAL"))
    check(int(cal["PROBE_CAL"][0][0]) == 5 and all("tok%d" % k in cal for k in range(1, 6)),
          "the calibration holds five cavities")
    check(float(cal["car1"][0][0]) == averages, "car1[0] %s" % cal["car1"][0][0])
    ths = loadmat(os.path.join(r.work, "26C03P00.THS"))
    n = int(ths["SRC_THV"][0][0])
    check(n == 1024 and ths["zs"].shape == (n + 1, 1), "THS of %d bins" % n)
    lengths = ths["lc"].ravel()
    off = max(abs(got - want) for got, want in zip(lengths, LENGTHS))
    print("lengths %s: %.4f cm at most" % (lengths, off))
    check(len(lengths) == 5 and off <= max_len, "cavity lengths %s, the probe's %s"
          % (lengths, LENGTHS))
    f, ps, zs = source_truth(truths[0])
    rel_z, deg_z = worst_error(f, ths["zs"].ravel()[1:n], zs)
    rel_p, deg_p = worst_error(f, ths["ps"].ravel()[1:n], ps)
    print("Zs: %.4f %% %.3f deg; Ps: %.4f %% %.3f deg" % (100 * rel_z, deg_z, 100 * rel_p, deg_p))
    check(rel_z < max_rel and deg_z < max_deg, "Zs off by %.3f %%, %.2f degrees"
          % (100 * rel_z, deg_z))
    check(rel_p < max_rel and deg_p < max_deg, "Ps off by %.3f %%, %.2f degrees"
          % (100 * rel_p, deg_p))
    for name, part in (("26C03P01.THL", 5), ("26C03P02.THL", 6)):
        thl = loadmat(os.path.join(r.work, name))
        check(int(thl["LD_THV"][0][0]) == n, "%s of %s bins" % (name, thl["LD_THV"]))
        tsf = "".join(str(c) for c in thl["tsf"].ravel())
        check(tsf == "26C03P00.THS", "%s names %r" % (name, tsf))
        fl, zl = load_truth(truths[part])
        rel, deg = worst_error(fl, thl["zl"].ravel()[1:n], zl)
        print("%s: Zl %.4f %% %.3f deg" % (name, 100 * rel, deg))
        check(rel < max_rel_load and deg < max_deg_load, "%s: Zl off by %.3f %%, %.2f degrees"
              % (name, 100 * rel, deg))


def pp_level_truth(settings):
    """The peak-to-peak level (dB ppSPL) of the probe's steady response to the calibration
    sweep at the default attenuation."""
    v = [row[1] for row in truth("sweep", settings, 2048, 32000, 10)["AD"]]
    import math
    return 20 * math.log10((max(v) - min(v)) / 0.05 / 2e-5)


def calibration_run_in_a_cavity(r):
    # Test > Cavity: a calibration refused ("No") is made again after the fit check; the
    # accepted one reads the probe's level, and the pairs that held an artifact burst are
    # rejected: the file holds the probe's clean response.
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\n[PROBE]\ncal_sets = 3\n"
            "cal_swps = 4\nlimit = 20\n")
    settings = r.write("io/vprobe.txt", TUBE % 2.3 + QUIET +
                       "artifact.rate = 2\nartifact.peak = 500\nseed = 3\n")
    env = dict(RUN)
    env["VPROBE_SETTINGS"] = settings
    script = ("waitfor File\nkey t\nwaitfor Cavity\nkey c\n"
              "waitfor Can't open Thevenin source file-name file\nkey space\n"
              "waitfor cavity # 1 / 1\nkey c\ntimeout 120\nwaitfor Accept the Check Fit\nkey n\n"
              "waitfor cavity # 1 / 1\nkey c\nwaitfor Accept the Check Fit\nshot accept.png\n"
              "key y\nwaitfor Save the file\nkey y\nwaitfor File\n") + QUIT
    r.run(script, env=env).ok()
    check(r.work_files() == ["26C03P00.CAL", "vesk.cnt", "vesk.ini"], "files %s" % r.work_files())
    want = pp_level_truth(r.write("io/clean.txt", TUBE % 2.3 + QUIET))
    got = numbers(r, "Measured Value: ")
    check(len(got) >= 2 and all(abs(g - want) <= 0.5 for g in got),
          "measured %s dB ppSPL, the probe's %.2f" % (got, want))
    counters = [tuple(int(x) for x in re.match(r"(\d+) / (\d+)", t).groups())
                for t in r.texts() if re.match(r"\d+ / \d+", t)]
    check(any(b > a for a, b in counters), "no pair was rejected: %s" % counters[-3:])
    import numpy as np
    cal = loadmat(os.path.join(r.work, "26C03P00.CAL"))
    n = float(cal["car1"][0][0])
    check(n == 24 and int(cal["PROBE_CAL"][0][0]) == 1, "car1[0] %s" % n)
    v = np.array([row[1] for row in truth("sweep", os.path.join(r.io, "clean.txt"), 2048, 32000,
                                          10)["AD"]])
    got_f = np.abs(np.fft.rfft(cal["tok1"].ravel() / n / AD_CARD))
    want_f = np.abs(np.fft.rfft(v))
    worst = np.max(np.abs(got_f - want_f)) / np.max(want_f)
    check(worst < 1e-3, "the sums differ from the clean response by %.2g" % worst)


def calibration_stopped_early(r):
    # A click on the "Remaining" line ends the run with the pairs accepted so far.
    r.write("work/vesk.ini", WAVE + "MP_sensitivity = 0.05\n[PROBE]\ncal_sets = 8\n"
            "cal_swps = 20\n")
    settings = r.write("io/vprobe.txt", TUBE % 2.3 + QUIET)
    env = dict(RUN)
    env["VPROBE_SETTINGS"] = settings
    # On the clock, so that the click comes while the third pair is recorded.
    del env["PLAT_AUDIO_FAST"]
    env["PLAT_SPEED"] = "1"
    first = ("waitfor File\nkey t\nwaitfor Cavity\nkey c\n"
             "waitfor Can't open Thevenin source file-name file\nkey space\n"
             "waitfor cavity # 1 / 1\nkey c\ntimeout 120\nwaitfor Remaining =\n")
    r.run(first + "key esc\nwaitfor Calibration has been aborted\nkey space\n"
          "waitfor cavity # 1 / 1\nkey esc\nwaitfor File\n" + QUIT, env=env).ok()
    x, top = next((x, top) for x, top, t in r.trace if t.startswith("Remaining ="))
    check("out.cal" not in r.work_files(), "an aborted run wrote %s" % r.work_files())
    r.run(first + "waitfor 4 / 4\nclick %d %d\nwaitfor Accept the Check Fit\nkey y\n"
          "waitfor Save the file\nkey y\nwaitfor File\n" % (x + 20, top + 3) + QUIT,
          env=env).ok()
    n = float(loadmat(os.path.join(r.work, "26C03P00.CAL"))["car1"][0][0])
    check(n in (2 * 2 * 20, 2 * 3 * 20), "averaged %s sweeps, not two or three pairs" % n)


def bad_source_files_give_messages(r):
    # A source named in probe.fnf that is damaged, another program's or longer than the
    # program holds: the calibration says so, is kept without a load file, and the program
    # goes on.
    import struct
    good = (mat4("SRC_THV", 3, [4]) + mat4("rate", 0, [32000.0]) + mat4("df", 0, [4000.0]))
    damaged = good + struct.pack("<5i", 0, 5, 1, 1, 3) + b"zs\0" + b"\0" * 17
    foreign = mat4("KIVO_THS", 3, [1024]) + good[24:]
    oversized = mat4("SRC_THV", 3, [5000]) + good[24:]
    r.write("work/vesk.ini", PROBE_INI)
    settings = r.write("io/vprobe.txt", TUBE % 2.3 + QUIET)
    env = dict(RUN)
    env["VPROBE_SETTINGS"] = settings
    for i, data in enumerate((damaged, foreign, oversized)):
        r.write("work/src%d.THS" % i, data, binary=True)
        r.write("work/probe.fnf", "src%d.THS\n" % i)
        script = ("waitfor File\nkey t\nwaitfor Cavity\nkey c\nwaitfor cavity # 1 / 1\nkey c\n"
                  "timeout 120\nwaitfor Error reading Thevenin source file\nkey space\n"
                  "waitfor Accept the Check Fit\nkey y\nwaitfor Save the file\nkey y\n"
                  "waitfor File\n") + QUIT
        r.run(script, env=env).ok()
        check(r.drew("src%d.THS" % i), "the message does not name the file")
        name = "26C03P%02d" % i
        check(name + ".CAL" in r.work_files() and name + ".THL" not in r.work_files(),
              "files: %s" % r.work_files())


def probe_calibration_not_saved(r):
    # Two cavities (the exact solution) and No to "Save the file": neither a source file
    # nor a dated calibration is written; the recording stays in out.cal.
    r.write("work/vesk.ini", PROBE_INI + "Ncav = 2\n")
    settings = os.path.join(r.io, "vprobe.txt")
    parts = [TUBE % l + QUIET for l in (2.4, 4.4)]
    put_probe(settings, parts[0])
    env = dict(RUN)
    env["VPROBE_SETTINGS"] = settings
    script = ("waitfor File\nkey t\nwaitfor Cavity\nkey p\n"
              "waitfor Can't open Thevenin source file-name file\nkey space\n" +
              cavity_steps(1, 2) + cavity_steps(2, 2) +
              "waitfor Save the file\nkey n\nwaitfor File\n") + QUIT
    run_watching(r, script, env, [("cavity # 2 / 2", lambda: put_probe(settings, parts[1]))]).ok()
    check(r.drew("#2: fz/p="), "no lengths shown")
    check(not r.drew("Iterating"), "two cavities were iterated")
    check(r.work_files() == ["out.cal", "vesk.ini"], "files: %s" % r.work_files())
    check(sorted(k for k in loadmat(os.path.join(r.work, "out.cal")) if k.startswith("tok"))
          == ["tok1", "tok2"], "out.cal without its two cavities")

# ---- the hearing test and the audiogram ------------------------------------------------------

# The reference thresholds (dB SPL) the simulated listener hears at, and the HL scale's zero.
RET_TABLE = [(125, 28.0), (250, 17.5), (500, 9.5), (750, 6.0), (1000, 5.5), (1500, 9.5),
             (2000, 11.5), (3000, 13.0), (4000, 15.0)]


def ret(f):
    if f < 125:
        return 28.0
    if f >= 4000:
        return 15.0
    for (f0, r0), (f1, r1) in zip(RET_TABLE, RET_TABLE[1:]):
        if f0 <= f < f1:
            return r0 + (r1 - r0) * (f - f0) / (f1 - f0)
    return 15.0


def hearing_lines(text):
    """The data lines of a HEARING file: (frequency, SPL, SIL, FPL, RET, trials, levels)."""
    out = []
    for line in text.splitlines():
        if not line.strip() or line.startswith(";"):
            continue
        v = line.split()
        n = int(v[9])
        out.append({"f": float(v[0]), "spl": float(v[1]), "sil": float(v[2]),
                    "fpl": float(v[3]), "ret": float(v[6]), "n": n,
                    "levels": [float(e[:-1]) for e in v[10:]], "marks": "".join(e[-1] for e in v[10:])})
    return out


def header_value(text, key):
    for line in text.splitlines():
        if line.startswith(";" + key):
            return line.split("=", 1)[1].strip() if "=" in line else line.split(":", 1)[1].strip()
    return None


def monte_carlo(procedure, task):
    """The spread of the procedure's thresholds against the simulated listener, from the
    Monte Carlo tool: bias, sd and worst error (dB)."""
    path = os.environ.get("VESK_MC", "")
    check(os.path.exists(path), "VESK_MC does not name the Monte Carlo tool: %r" % path)
    p = subprocess.run([path, "2000", "4242"], capture_output=True, text=True, timeout=250)
    check(p.returncode == 0, "Monte Carlo tool failed: %s" % p.stderr)
    for line in p.stdout.splitlines():
        v = line.split()
        if len(v) >= 5 and v[0] == procedure and v[1] == task:
            return {"bias": float(v[2]), "sd": float(v[3]), "worst": float(v[4])}
    check(False, "no Monte Carlo row for %s %s" % (procedure, task))


def read_png(path):
    """The pixels of a PNG the program wrote (8-bit RGB or RGBA) as rows of (r, g, b)."""
    import struct
    import zlib
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG: %s" % path)
    pos, idat, w, h, ch = 8, b"", 0, 0, 3
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour in (2, 6), "PNG kind %d/%d" % (depth, colour))
            ch = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * ch
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(h):
        f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - ch] if x >= ch else 0
            b = prev[x]
            c = prev[x - ch] if x >= ch else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * ch:x * ch + 3]) for x in range(w)])
        prev = line
    return rows


CGA = {0: (0, 0, 0), 9: (85, 85, 255), 12: (255, 85, 85)}
# The window on the 1280 x 1024 headless desktop is 1024 x 768; rows 19 and lines 16 pixels.
WIN_W, WIN_H, LINE_H = 1024, 768, 16
RESPONSE_TOP = 2 * ROW_H + 1 + 1 + 7 * LINE_H + 1
# The audiogram's box: the plot panel down to the foot of the screen, less a line for the
# frequency labels and 30 pixels for the level labels.
AUD_BOX = (30, RESPONSE_TOP, 2 * WIN_W // 3 - 1, WIN_H - 1 - LINE_H)


def audiogram_pixel(f, value, scale):
    """Where a threshold of the value on the scale lies: a log axis from 250 Hz to 16 kHz,
    -10 ... 90 dB upward (HL downward)."""
    import math
    left, top, right, bottom = AUD_BOX
    v = min(max(value, -10.0), 90.0)
    x = left + math.log(f / 250) / math.log(64) * (right - left)
    fy = (v + 10) / 100
    y = top + fy * (bottom - top) if scale == "HL" else bottom - fy * (bottom - top)
    return int(round(x)), int(round(y))


MARKERS = {"L": ([(0, 0), (1, -1), (1, 1), (-1, 1), (-1, -1)], 9),
           "R": ([(0, 0), (0, -1), (1, 0), (0, 1), (-1, 0)], 12),
           "?": ([(0, 0), (0, -1), (1, 1), (0, 1), (-1, 1)], 0)}


def check_markers(rows, points, scale, what):
    """Each point (f, value, ear) has its ear's marker at its place (within a pixel)."""
    for f, value, ear in points:
        x, y = audiogram_pixel(f, value, scale)
        offsets, colour = MARKERS[ear]
        found = any(all(rows[y + dy + oy][x + dx + ox] == CGA[colour] for ox, oy in offsets)
                    for dx in (-1, 0, 1) for dy in (-1, 0, 1))
        check(found, "%s: no %s marker for %.0f Hz, %.1f dB %s at (%d, %d)" %
              (what, ear, f, value, scale, x, y))


SIMULATED = "[HEARING]\nSimulate = Y\n"
HEARING_START = "waitfor File\nkey t\nwaitfor Hearing\nkey h\nwaitfor probe.fnf\nkey space\n"
# Start Test, then Done and Yes to end the test; the audiogram then shows.
HEARING_RUN = ("waitfor Start Test\nkey s\nwaitfor Start Test\nkey d\n"
               "waitfor Terminate hearing test\nkey y\nwaitfor 16K\n")


def check_thresholds(lines, mc, what, scale="SPL"):
    """Every threshold against the listener's (RET in SPL, 0 dB in HL) within the Monte
    Carlo spread of the procedure; with many, their mean and spread too."""
    import math
    errors = []
    for d in lines:
        check(math.isfinite(d["f"]) and d["f"] > 0, "%s: frequency %r" % (what, d["f"]))
        truth = 0.0 if scale == "HL" else ret(d["f"])
        got = d["spl"] - d["ret"] if scale == "HL" else d["spl"]
        check(abs(d["ret"] - ret(d["f"])) <= 0.051, "%s: RET %.1f at %.0f Hz" % (what, d["ret"], d["f"]))
        errors.append(got - truth)
    for d, e in zip(lines, errors):
        check(abs(e) <= mc["worst"] + 0.1, "%s: %.0f Hz off by %.1f dB, the Monte Carlo worst is %.1f"
              % (what, d["f"], e, mc["worst"]))
    n = len(errors)
    mean = sum(errors) / n
    check(abs(mean - mc["bias"]) <= 4 * mc["sd"] / math.sqrt(n) + 0.1,
          "%s: mean error %.2f dB over %d, the Monte Carlo bias %.2f (sd %.2f)" % (what, mean, n, mc["bias"], mc["sd"]))
    if n >= 30:
        rms = math.sqrt(sum((e - mean) ** 2 for e in errors) / n)
        check(rms <= 1.4 * mc["sd"], "%s: spread %.2f dB, the Monte Carlo sd %.2f" % (what, rms, mc["sd"]))
    return errors


def hearing_simulated_audiogram(r):
    # The standard set in the HL scale: the file states HL, every threshold (SPL - RET) lies
    # at the listener's 0 dB HL within the procedure's spread, and the audiogram shows each
    # in its place.
    r.write("work/vesk.ini", SIMULATED + "Freq_set = Standard\n")
    r.run(HEARING_START + HEARING_RUN + "shot audiogram.png\n" + QUIT, args=["-HL"]).ok()
    text = r.read("work/out.tth")
    check(header_value(text, "Level_Ref") == "HL", "the file does not state HL")
    check(header_value(text, "LastName") == "Listener", "not the simulated listener's record")
    lines = hearing_lines(text)
    check(sorted(d["f"] for d in lines) == [500, 1000, 2000, 4000, 8000],
          "frequencies %s" % [d["f"] for d in lines])
    for d in lines:
        check(d["n"] == len(d["levels"]) and 1 <= d["n"] <= 20, "trials %r" % d)
        check(set(d["marks"]) <= set("yn"), "marks %r" % d["marks"])
        check(all(-60 <= l <= 90 for l in d["levels"]), "levels outside the limits: %r" % d["levels"])
    check_thresholds(lines, monte_carlo("ML", "Y/N"), "standard set", "HL")
    # Not saved (a simulated test): the file stays out.tth, and no serial moved.
    check(r.work_files() == ["out.tth", "vesk.ini"], "files: %s" % r.work_files())
    rows = read_png(os.path.join(r.io, "audiogram.png"))
    check_markers(rows, [(d["f"], d["spl"] - d["ret"], "?") for d in lines], "HL", "audiogram")
    check(r.drew("HL"), "the scale is not named")


def hearing_simulated_statistics(r):
    # Sixty-one frequencies, a fifteenth of an octave apart: each threshold, their mean and
    # their spread agree with the Monte Carlo figures of the procedure, in both tasks.
    for task, ini in (("Y/N", ""), ("2AFC", "Task = 2AFC\n")):
        r.write("work/vesk.ini", SIMULATED + "Freq_set = Optional\nFreq_start = 500\n"
                "Freq_stop = 8000\nPer_octave = 15\n" + ini)
        r.run(HEARING_START + HEARING_RUN + QUIT).ok()
        lines = hearing_lines(r.read("work/out.tth"))
        check(len(lines) == 61, "%s: %d frequencies" % (task, len(lines)))
        marks = set("yn") if task == "Y/N" else set("cw")
        check(all(set(d["marks"]) <= marks for d in lines), "%s: answer marks" % task)
        check_thresholds(lines, monte_carlo("ML", task), task)
        os.remove(os.path.join(r.work, "out.tth"))


# A HEARING file of both ears with thresholds that span the scales.
VIEWED = """;HEARING
;VESK version 2.39, 20-Aug-20
;LastName:  Doe
;FirstName: Jane
;Ear: Right
;DATfmt=2
;Level_Ref = SPL
;Notch= 4000 Hz

; Hearing Threshold Test (Y/N,ML)
;Freq    SPL   SIL   FPL   DBuV  TML   RET    sd    ET    nT  Level History (SPL) ...
;
  250.0  35.0  40.0  30.0   0.0  35.0  17.5  2.0   5.0    1  35y
 1000.0  20.5  12.0  25.0   0.0  20.5   5.5  2.0   5.0    1  20y
 3000.0  95.0  60.0  70.0   0.0  95.0  13.0  2.0   5.0    1  95y
;
;Ear:  Left
 6000.0  -5.0   2.0  -3.0   0.0  -5.0  15.0  2.0   5.0    1  -5n
 16000.0 55.0  50.0  45.0   0.0  55.0  15.0  2.0   5.0    1  55y
;
;Test_Time = 30.0 (sec)
"""


def hearing_viewer_scales(r):
    # The viewer's audiogram of a file in each scale, checked on the screenshot: every point
    # in its place with its ear's marker (values beyond -10 ... 90 dB at the edge).
    r.write("work/26C03H00.TTH", VIEWED)
    pts = [(250, 35, 40, 30, "R"), (1000, 20.5, 12, 25, "R"), (3000, 95, 60, 70, "R"),
           (6000, -5, 2, -3, "L"), (16000, 55, 50, 45, "L")]
    for scale, args in (("SPL", []), ("HL", ["-HL"]), ("SIL", ["-SIL"])):
        r.run("waitfor Name:  Doe, Jane\nshot view.png\nkey space\nwaitfor Finished\n" + QUIT,
              args=args + ["26C03H00.TTH"]).ok()
        rows = read_png(os.path.join(r.io, "view.png"))
        value = {"SPL": lambda p: p[1], "HL": lambda p: p[1] - ret(p[0]), "SIL": lambda p: p[2]}[scale]
        check_markers(rows, [(p[0], value(p), p[4]) for p in pts], scale, "viewer")
    # FPL from the Hearing options (the Level Reference row turns SPL, HL, SIL, FPL).
    script = ("waitfor File\nkey o\nwaitfor Tone Options...\nkey h\nwaitfor Simuluate Listener\n"
              "key v\nkey v\nkey v\nwaitfor Level Reference = FPL\nkey esc\nkey esc\n"
              + open_dialog_keys() + "key o\nwaitfor 26C03H00.TTH\nkey enter\nwaitfor Name:  Doe, Jane\n"
              "shot fpl.png\n" + QUIT)
    r.run(script).ok()
    rows = read_png(os.path.join(r.io, "fpl.png"))
    check_markers(rows, [(p[0], p[3], p[4]) for p in pts], "FPL", "viewer")
    check(r.drew("FPL"), "the scale is not named")


def hearing_bad_input(r):
    # A data file that cannot be written ends the test with a message; a damaged HEARING
    # file (numbers that are none, lines too short, no ear) is drawn as far as it goes; the
    # program goes on after each.
    os.makedirs(os.path.join(r.work, "out.tth"))
    r.write("work/vesk.ini", SIMULATED)
    r.write("work/bad.TTH", ";HEARING\n;DATfmt=2\n 1000\n nan nan nan nan nan nan nan nan\n"
            " 1e308 1e308 1e308 1e308 0 0 0 0 0 0\n 2000.0 30.0 30.0 30.0 0 30 11.5 2 1 1 30y\n"
            + "x" * 3000 + "\n")
    script = ("waitfor File\nkey t\nwaitfor Hearing\nkey h\n"
              "waitfor Cannot open file for writing\nkey space\nwaitfor File\n"
              + open_dialog_keys() + "key o\nwaitfor bad.TTH\nkey enter\nwaitfor 16K\n"
              "shot bad.png\nkey f\nwaitfor Printer Setup...\nkey esc\n" + QUIT)
    r.run(script).ok()
    check(r.drew("HEARING test aborted!"), "the failed open is not said")
    rows = read_png(os.path.join(r.io, "bad.png"))
    check_markers(rows, [(2000, 30, "?")], "SPL", "damaged file")


# The hearing test with a person on the probe in a cavity: short tones and pauses, two
# pairs of calibration buffers of four sweeps, the clinical rule from 70 dB in 5 dB steps
# (tones of some hundred counts: a tone of a few counts is not the sinusoid it stands for).
PROBE_TEST = (WAVE + "MP_sensitivity = 0.05\n[HEARING]\nFreq_set = Standard\nAlgo = ANSI\n"
              "Level_start = 70\n"
              "Tone_duration = 0.25\nMin_gap = 0.05\nMax_gap = 0.1\nResponse_time = 30\n"
              "[PROBE]\ncal_sets = 2\ncal_swps = 4\n")
# Yes, no, no, yes ends a frequency under the clinical rule: 70, 60, 65 and 70 dB.
ANSWERS = "ynny"


def probe_hearing_script(save_keys):
    script = (HEARING_START + "waitfor fz1 =\nwait 500\nkey c\ntimeout 120\n"
              "waitfor Accept the Check Fit and Calibration?\nkey y\nwaitfor Start Test\nkey s\n")
    for _ in range(5):
        for a in ANSWERS:
            script += "waitfor Did you hear the tone (Y/N)?\nkey %s\n" % a
    return (script + "waitfor Start Test\nkey d\nwaitfor Terminate hearing test\nkey y\n"
            "waitfor Save the file\n" + save_keys)


def hearing_on_the_probe(r):
    # Fit check, ear calibration, a run over the standard set answered by the script, the
    # save and the audiogram. The tones the calibration made reach the probe at the level
    # asked for: the level each data line's DBuV gives at the probe's truth is its
    # threshold within 0.5 dB, and the microphone read each tone at the level presented.
    import time
    settings, env = probe_run(r, 2.0)
    r.write("work/vesk.ini", PROBE_TEST)
    t0 = time.monotonic()
    r.run(probe_hearing_script("key y\nwaitfor 16K\nshot probe_audiogram.png\n") + QUIT,
          env=env, timeout=300).ok()
    seconds = time.monotonic() - t0
    files = r.work_files()
    check("26C03H00.TTH" in files and "26C03H00.CAL" in files and "out.tth" not in files,
          "files: %s" % files)
    check(r.read("work/vesk.cnt").split() == ["0", "1", "1"], "count file %r" % r.read("work/vesk.cnt"))
    text = r.read("work/26C03H00.TTH")
    check(header_value(text, "Calibrate") == "26C03H00.CAL", "calibration line")
    lines = hearing_lines(text)
    check(sorted(d["f"] for d in lines) == [500, 1000, 2000, 4000, 8000], "frequencies")
    ad = 8388607 / 4.0
    for d in lines:
        check(d["levels"] == [70, 60, 65, 70] and d["marks"] == ANSWERS, "trials %r" % d)
        check(d["spl"] == 70, "the clinical rule's threshold is the last level: %r" % d)
        dbuv = float([l for l in text.splitlines() if l.strip().startswith("%.1f" % d["f"])][0].split()[4])
        amp = 10 ** (dbuv / 20) * ad * 2 ** 0.5 / 1e6  # the peak counts played at the threshold
        da = amp / (10 ** (d["spl"] / 20) * 2e-5 * 2 ** 0.5)
        want = truth("tone", settings, 2048, 32000, d["f"], d["spl"], da, 1.0, 0)["SPL"][0][0]
        check(abs(want - d["spl"]) <= 0.5, "%.0f Hz: a %.1f dB tone reaches the probe at %.2f dB"
              % (d["f"], d["spl"], want))
    # Each tone as the microphone read it, against the level the line before it presented.
    read, level = [], None
    for t in r.texts():
        m = re.match(r"\s*Frequency=(\d+) Hz, Level=(-?\d+) dB", t)
        if m:
            level = float(m.group(2))
        elif t.strip().startswith("FFT Level = "):
            read.append((level, float(t.split("=")[1].split()[0])))
    check(len(read) == 20, "%d tones read" % len(read))
    for presented, got in read:
        check(abs(got - presented) <= 0.5, "the microphone read %.1f dB for %.0f dB" % (got, presented))
    fft = read
    rows = read_png(os.path.join(r.io, "probe_audiogram.png"))
    check_markers(rows, [(d["f"], d["spl"], "?") for d in lines], "SPL", "audiogram")
    print("hearing test on the probe: %.1f s for %d tones" % (seconds, len(fft)))


def hearing_save_that_fails(r):
    # The dated name is taken while the test asks whether to save: the rename fails, says
    # so, and the test stays whole in "out.tth", whose audiogram is shown.
    import time
    settings, env = probe_run(r, 2.0)
    r.write("work/vesk.ini", PROBE_TEST)
    e = dict(r.env)
    e.update(env)
    e["PLAT_SCRIPT"] = r.write("io/script.txt", probe_hearing_script(
        "wait 3000\nkey y\nwaitfor Can't rename file!\nkey space\nwaitfor 16K\n") + QUIT)
    trace = os.path.join(r.io, "trace.txt")
    e["PLAT_TRACE"] = trace
    p = subprocess.Popen([r.binary], cwd=r.work, env=e, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline and p.poll() is None:
        if os.path.exists(trace) and "Save the file" in open(trace, errors="replace").read():
            r.write("work/26C03H00.TTH", "someone else's\n")
            break
        time.sleep(0.05)
    _, err = p.communicate(timeout=240)
    check(p.returncode == 0, "exit status %s\n%s" % (p.returncode, err.decode(errors="replace")))
    check(r.read("work/26C03H00.TTH") == "someone else's\n", "the other file was touched")
    lines = hearing_lines(r.read("work/out.tth"))
    check(len(lines) == 5, "out.tth holds %d lines" % len(lines))


CASES = {f.__name__: f for f in (
    startup_without_settings, startup_with_settings, settings_from_program_folder,
    settings_from_path, bad_settings_file, settings_file_that_is_a_pipe,
    file_new_reads_the_i_name, overlong_option_values, monochrome_and_options_by_their_letter,
    menus_with_keys, menus_with_mouse, option_edits_seen_again, info_dialog,
    test_rows_defer_their_tests, hot_keys, screen_dump_to_port, banner, batch_print,
    batch_list_file, batch_without_print, count_file_untouched, tone_level_matches_probe,
    tone_voltage_dialog_calibrates, tone_level_cap, fit_check_notch_in_cavity,
    fit_check_readouts_match_the_recording,
    hearing_file_opened_viewed_and_saved, picker_with_the_mouse, bad_files_give_messages,
    failing_save_loses_nothing, batch_shows_hearing_and_calibration_files,
    probe_calibration_recovers_the_source, probe_calibration_in_noise,
    calibration_run_in_a_cavity, calibration_stopped_early,
    bad_source_files_give_messages, probe_calibration_not_saved,
    hearing_simulated_audiogram, hearing_simulated_statistics, hearing_viewer_scales,
    hearing_bad_input, hearing_on_the_probe, hearing_save_that_fails)}


if __name__ == "__main__":
    sys.exit(main(__doc__, CASES, "vesk_e2e_"))
