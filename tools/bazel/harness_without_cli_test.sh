#!/bin/sh
# The harness run with a runfiles tree that lacks the CLI: a case that runs the
# CLI fails, naming the runfile and where it was looked for, instead of running
# a program from anywhere else. The run stays out of this test's own reports.
set -u
harness=$TEST_SRCDIR/$TEST_WORKSPACE/src/cases/handoff_integration
empty=$TEST_TMPDIR/runfiles-without-cli
mkdir -p "$empty"
out=$(env -u XML_OUTPUT_FILE -u TEST_SHARD_STATUS_FILE -u TEST_PREMATURE_EXIT_FILE -u TESTBRIDGE_TEST_ONLY \
  RUNFILES_DIR="$empty" "$harness" --exact trampoline_forwards_to_new_binary 2>&1)
status=$?
want="find runfile $TEST_WORKSPACE/src/quon/quon.exe: no file at $empty/$TEST_WORKSPACE/src/quon/quon.exe (the runfiles tree named by RUNFILES_DIR)"
fault=""
[ "$status" -eq 101 ] || fault="exit status $status, expected 101"
printf '%s\n' "$out" | grep -qxF "$want" || fault="${fault:+$fault; }no line: $want"
printf '%s\n' "$out" | grep -qF "1 failed" || fault="${fault:+$fault; }the case did not fail"
if [ -n "$fault" ]; then
  printf 'harness output:\n%s\n\n%s\n' "$out" "$fault" >&2
  exit 1
fi
