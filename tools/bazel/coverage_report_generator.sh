#!/bin/sh
# Stands in for Bazel's coverage report generator, which Bazel 4 fetches for
# every test run otherwise: this build makes no coverage reports.
exit 0
