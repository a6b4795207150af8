#!/usr/bin/env python3
"""The File and Info menus of `kivo` end to end on the headless window.

Usage: files_e2e.py KIVO_BINARY CASE

The Open dialog's picker with its preview and keys, Browse through a stand-in file
chooser on PATH, Change Directory, New, the patient dialog edited and seen again, and File
Save of a real TEOAE recording (made on the virtual probe) with the patient information,
saved twice, and refused in a read-only folder without losing anything.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import QUIT, check, main  # noqa: E402
from teoae_e2e import CALIBRATED, EAR, SETTINGS, as_nobody, start  # noqa: E402

OPEN = "waitfor File\nkey f\nwaitfor Printer Setup...\nkey o\nwaitfor Browse...\n"
INFO = "key i\nwaitfor Comment   :\n"


def dat(last, first="Jane", ear="Right", comment="first visit"):
    return (";DPOAE\n;LastName:  %s\n;FirstName: %s\n;Ear: %s\n;ID: A-17\n;DoB: 1970-01-02\n"
            ";Threshold: 20\n;Comment: %s\n  2000.0  1666.7  60.0  65.0  2.0\n"
            % (last, first, ear, comment))


def trace_log(r):
    path = os.path.join(r.work, "kivo_crash.log")
    return open(path).read().splitlines() if os.path.exists(path) else []


def typed(row_key, text):
    """A dialog row chosen by its hot key, its text replaced."""
    return "key %s\nkey ctrl+k\ntext %s\nkey enter\n" % (row_key, text)


# ---- cases -----------------------------------------------------------------------------

def picker_and_preview(r):
    for i in range(20):
        r.write("work/26C03D%02d.DAT" % i, dat("Doe%02d" % i))
    r.write("work/bad.dat", ";DPOAE extra\n;LastName:  Hidden\n")
    stem = "patient_smith_ear_visit_one_of_many_"
    r.write("work/%sleft.DAT" % stem, dat("Lefty"))
    r.write("work/%sright.DAT" % stem, dat("Righty"))
    script = (OPEN + "key o\nwaitfor Last Name : Doe00\nwaitfor Comment: first visit\n"
              "shot picker.png\n"
              # The last page, then the long names and the file that is no DPOAE file.
              "key ctrl+end\nwaitfor Last Name : Righty\n"
              "waitfor " + stem + "right.DAT\n"
              "key up\nwaitfor Last Name : Lefty\nkey up\nwaitfor Not a valid DPOAE file.\n"
              "key ctrl+home\nwaitfor Last Name : Doe00\nkey end\nwaitfor Last Name : Doe14\n"
              "key down\nwaitfor Last Name : Doe15\nkey esc\nwaitfor Browse...\n"
              # Reopened on the same pattern: the same file; chosen, it goes to its handler.
              "key o\nwaitfor Last Name : Doe15\nkey ctrl+end\nkey enter\n"
              "waitfor cannot be shown: not in this build.\nkey space\nwaitfor File\n"
              # No TEOAE files: the message, then the File Name row to type a pattern.
              + OPEN + "key t\nkey t\nkey t\nkey t\nwaitfor File Type = TEOAE\nkey o\n"
              "waitfor Warning: File not found!\nkey space\nkey ctrl+k\ntext 26C03D1*.DAT\n"
              "key enter\nkey o\nwaitfor 26C03D19.DAT\nkey tab\nkey esc\nkey esc\n") + QUIT
    # The narrowest window: rows of 28 characters beside the preview.
    r.run(script, env={"PLAT_DESKTOP": "800x600"}).ok()
    log = trace_log(r)
    check("open_file: trimmed o_file_name='%sright.DAT'" % stem in log,
          "the long name was not chosen whole: %s" % log)
    check("open_file: calling set_trailer. filetypes.at=1" in log, "no handler deferred: %s" % log)
    check("open_file: acpt=-2 ptr=0 start=0" in log, "Tab did not leave for the File Name row")
    check(r.drew("...any_left.DAT") and r.drew("...any_right.DAT"),
          "the rows of the long names cannot be told apart")
    check(r.drew("DPOAE files:") and r.drew(stem + "right.DAT"), "the handler's message")
    check(not r.drew("Last Name : Hidden"), "the file that is no DPOAE file was previewed")


CHOOSER = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "$CHOOSER_ARGS"
cat "$CHOOSER_ANSWER"
exit "$CHOOSER_EXIT"
"""


def browse_with_a_chooser(r):
    chosen = os.path.join(r.root, "elsewhere", "26C03D05.DAT")
    r.write("elsewhere/26C03D05.DAT", dat("Browsed"))
    r.write("elsewhere/26C03D06.DAT", dat("Beside"))
    chooser = r.write("bin/zenity", CHOOSER)
    os.chmod(chooser, 0o755)
    answer = r.write("io/answer.txt", chosen + "\n")
    env = {"PATH": os.path.join(r.root, "bin") + ":/usr/bin:/bin",
           "CHOOSER_ARGS": os.path.join(r.io, "args.txt"), "CHOOSER_ANSWER": answer,
           "CHOOSER_EXIT": "0"}
    script = (OPEN + "key b\nwaitfor cannot be shown: not in this build.\nshot browsed.png\n"
              "key space\nwaitfor File\n"
              # The folder of the chosen file is the current one now, and the Open folder.
              + OPEN + "key o\nwaitfor Last Name : Browsed\nkey down\nwaitfor Last Name : Beside\n"
              "key esc\nkey esc\n") + QUIT
    r.run(script, env=env).ok()
    args = r.read("io/args.txt").splitlines()
    check("--file-filter=DPOAE Files (*.DAT) | *.DAT" in args, "the chooser's filter: %s" % args)
    check(r.drew(chosen), "the chosen file was not named")
    # A cancelled chooser changes nothing; the dialog stays.
    env["CHOOSER_EXIT"] = "1"
    r.write("work/26C03D00.DAT", dat("Here"))
    script = OPEN + "key b\nkey o\nwaitfor Last Name : Here\nkey esc\nkey esc\n" + QUIT
    r.run(script, env=env).ok()


def change_directory(r):
    r.write("work/sub/26C03D03.DAT", dat("Below"))
    r.write("work/26C03D04.DAT", dat("Above"))
    chdir = "waitfor File\nkey f\nwaitfor Printer Setup...\nkey d\nwaitfor Current Directory =\n"
    script = (chdir + typed("c", "sub") + "shot chdir.png\nkey esc\n"
              + OPEN + "key o\nwaitfor Last Name : Below\nkey esc\nkey esc\n"
              # A folder that does not exist: said so, and the current one stays.
              + chdir + typed("c", "missing") + "waitfor Can't change the directory to\n"
              "key space\nkey esc\n"
              + OPEN + "key o\nwaitfor Last Name : Below\nkey esc\nkey esc\n"
              # Up again.
              + chdir + typed("c", "..") + "key esc\n"
              + OPEN + "key o\nwaitfor Last Name : Above\nkey esc\nkey esc\n") + QUIT
    r.run(script).ok()
    check(r.drew("missing"), "the message does not name the folder")


def patient_dialog_edited_and_seen_again(r):
    fields = [("l", "Roe", "Last Name : Roe"), ("f", "Richard", "First Name: Richard"),
              ("i", "B-42", "ID : B-42"), ("b", "1981-12-24", "Birthdate : 1981-12-24"),
              ("t", "35 dB HL", "Threshold : 35 dB HL"),
              ("c", "second visit, probe refitted", "Comment   : second visit")]
    script = "waitfor File\n" + INFO + "waitfor Ear [R/L] = Right\n"
    for key, text, _ in fields:
        script += typed(key, text)
    script += "key e\nwaitfor Ear [R/L] = Left\nkey esc\n"
    # The condition panel's header shows the record; the dialog again shows every field.
    script += "waitfor Name:  Roe, Richard\n" + INFO
    for _, _, shown in fields:
        script += "waitfor %s\n" % shown
    script += "waitfor Ear [R/L] = Left\nshot info.png\nkey esc\n" + QUIT
    r.run(script).ok()
    check(r.drew("Ear: L, ID: B-42, DOB: 1981-12-24"), "the patient header")


def new_clears_the_patient(r):
    r.write("work/kivo.ini", "[DPOAE]\nrate = 44100\n")
    script = ("waitfor File\n" + INFO + typed("l", "Roe") + typed("c", "kept?") +
              "key e\nwaitfor Ear [R/L] = Left\nkey esc\n"
              # A setting changed in its dialog, then File > New.
              "key o\nwaitfor System\nkey d\nwaitfor Rate of Clock (Hz) : 44100\n" +
              typed("r", "22050") + "waitfor Rate of Clock (Hz) : 22050\nkey esc\nkey esc\n"
              "key f\nwaitfor Printer Setup...\nkey n\nwaitfor File\n"
              + INFO + "waitfor Ear [R/L] = Left\nshot new.png\nkey esc\n"
              "key o\nwaitfor System\nkey d\nwaitfor Rate of Clock (Hz) : 44100\nkey esc\nkey esc\n"
              ) + QUIT
    r.run(script).ok()
    last = [t for t in r.texts() if t.startswith("Last Name :")]
    check(last and last[-1].rstrip() == "Last Name :", "the name after New: %s" % last[-1:])
    comment = [t for t in r.texts() if t.startswith("Comment   :")]
    check(comment[-1].rstrip() == "Comment   :", "the comment after New: %s" % comment[-1:])


# ---- File Save of a TEOAE recording ----------------------------------------------------

def token_patient(path):
    """The patient record of a token file: (comment, threshold, last, first, ear, id, dob)."""
    data = open(path, "rb").read()
    blocks = struct.unpack_from("<h", data, 10)[0]
    at = (blocks + 1) * 512 + 26
    record = data[at:at + 132]
    fields, out = (70, 12, 13, 12, 1, 12, 12), []
    for size in fields:
        out.append(record[:size].split(b"\0")[0].decode("latin-1"))
        record = record[size:]
    return tuple(out), data[:at] + data[at + 132:]


# The fit check's "Patient Info..." row, then the run answered No: "Not Saved".
FIT_INFO = ("key i\nwaitfor Comment   :\n" + typed("l", "Fitted") +
            "key esc\nwaitfor Measured Value:\nkey c\n")
RUN_NOT_SAVED = (CALIBRATED.replace("key c\n", FIT_INFO, 1) +
                 "key c\ntimeout 120\nwaitfor Save the file\nkey n\nwaitfor Filename:\n")
SAVE = "key f\nwaitfor Printer Setup...\nkey s\nwaitfor TEOAE file saved as\n"


def teoae_saved_with_the_patient_twice(r):
    script = (RUN_NOT_SAVED + INFO + typed("l", "Doe") + typed("f", "Jane") +
              typed("c", "first save") + "key esc\n" + SAVE + "waitfor 26C03T00.TOK\nkey space\n"
              + INFO + typed("l", "Roe") + typed("c", "second save") + "key e\nkey esc\n"
              + SAVE + "waitfor 26C03T00.TOK\nshot saved.png\nkey space\nwaitfor File\n" + QUIT)
    start(r, EAR, 2, script=script).ok()
    check(r.drew("Name:  Fitted, "), "the fit check's Info row did not reach the header")
    check(sorted(os.listdir(r.work)) == ["26C03T00.TOK", "kivo.cnt", "kivo.ini"],
          "files after the saves: %s" % os.listdir(r.work))
    check(r.read("work/kivo.cnt") == "    1     0     0     0", "count file")
    (comment, _, last, first, ear, _, _), rest = token_patient(os.path.join(r.work, "26C03T00.TOK"))
    check((last, first, comment, ear) == ("Roe", "Jane", "second save", "L"),
          "the patient in the file: %r" % ((last, first, comment, ear),))
    check(rest[124:126] == struct.pack("<h", -32000) and rest[128:133] == b"TEOAE",
          "the header of the token file")


def failing_save_loses_nothing(r):
    # The run writes out.tok in a folder where no other file can be made.
    r.write("work/kivo.ini", SETTINGS % 2)
    r.write("work/out.tok", "")
    os.chmod(os.path.join(r.work, "out.tok"), 0o666)
    os.chmod(r.work, 0o555)
    script = (RUN_NOT_SAVED + INFO + typed("l", "Doe") + "key esc\n"
              "key f\nwaitfor Printer Setup...\nkey s\nwaitfor The TEOAE file was not saved:\n"
              "shot refused.png\nkey space\nwaitfor File\n" + QUIT)
    try:
        start(r, EAR, 2, binary="/usr/bin/setpriv", args=as_nobody(r), script=script).ok()
    finally:
        os.chmod(r.work, 0o755)
    check(sorted(os.listdir(r.work)) == ["kivo.ini", "out.tok"], "files: %s" % os.listdir(r.work))
    (_, _, last, _, _, _, _), _ = token_patient(os.path.join(r.work, "out.tok"))
    check(last == "Fitted", "the recording in out.tok changed: %r" % last)


CASES = {f.__name__: f for f in (picker_and_preview, browse_with_a_chooser, change_directory,
                                 patient_dialog_edited_and_seen_again, new_clears_the_patient,
                                 teoae_saved_with_the_patient_twice, failing_save_loses_nothing)}


if __name__ == "__main__":
    sys.exit(main(__doc__, CASES, "files_e2e_"))
