#!/usr/bin/env python3
"""Runs the registry probe on the platform (the Windows build under Wine) and on our POSIX
registry service, and requires the same line for every scenario, except the differences
listed here with the reason for each."""
import os
import subprocess
import sys
import tempfile

# Scenario -> why the two answers may differ. Where Wine departs from the platform's
# documented behaviour, the service follows the documentation.
KNOWN_DIFFERENCES = {
    "create key name 256": "the platform documents key names of at most 255 characters;"
                           " Wine creates longer ones, the service refuses them (87)",
    "open key name 256": "as above: a name past the documented limit names no key",
    "create 600 levels": "the platform documents trees of at most 512 levels; Wine answers"
                         " ERROR_MORE_DATA, the service ERROR_INVALID_PARAMETER",
    **{scenario: "the platform documents HKEY_CLASSES_ROOT as the merged view of"
                 " HKLM\\Software\\Classes and HKCU\\Software\\Classes, the user's first, with"
                 " values written to the user's key where it has one (\"HKEY_CLASSES_ROOT Key\","
                 " \"Merged View of HKEY_CLASSES_ROOT\"); Wine shows the machine's classes only"
       for scenario in ("classes root shows a user class", "classes root prefers the user class",
                        "classes root leaves out the machine values of a user class",
                        "classes root writes a value to the user class",
                        "classes root lists each class once")},
    "names listed in upper-cased order": "the documentation promises no order of values"
                                         " (RegEnumValue: values are not ordered) and compares"
                                         " names upper-cased; the service lists by upper-cased"
                                         " name, Wine by lower-cased, so '_' (between 'Z' and"
                                         " 'a') comes after the letters here, before them there",
}


def run(command, env=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr.strip()}")
    lines = [line.rstrip("\r") for line in result.stdout.splitlines() if line.strip()]
    return dict(line.split(": ", 1) for line in lines)


def main():
    native_probe, wine_run, windows_probe = sys.argv[1:4]
    if not os.path.exists(windows_probe):
        print(f"no Windows build at {windows_probe}: build the win32 preset first")
        return 77
    with tempfile.TemporaryDirectory() as registry:
        env = dict(os.environ, QUORVEL_REGISTRY_DIR=registry)
        service = run([native_probe], env)
    platform = run([wine_run, windows_probe])

    failures = []
    for scenario in platform.keys() | service.keys():
        ours, theirs = service.get(scenario), platform.get(scenario)
        if ours == theirs:
            continue
        if scenario in KNOWN_DIFFERENCES:
            print(f"known difference, {scenario}: platform {theirs!r}, service {ours!r}"
                  f" ({KNOWN_DIFFERENCES[scenario]})")
            continue
        failures.append(f"{scenario}: platform {theirs!r}, service {ours!r}")
    for scenario in KNOWN_DIFFERENCES.keys() - platform.keys():
        failures.append(f"known difference for a scenario the probe no longer runs: {scenario}")
    for failure in sorted(failures):
        print("MISMATCH " + failure)
    print(f"{len(platform)} scenarios, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
