"""The shard check finds each way a sharded run can go wrong."""

import os
import stat
import tempfile
import unittest

import check_shards

CASES = {"alpha": False, "beta": False, "gamma": False, "skipme": True}

# A good run of CASES over three shards: shard -> [(name, outcome)].
GOOD = {1: [("alpha", "passed"), ("skipme", "skipped")], 2: [("beta", "passed")], 3: [("gamma", "passed")]}


def junit(results):
    body = {"passed": "", "skipped": '<skipped message="why"/>', "failed": '<failure type="assert">no</failure>',
            "error": '<error type="interrupted"/>'}
    cases = "".join(f'<testcase classname="h" name="{n}">{body[o]}</testcase>' for n, o in results)
    return f'<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="h">{cases}</testsuite></testsuites>'


def write_testlogs(root, shards, results, status=True, xml=None):
    """A target's bazel-testlogs folder; `xml` replaces a shard's file text."""
    for i in range(1, shards + 1):
        d = os.path.join(root, f"shard_{i}_of_{shards}")
        os.makedirs(d)
        if status:
            open(os.path.join(d, "test.shard"), "w").close()
        text = (xml or {}).get(i, junit(results.get(i, [])))
        if text is not None:
            with open(os.path.join(d, "test.xml"), "w") as f:
                f.write(text)


class CheckShards(unittest.TestCase):
    def run_check(self, results=GOOD, shards=3, **kwargs):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TEST_TMPDIR")) as root:
            write_testlogs(root, shards, results, **kwargs)
            faults, _ = check_shards.check(CASES, root, 3, want_cases=4, want_ignored=1)
        return faults

    def test_a_good_run_has_no_fault(self):
        self.assertEqual(self.run_check(), [])

    def test_each_fault_is_named(self):
        rows = [
            ("a case in two shards", {**GOOD, 3: [("gamma", "passed"), ("beta", "passed")]}, {},
             "beta ran 2 times (shards 2, 3)"),
            ("a case in no shard", {**GOOD, 3: []}, {}, "gamma ran in no shard"),
            ("a case the harness does not list", {**GOOD, 3: [("gamma", "passed"), ("delta", "passed")]}, {},
             "delta ran but the harness does not list it"),
            ("an ignored case that ran", {**GOOD, 1: [("alpha", "passed"), ("skipme", "passed")]}, {},
             "skipme passed in shard 1, expected skipped"),
            ("a case skipped that should run", {**GOOD, 2: [("beta", "skipped")]}, {},
             "beta skipped in shard 2, expected passed"),
            ("a failed case", {**GOOD, 2: [("beta", "failed")]}, {}, "beta failed in shard 2, expected passed"),
            ("an interrupted case", {**GOOD, 2: [("beta", "error")]}, {}, "beta failed in shard 2, expected passed"),
            ("a shard without its JUnit file", GOOD, {"xml": {2: None}}, "shard 2 of 3 wrote no "),
            ("a JUnit file that is not XML", GOOD, {"xml": {2: "<testsuites"}}, "test.xml is not XML"),
            ("no status file touched", GOOD, {"status": False}, "shard 1 of 3 did not touch its status file"),
            ("a run with two shards instead of three", {1: GOOD[1] + GOOD[3], 2: GOOD[2]}, {"shards": 2},
             "shard 1 of 3 wrote no "),
        ]
        for what, results, kwargs, fault in rows:
            with self.subTest(what):
                faults = self.run_check(results, **kwargs)
                self.assertTrue(any(fault in f for f in faults), faults)

    def test_the_harness_must_list_the_cases_it_should(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TEST_TMPDIR")) as root:
            write_testlogs(root, 3, GOOD)
            faults, _ = check_shards.check(CASES, root, 3, want_cases=5, want_ignored=2)
        self.assertIn("the harness lists 4 cases, not 5", faults)
        self.assertIn("the harness lists 1 ignored cases, not 2", faults)

    def test_the_cases_come_from_the_harness_listing(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TEST_TMPDIR")) as root:
            harness = os.path.join(root, "harness")
            with open(harness, "w") as f:
                f.write("#!/bin/sh\n"
                        "[ -z \"${TEST_TOTAL_SHARDS:-}\" ] || exit 3\n"
                        "echo '{\"type\":\"suite\",\"event\":\"discovery\"}'\n"
                        "echo '{\"type\":\"test\",\"event\":\"discovered\",\"name\":\"a\",\"ignore\":false}'\n"
                        "echo '{\"type\":\"test\",\"event\":\"discovered\",\"name\":\"b\",\"ignore\":true}'\n"
                        "echo '{\"type\":\"suite\",\"event\":\"completed\"}'\n")
            os.chmod(harness, stat.S_IRWXU)
            os.environ["TEST_TOTAL_SHARDS"] = "3"  # the listing must see the whole registry
            try:
                self.assertEqual(check_shards.listed_cases(harness), {"a": False, "b": True})
            finally:
                del os.environ["TEST_TOTAL_SHARDS"]


if __name__ == "__main__":
    unittest.main()
