"""What the end-to-end cases of both programs share.

Each case runs the real program in a fresh temporary folder (its current folder is
<tmp>/work; the script, trace and screenshots live in <tmp>/io), with a fixed date, a
controlled PATH and the headless window, and checks what the program drew (the trace),
what it wrote and how it ended.
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


QUIT = "key ctrl+c\n"


class Run:
    def __init__(self, binary, prefix="e2e_"):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.work = os.path.join(self.root, "work")
        self.io = os.path.join(self.root, "io")
        os.makedirs(self.work)
        os.makedirs(self.io)
        self.env = {
            "PLAT_HEADLESS": "1",
            "PLAT_TODAY": "2026-03-03",
            "PATH": "/usr/bin:/bin",
            "HOME": self.root,
            "PLAT_SCRIPT_TIMEOUT": "30",
        }
        self.trace = []
        self.stderr = ""
        self.rc = None

    def write(self, rel, text, binary=False):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if binary else text.encode())
        return path

    def run(self, script=None, args=(), env=None, binary=None, timeout=120, file_limit=None):
        e = dict(self.env)
        if env:
            e.update(env)
        if script is not None:
            e["PLAT_SCRIPT"] = self.write("io/script.txt", script)
        trace = os.path.join(self.io, "trace.txt")
        e["PLAT_TRACE"] = trace
        def limit_files():
            # A file-size limit stands in for a full disk: writes past it fail.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        p = subprocess.run([binary or self.binary, *args], cwd=self.work, env=e,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           preexec_fn=limit_files if file_limit is not None else None)
        self.rc = p.returncode
        self.stderr = p.stderr.decode(errors="replace")
        self.trace = []
        if os.path.exists(trace):
            with open(trace, encoding="ascii", errors="replace") as f:
                for line in f:
                    x, top, text = line.rstrip("\n").split(" ", 2)
                    self.trace.append((int(x), int(top), text))
        return self

    def texts(self):
        return [t for _, _, t in self.trace]

    def drew(self, text):
        return any(text in t for t in self.texts())

    def count(self, text):
        return sum(1 for t in self.texts() if text in t)

    def ok(self):
        check(self.rc == 0, "exit status %s\nstderr:\n%s" % (self.rc, self.stderr))
        return self

    def work_files(self):
        return sorted(os.listdir(self.work))

    def read(self, rel, binary=False):
        with open(os.path.join(self.root, rel), "rb") as f:
            data = f.read()
        return data if binary else data.decode(errors="replace")

    def clean(self):
        shutil.rmtree(self.root, ignore_errors=True)


def main(doc, cases, prefix):
    """Runs the case named on the command line: PROGRAM CASE."""
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        print(doc + "\ncases: " + " ".join(cases), file=sys.stderr)
        return 2
    r = Run(os.path.abspath(sys.argv[1]), prefix)
    try:
        cases[sys.argv[2]](r)
    except Failure as f:
        print("FAILED %s: %s\n(files kept in %s)" % (sys.argv[2], f, r.root), file=sys.stderr)
        return 1
    except subprocess.TimeoutExpired:
        print("FAILED %s: the program did not end (files kept in %s)" % (sys.argv[2], r.root),
              file=sys.stderr)
        return 1
    r.clean()
    print("passed %s" % sys.argv[2])
    return 0
