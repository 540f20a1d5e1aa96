// Drives process::run the way the process benchmarks need, and prints one
// line of key=value figures. The Rust and Python comparators run the same
// loops with their own standard process APIs and print the same keys.
//   process_driver trivial RUNS            per-run wall and parent CPU of /bin/true
//   process_driver capture WRITER MIB [N]  capture MIB on each stream, N times in this
//                                          process (default 1): wall, CPU, peak RSS
//   process_driver time-limit THREADS MS   THREADS never-ending children under an MS limit
//   process_driver leak SECONDS            a child whose grandchild holds the pipes SECONDS
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this process alone (all its threads, none of its children), in µs.
double self_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "process_driver: %s\n", what.c_str());
  std::exit(1);
}

process::RunResult run_or_die(const process::Command& command) {
  auto outcome = process::run(command);
  if (!outcome) die(outcome.error().describe());
  return std::move(outcome).value();
}

int trivial(int runs) {
  const process::Command command("/bin/true");
  const double cpu0 = self_cpu_us();
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (run_or_die(command).exit_code != 0) die("/bin/true did not exit 0");
  }
  const double wall = since_us(start), cpu = self_cpu_us() - cpu0;
  std::printf("wall_us=%.1f cpu_us=%.1f\n", wall / runs, cpu / runs);
  return 0;
}

// `repeat` captures one after the other in this process, each result freed
// before the next starts (as a harness does); the figures are per capture,
// the median over the captures, and the peak RSS of the whole process.
int capture(const char* writer, long mib, int repeat) {
  process::Command command(writer);
  command.arg(std::to_string(mib));
  const std::size_t expected = static_cast<std::size_t>(mib) << 20;
  std::vector<double> walls, cpus;
  for (int i = 0; i < repeat; ++i) {
    const double cpu0 = self_cpu_us();
    const auto start = Clock::now();
    const process::RunResult r = run_or_die(command);
    walls.push_back(since_us(start));
    cpus.push_back(self_cpu_us() - cpu0);
    if (r.exit_code != 0 || r.stdout_bytes.size() != expected || r.stderr_bytes.size() != expected)
      die("capture lost bytes: stdout " + std::to_string(r.stdout_bytes.size()) + ", stderr " +
          std::to_string(r.stderr_bytes.size()) + ", expected " + std::to_string(expected) + " each");
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("wall_us=%.1f cpu_us=%.1f maxrss_kib=%ld\n", median(walls), median(cpus), u.ru_maxrss);
  return 0;
}

// The waiting window of a long limit: from this long after the start to this
// long before the limit.
constexpr int window_margin_ms = 100;
constexpr int window_limit_ms = 500;

int time_limit(int threads, int limit_ms) {
  std::vector<double> overshoot(threads);
  const double cpu0 = self_cpu_us();
  const auto begin = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      process::Command command("/bin/sleep");
      command.arg("1000").time_limit(std::chrono::milliseconds(limit_ms));
      const auto start = Clock::now();
      const process::RunResult r = run_or_die(command);
      if (!r.timed_out) die("a never-ending child was not ended by the time limit");
      overshoot[t] = since_us(start) / 1000.0 - limit_ms;
    });
  }
  // With a long limit: the CPU of a window in which every child has been
  // started and nothing is due yet, i.e. what waiting itself costs.
  double window_cpu = -1;
  if (limit_ms >= window_limit_ms) {
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(window_margin_ms));
    const double window_cpu0 = self_cpu_us();
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(limit_ms - window_margin_ms));
    window_cpu = self_cpu_us() - window_cpu0;
  }
  for (auto& w : workers) w.join();
  const double cpu = self_cpu_us() - cpu0;
  std::sort(overshoot.begin(), overshoot.end());
  std::printf("overshoot_ms=%.2f max_overshoot_ms=%.2f cpu_us=%.1f", overshoot[threads / 2], overshoot.back(), cpu);
  if (window_cpu >= 0) std::printf(" window_cpu_us=%.1f window_ms=%d", window_cpu, limit_ms - 2 * window_margin_ms);
  std::printf("\n");
  return 0;
}

int leak(const char* seconds) {
  process::Command command("/bin/sh");
  command.args({"-c", std::string("sleep ") + seconds + " & echo started"});
  const auto start = Clock::now();
  const process::RunResult r = run_or_die(command);
  const double wall = since_us(start);
  if (r.stdout_bytes != "started\n") die("the leaking child's output was lost");
  std::printf("wall_us=%.1f\n", wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "trivial" && argc == 3) return trivial(std::atoi(argv[2]));
  if (mode == "capture" && (argc == 4 || argc == 5))
    return capture(argv[2], std::atol(argv[3]), argc == 5 ? std::max(1, std::atoi(argv[4])) : 1);
  if (mode == "time-limit" && argc == 4) return time_limit(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "leak" && argc == 3) return leak(argv[2]);
  std::fprintf(stderr,
               "usage: process_driver trivial RUNS | capture WRITER MIB [N] | time-limit THREADS MS | leak SECONDS\n");
  return 64;
}
