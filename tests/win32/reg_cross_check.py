#!/usr/bin/env python3
"""The quorvel tool against the platform's own reg tool, in one Wine prefix.

usage: reg_cross_check.py WINE_RUN QUORVEL_EXE

What quorvel stores, reg must show as a REG_SZ with the same text; what reg stores,
quorvel get must show as reg added it: text, the number, one line per string. WINE_RUN is
the build's wine-run.sh, so that both tools see the prefix the rest of the suite uses.
"""
import re
import subprocess
import sys

KEY = r"Software\quorvel-tests\RegCrossCheck"
REG_KEY = "HKCU\\" + KEY


def run(wine_run, *command):
    done = subprocess.run([wine_run, *command], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode("cp1252"), done.stderr.decode("cp1252", "replace")


def reg_query(wine_run, name):
    """(type, data) of a value as reg query lists it, or None."""
    code, out, _ = run(wine_run, "reg", "query", REG_KEY, "/v", name)
    if code != 0:
        return None
    for line in out.splitlines():
        match = re.match(r"^\s+(.+?)    (REG_\w+)(?:    (.*))?$", line)
        if match and match.group(1) == name:
            return match.group(2), match.group(3) or ""
    return None


def main(wine_run, quorvel):
    failures = []
    run(wine_run, "reg", "delete", REG_KEY, "/f")

    stored_by_quorvel = [
        ("greeting", "hello from quorvel"),
        ("path", r"C:\Program Files\quorvel"),
        ("empty", ""),
    ]
    for name, text in stored_by_quorvel:
        code, _, err = run(wine_run, quorvel, "set", "HKCU", KEY, name, text)
        if code != 0:
            failures.append(f"quorvel set {name}: exit {code}: {err.strip()}")
            continue
        shown = reg_query(wine_run, name)
        if shown != ("REG_SZ", text):
            failures.append(f"quorvel set {name}={text!r}; reg query shows {shown}")

    stored_by_reg = [
        ("dword", "REG_DWORD", "65", "65"),
        ("string", "REG_SZ", "set by reg", "set by reg"),
        ("expandable", "REG_EXPAND_SZ", r"%SystemRoot%\quorvel", r"%SystemRoot%\quorvel"),
        ("multi", "REG_MULTI_SZ", r"first\0second", "first\nsecond"),
    ]
    for name, kind, data, text in stored_by_reg:
        code, _, err = run(wine_run, "reg", "add", REG_KEY, "/v", name, "/t", kind, "/d", data,
                           "/f")
        if code != 0:
            failures.append(f"reg add {name} {kind}: exit {code}: {err.strip()}")
            continue
        code, out, err = run(wine_run, quorvel, "get", "HKCU", KEY, name)
        out = out.replace("\r\n", "\n")
        read = out[:-1] if out.endswith("\n") else out
        if code != 0 or read != text:
            failures.append(f"reg add {name} {kind} {data!r}; quorvel get gives {read!r} "
                            f"(exit {code}) instead of {text!r}")

    run(wine_run, "reg", "delete", REG_KEY, "/f")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"{len(stored_by_quorvel) + len(stored_by_reg)} values agree between quorvel and reg")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
