#!/usr/bin/env python3
"""The README's Linux ctypes example, run as it stands: a reader who pastes it gets "hello"."""
import os
import re
import subprocess
import sys
import tempfile

readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
with open(readme, encoding="utf-8") as file:
    blocks = re.findall(r"```python\n(.*?)```", file.read(), re.S)
linux = [block for block in blocks if 'CDLL("libquorvel.so")' in block]
if len(linux) != 1:
    sys.exit(f"expected one Linux ctypes example in README.md, found {len(linux)}")

environment = dict(os.environ)
# A folder of its own only where the test's environment names none, removed pass or fail.
scratch = None
if "QUORVEL_REGISTRY_DIR" not in environment:
    scratch = tempfile.TemporaryDirectory(prefix="quorvel-readme-")
    environment["QUORVEL_REGISTRY_DIR"] = scratch.name
try:
    result = subprocess.run([sys.executable, "-c", linux[0]], capture_output=True, text=True,
                            env=environment)
finally:
    if scratch is not None:
        scratch.cleanup()
if result.returncode != 0 or result.stdout != "hello\n":
    sys.exit(f"the README's example: status {result.returncode}, printed {result.stdout!r}, "
             f"stderr {result.stderr!r}")
print("PASS: the README's ctypes example")
