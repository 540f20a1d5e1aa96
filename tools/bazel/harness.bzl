"""A harness executable for the handoff cases, driving one CLI found among its runfiles."""

load("//tools/bazel:sources.bzl", "HANDOFF_COPTS")

_CLI_LOCATION = """// Generated: the CLI under test for this executable, and its time limit.
#include "fixtures/fixtures.h"
#include "runner/check.h"
#include "tools/bazel/runfiles.h"
const std::filesystem::path& fixtures::cli_location() {
  // A data file of this executable: found among its runfiles, or the case ends.
  static const std::filesystem::path location = [] {
    auto found = runfiles::locate(R"quon_cli(@RUNFILE@)quon_cli");
    if (!found) runner::fail(found.error().describe());
    return std::move(found).value();
  }();
  return location;
}
std::chrono::seconds fixtures::cli_time_limit() { return std::chrono::seconds(@TIME_LIMIT@); }
"""

def _runfile_name(ctx, file):
    # A file of this workspace is "<workspace>/<short path>"; one of another
    # repository has the short path "../<repository>/<path>" and sits at
    # "<repository>/<path>".
    if file.short_path.startswith("../"):
        return file.short_path[len("../"):]
    return ctx.workspace_name + "/" + file.short_path

def _cli_location_source_impl(ctx):
    out = ctx.actions.declare_file(ctx.label.name + ".cc")
    content = _CLI_LOCATION.replace("@RUNFILE@", _runfile_name(ctx, ctx.file.cli))
    content = content.replace("@TIME_LIMIT@", str(ctx.attr.time_limit))
    ctx.actions.write(out, content)
    return [DefaultInfo(files = depset([out]))]

cli_location_source = rule(
    implementation = _cli_location_source_impl,
    doc = "Defines fixtures::cli_location() (the runfile `cli`) and fixtures::cli_time_limit().",
    attrs = {
        "cli": attr.label(allow_single_file = True, mandatory = True),
        "time_limit": attr.int(default = 60, doc = "seconds one launch of the CLI may run"),
    },
)

def handoff_harness(name, cli = "//src/quon:quon.exe", time_limit = 60, **kwargs):
    """The handoff cases as the test `name`, driving the program `cli`.

    `cli` becomes a data file of the test, so it is an input wherever the
    test runs; its file name must be quon.exe. Further arguments
    (shard_count, size, tags, ...) go to the cc_test.
    """
    cli_location_source(
        name = name + "_cli_location",
        cli = cli,
        time_limit = time_limit,
    )
    native.cc_test(
        name = name,
        srcs = [":" + name + "_cli_location"],
        copts = HANDOFF_COPTS,
        data = [cli],
        linkstatic = True,
        deps = [
            "//src/cases:handoff_cases",
            "//src/fixtures",
            "//src/runner",
            "//tools/bazel:runfiles",
        ],
        **kwargs
    )
