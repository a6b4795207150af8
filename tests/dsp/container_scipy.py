"""The container's files are level-4 MAT files: scipy.io.loadmat reads every matrix the
writers produce, and the container's readers read what scipy.io.savemat(format='4') writes.
Usage: container_scipy.py <container_tool>"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp(prefix="dsp_container_")
    failures = []

    def check(what, ok):
        if not ok:
            failures.append(what)

    # Our writers -> scipy.
    ours = os.path.join(work, "ours.cal")
    subprocess.run([tool, "write", ours], check=True)
    m = scipy.io.loadmat(ours)
    check("names", {k for k in m if not k.startswith("__")} ==
          {"dbl", "flt", "i16", "ivec", "svec", "stim", "spec", "fvec"})
    check("dbl", m["dbl"].shape == (1, 1) and m["dbl"].dtype == np.float64 and
          m["dbl"][0, 0] == -1234.5678901234)
    check("flt", m["flt"].shape == (1, 1) and m["flt"].dtype == np.float32 and
          m["flt"][0, 0] == np.float32(0.1))
    check("i16", m["i16"].dtype == np.int16 and m["i16"][0, 0] == -32000)
    check("ivec", m["ivec"].shape == (4, 1) and m["ivec"].dtype == np.int32 and
          list(m["ivec"][:, 0]) == [1, -2, 2147483647, -2147483648])
    check("svec", m["svec"].shape == (3, 1) and m["svec"].dtype == np.int16 and
          list(m["svec"][:, 0]) == [7, -8, 32767])
    check("stim", list(m["stim"]) == ["click 80 dB"])
    i = np.arange(100)
    want = (0.25 * i).astype(np.float32).astype(np.float64) + \
        1j * (-1.0 / (i + 1)).astype(np.float32).astype(np.float64)
    check("spec", m["spec"].shape == (100, 1) and m["spec"].dtype == np.complex128 and
          np.array_equal(m["spec"][:, 0], want))
    check("fvec", m["fvec"].shape == (3, 1) and list(m["fvec"][:, 0]) == [1.0, 2.0, 3.0])

    # scipy -> our readers.
    theirs = os.path.join(work, "theirs.mat")
    mat = np.array([[1.5, -2.0], [3.0, 4.25], [5.0, 6.0]])
    scipy.io.savemat(theirs, {
        "vec": np.array([0.5, -1e300, 3.0, 1e-300]),
        "mat": mat,
        "single": np.array([1.25, -7.5], dtype=np.float32),
        "short": np.array([-32768, 0, 32767], dtype=np.int16),
        "long": np.array([-2147483648, 99], dtype=np.int32),
        "cplx": np.array([1 + 2j, -3.5 - 0.25j]),
        "scalar": 42.0,
    }, format="4", oned_as="column")
    out = subprocess.run([tool, "read", theirs], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    got = {}
    for line in out:
        parts = line.split()
        got[parts[0]] = (int(parts[1]), [float(v) for v in parts[2:]])
    check("read vec", got.get("vec") == (4, [0.5, -1e300, 3.0, 1e-300]))
    check("read mat", got.get("mat") == (6, list(mat.flatten(order="F"))))
    check("read single", got.get("single") == (2, [1.25, -7.5]))
    check("read short", got.get("short") == (3, [-32768.0, 0.0, 32767.0]))
    check("read long", got.get("long") == (2, [-2147483648.0, 99.0]))
    check("read cplx", got.get("cplx") == (4, [1.0, 2.0, -3.5, -0.25]))
    check("read scalar", got.get("scalar") == (1, [42.0]))

    for f in (ours, theirs):
        os.remove(f)
    os.rmdir(work)
    if failures:
        print("FAILED:", ", ".join(failures))
        print("tool output:", out)
        return 1
    print("scipy reads the container's files and the container reads scipy's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
