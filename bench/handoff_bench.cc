// Speed of the hot pieces: decoding captured output, reading the registry,
// the handoff decisions, and starting and capturing a child.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "handoff/install_path.h"
#include "handoff/paths.h"
#include "handoff/registry_reader.h"
#include "platform/utf8.h"
#include "process/process.h"

static void BM_DecodeUtf8Valid(benchmark::State& state) {
  std::string text;
  while (text.size() < (1 << 20)) text += "HANDOFF: trampoline -> /tmp/handoff-x/quon.exe \xC3\xA9\xE2\x82\xAC\n";
  for (auto _ : state) benchmark::DoNotOptimize(platform::decode_utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeUtf8Valid);

static void BM_DecodeUtf8Invalid(benchmark::State& state) {
  std::string text;
  while (text.size() < (1 << 20)) text += "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d";
  for (auto _ : state) benchmark::DoNotOptimize(platform::decode_utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeUtf8Invalid);

static void BM_ExtractInstallPath(benchmark::State& state) {
  const auto doc = nlohmann::json::parse(
      R"({"version":2,"plugins":{"a@b":[],"c@d":[],"kvt@drovia":[{"installPath":"/path/to/kvt","version":"1.8.5"}]}})");
  for (auto _ : state) benchmark::DoNotOptimize(handoff::extract_install_path(doc));
}
BENCHMARK(BM_ExtractInstallPath);

// A registry of 1,000 plugins, compact, as bench.py writes it for the
// start-up rows (about 77 KB).
static std::string thousand_plugin_registry() {
  std::string text = R"({"version":2,"plugins":{)";
  for (int i = 0; i < 999; ++i) {
    const std::string n = std::to_string(i);
    text += R"("plugin-)" + std::string(4 - n.size(), '0') + n + R"(@market":[{"installPath":"/opt/plugins/p)" + n +
            R"(","version":"1.0.0"}],)";
  }
  return text + R"("kvt@drovia":[{"installPath":"/tmp/empty-install","version":"2.0.0"}]}})";
}

// `text` from `at` on, handed out as a file reader hands out a file: as much
// as asked for, then 0 at its end.
static handoff::TextSource pulled_in_pieces(const std::string& text, std::size_t& at) {
  return [&text, &at](char* into, std::size_t capacity) {
    const std::size_t n = std::min(capacity, text.size() - at);
    std::memcpy(into, text.data() + at, n);
    at += n;
    return n;
  };
}

// The whole document, as nlohmann builds it, then the query: the DOM the
// start-up reading is measured against.
static void BM_RegistryFullDocument(benchmark::State& state) {
  const std::string text = thousand_plugin_registry();
  for (auto _ : state) {
    const auto document = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(handoff::extract_install_path(document));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegistryFullDocument)->Unit(benchmark::kMicrosecond);

// What the CLI does at start-up: the route kept as a document, the text
// pulled in pieces of one page, then the query.
static void BM_RegistryRoute(benchmark::State& state) {
  const std::string text = thousand_plugin_registry();
  for (auto _ : state) {
    std::size_t at = 0;
    const auto document = handoff::read_registry_route(pulled_in_pieces(text, at));
    benchmark::DoNotOptimize(handoff::extract_install_path(document));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegistryRoute)->Unit(benchmark::kMicrosecond);

static void BM_IsSameFileLiteral(benchmark::State& state) {
  const std::filesystem::path a("/some//path/./quon.exe"), b("/some/path/quon.exe");
  for (auto _ : state) benchmark::DoNotOptimize(handoff::is_same_file(a, b));
}
BENCHMARK(BM_IsSameFileLiteral);

static void BM_RunTrivialChild(benchmark::State& state) {
  const process::Command command("/bin/true");
  for (auto _ : state) benchmark::DoNotOptimize(process::run(command));
}
BENCHMARK(BM_RunTrivialChild)->Unit(benchmark::kMicrosecond);

static void BM_CaptureBothStreams(benchmark::State& state) {
  // 32 MiB on each stream.
  process::Command command("/bin/sh");
  command.args({"-c", "dd if=/dev/zero bs=64k count=512 2>/dev/null & dd if=/dev/zero bs=64k count=512 status=none >&2; wait"});
  for (auto _ : state) benchmark::DoNotOptimize(process::run(command));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_CaptureBothStreams)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
