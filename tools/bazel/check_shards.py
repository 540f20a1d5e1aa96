#!/usr/bin/env python3
"""Checks that the shards of one `bazel test` of a runner harness ran each of
its cases exactly once, from the JUnit files Bazel kept under bazel-testlogs.

    check_shards.py HARNESS TESTLOGS SHARDS [--cases N] [--ignored N]

HARNESS is the built harness (it lists its cases), TESTLOGS the target's
folder under bazel-testlogs (holding shard_<i>_of_<SHARDS>/), --cases and
--ignored how many cases and ignored cases the harness must have. Each shard
must have written test.xml and touched its status file (test.shard); every
case listed must appear in exactly one shard's test.xml, an ignored one as
skipped, any other as passed; no other case may appear. Prints one line on
success, each fault on stderr otherwise (exit 1).
"""

import argparse
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

# What Bazel gives a test, which must not reach the listing run.
BAZEL_TEST_VARIABLES = (
    "TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE", "GTEST_TOTAL_SHARDS",
    "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "XML_OUTPUT_FILE", "TEST_PREMATURE_EXIT_FILE",
    "TESTBRIDGE_TEST_ONLY",
)


def listed_cases(harness):
    """The harness's cases: {name: ignored}."""
    env = {k: v for k, v in os.environ.items() if k not in BAZEL_TEST_VARIABLES}
    out = subprocess.run([harness, "--list", "--format", "json"], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    cases = {}
    for line in out.splitlines():
        event = json.loads(line)
        if event.get("type") == "test" and event.get("event") == "discovered":
            cases[event["name"]] = bool(event["ignore"])
    return cases


def shard_results(path):
    """The testcases of one JUnit file: [(name, "skipped" | "failed" | "passed")]."""
    results = []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            outcome = "skipped"
        elif case.find("failure") is not None or case.find("error") is not None:
            outcome = "failed"
        else:
            outcome = "passed"
        results.append((case.get("name"), outcome))
    return results


def check(cases, testlogs, shards, want_cases=None, want_ignored=None):
    """The faults found, and the cases each shard ran."""
    faults = []
    ignored = sorted(n for n, i in cases.items() if i)
    if want_cases is not None and len(cases) != want_cases:
        faults.append(f"the harness lists {len(cases)} cases, not {want_cases}")
    if want_ignored is not None and len(ignored) != want_ignored:
        faults.append(f"the harness lists {len(ignored)} ignored cases, not {want_ignored}")
    seen = {}
    per_shard = []
    for i in range(1, shards + 1):
        shard = os.path.join(testlogs, f"shard_{i}_of_{shards}")
        xml = os.path.join(shard, "test.xml")
        if not os.path.isfile(os.path.join(shard, "test.shard")):
            faults.append(f"shard {i} of {shards} did not touch its status file ({shard}/test.shard)")
        if not os.path.isfile(xml):
            faults.append(f"shard {i} of {shards} wrote no {xml}")
            per_shard.append(0)
            continue
        try:
            results = shard_results(xml)
        except ET.ParseError as e:
            faults.append(f"{xml} is not XML: {e}")
            per_shard.append(0)
            continue
        per_shard.append(len(results))
        for name, outcome in results:
            seen.setdefault(name, []).append((i, outcome))
    for name in sorted(seen):
        runs = seen[name]
        if name not in cases:
            faults.append(f"{name} ran but the harness does not list it")
            continue
        if len(runs) > 1:
            faults.append(f"{name} ran {len(runs)} times (shards {', '.join(str(s) for s, _ in runs)})")
        expected = "skipped" if cases[name] else "passed"
        for s, outcome in runs:
            if outcome != expected:
                faults.append(f"{name} {outcome} in shard {s}, expected {expected}")
    for name in sorted(set(cases) - set(seen)):
        faults.append(f"{name} ran in no shard")
    return faults, per_shard


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("harness")
    parser.add_argument("testlogs")
    parser.add_argument("shards", type=int)
    parser.add_argument("--cases", type=int)
    parser.add_argument("--ignored", type=int)
    args = parser.parse_args(argv)
    cases = listed_cases(args.harness)
    faults, per_shard = check(cases, args.testlogs, args.shards, args.cases, args.ignored)
    for fault in faults:
        print(f"check_shards: {fault}", file=sys.stderr)
    if faults:
        return 1
    ignored = sum(cases.values())
    print(f"check_shards: the {len(cases)} cases ran once each across {args.shards} shards "
          f"({' + '.join(str(n) for n in per_shard)}), {ignored} ignored; every shard touched its status file")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
