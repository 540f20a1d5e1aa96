// The stand-in quon.exe's listener on POSIX, with real processes: one
// listener per id however many start at once, ids of dead listeners, state
// folders swapped under a running listener, stopping, and the listener's
// durable writes and sleeps with system calls failing or interrupted.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/fixtures.h"
#include "helpers/system_facts.h"
#include "platform/folder.h"
#include "platform/process_facts.h"
#include "quon/os.h"
#include "quon_test.h"

using namespace quon_test;

namespace {

// Rounds of the loops below: a few in the suite, more on request.
int rounds(const char* variable, int in_suite) {
  const char* v = std::getenv(variable);
  return v && std::atoi(v) > 0 ? std::atoi(v) : in_suite;
}

// A quon.exe started in the background with its output in files.
struct Background {
  pid_t pid = -1;
  fs::path out, err;
  int status = -1;

  // Waits up to `limit` for the process to end; false when it still runs.
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
  ~Background() {
    if (pid > 0 && status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

// Starts quon.exe for `home` with `args`, `extra` environment entries and its
// streams in files of `logs`. When `gate` is a pipe, the child waits for its
// write end to close before it starts quon, so several start at once.
void start(Background& b, const fs::path& home, const std::vector<std::string>& args, const fs::path& logs,
           const std::string& tag, const int* gate = nullptr, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  const process::Command command = cli_command_for_home(home);
  b.out = logs / (tag + ".out");
  b.err = logs / (tag + ".err");
  std::vector<std::string> argv_text{"quon.exe"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  b.pid = ::fork();
  ASSERT_GE(b.pid, 0);
  if (b.pid == 0) {
    for (const auto& [name, value] : command.environment_additions()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("QUON_HANDOFF_CHILD");
    for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = ::open(b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (gate) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::close(gate[0]);
    }
    ::execv(command.program().c_str(), argv.data());
    ::_exit(127);
  }
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- one listener per id ------------------------------------------------------

// Ten listeners of one id started at the same moment: exactly one listens,
// the other nine print the duplicate line and exit 1. A handoff child still
// passes while the winner listens. Every other trial starts with the lock a
// hard link to a file elsewhere that reads like a pid, so the ten race
// through the lock's replacement: still one winner, the others name it, and
// the other file stays as it was.
TEST(QuonListenerGuard, ExactlyOneOfTenSimultaneousListenersWins) {
  const int trials = rounds("QUON_RACE_ROUNDS", 6);
  for (int trial = 0; trial < trials; ++trial) {
    const auto home = make_isolated_home();
    auto logs = fixtures::make_temp_dir();
    const bool linked_lock = trial % 2 == 1;
    if (linked_lock) {
      fs::create_directories(home.path() / ".kvt" / "quonery" / "race");
      std::ofstream(logs.path() / "outside") << "12345\n";
      fs::create_hard_link(logs.path() / "outside", home.path() / ".kvt" / "quonery" / "race" / "lock");
    }
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<Background> racers(10);
    for (std::size_t i = 0; i < racers.size(); ++i)
      start(racers[i], home.path(), {"poll", "race", "listen", "--pulse-interval", "600"}, logs.path(), std::to_string(i), gate);
    ::close(gate[0]);
    ::close(gate[1]);  // all ten go

    // Nine end with DUPLICATE; one keeps listening.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<Background*> running;
    for (;;) {
      running.clear();
      for (auto& r : racers)
        if (r.status == -1 && !r.wait(0ms)) running.push_back(&r);
      if (running.size() <= 1 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    for (auto& r : racers) {
      if (r.status == -1) continue;
      const std::string err = read(r.err);
      EXPECT_EQ(r.exit_code(), 1) << err;
      EXPECT_EQ(err.rfind("DUPLICATE: listener race is already held by ", 0), 0u) << err;
    }
    ASSERT_EQ(running.size(), 1u) << "trial " << trial << ": live listeners";
    const fs::path dir = home.path() / ".kvt" / "quonery" / "race";
    ASSERT_TRUE(wait_for_file(dir / "ready", 5s));
    const auto info = nlohmann::json::parse(read(dir / "info.json"));
    EXPECT_EQ(info["pid"], running[0]->pid) << "the winner is the one recorded";
    for (auto& r : racers) {
      if (&r != running[0]) {
        EXPECT_EQ(read(r.err), "DUPLICATE: listener race is already held by pid " + std::to_string(running[0]->pid) + "\n");
      }
    }

    // A handoff child takes over from the copy that holds the id for it.
    if (trial == 0) {
      Background child;
      start(child, home.path(), {"poll", "race", "listen", "--once"}, logs.path(), "child", nullptr, {{"QUON_HANDOFF_CHILD", "1"}});
      ASSERT_TRUE(child.wait(10s));
      EXPECT_EQ(child.exit_code(), 0) << read(child.err);
      EXPECT_EQ(read(child.out), "PULSE_TRIGGER race messages=0\n");
    }
    ::kill(running[0]->pid, SIGTERM);
    ASSERT_TRUE(running[0]->wait(10s));
    EXPECT_EQ(running[0]->exit_code(), 128 + SIGTERM);
    if (linked_lock) {
      EXPECT_EQ(read(logs.path() / "outside"), "12345\n") << "trial " << trial;
      EXPECT_EQ(fs::hard_link_count(logs.path() / "outside"), 1u) << "trial " << trial;
    }
  }
}

// A state file that is a hard link to a file elsewhere (as a `cp -al` or
// `rsync --link-dest` snapshot of the state folder leaves them) is never
// written through: the other file keeps its text, and the folder gets a file
// of its own.
TEST(QuonListenerState, HardLinkedStateFilesAreNeverWrittenThrough) {
  for (const char* name : {"lock", "info.json", "ready"}) {
    const auto home = make_isolated_home();
    auto elsewhere = fixtures::make_temp_dir();
    const fs::path outside = elsewhere.path() / "outside.txt";
    std::ofstream(outside) << "not the listener's\n";
    const fs::path dir = home.path() / ".kvt" / "quonery" / "linked";
    fs::create_directories(dir);
    fs::create_hard_link(outside, dir / name);
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "linked", "listen", "--once"}));
    EXPECT_EQ(out.exit_code, 0) << name << ": " << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "PULSE_TRIGGER linked messages=0\n") << name;
    EXPECT_EQ(read(outside), "not the listener's\n") << name;
    EXPECT_EQ(fs::hard_link_count(outside), 1u) << name;
    EXPECT_EQ(fs::hard_link_count(dir / "lock"), 1u) << name;
  }
}

// The claim ends with its holder however it ends: after a SIGKILL the id is
// free at once.
TEST(QuonListenerGuard, ClaimOfAKilledListenerIsFree) {
  const auto home = make_isolated_home();
  auto logs = fixtures::make_temp_dir();
  const fs::path dir = home.path() / ".kvt" / "quonery" / "killed";
  Background first;
  start(first, home.path(), {"poll", "killed", "listen"}, logs.path(), "first");
  ASSERT_TRUE(wait_for_file(dir / "ready", 10s));
  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(first.wait(10s));
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "killed", "listen", "--once"}));
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "PULSE_TRIGGER killed messages=0\n");
}

// A listener records when its process started; a live process that was given
// a dead listener's pid is not that listener. States without the start time
// (older listeners, other programs) still hold the id while their pid lives.
TEST(QuonListenerGuard, AReusedPidDoesNotKeepTheId) {
  const auto home = make_isolated_home();
  auto logs = fixtures::make_temp_dir();
  const fs::path dir = home.path() / ".kvt" / "quonery" / "reused";
  // Start times count clock ticks: let two pass since this process started
  // (CTest starts it just before), so the listener's cannot equal ours.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / ::sysconf(_SC_CLK_TCK) + 1));
  Background listener;
  start(listener, home.path(), {"poll", "reused", "listen"}, logs.path(), "listener");
  ASSERT_TRUE(wait_for_file(dir / "ready", 10s));
  const auto info = nlohmann::json::parse(read(dir / "info.json"));
  ASSERT_TRUE(info.contains("pid_start_time") && info["pid_start_time"].is_number_unsigned()) << info.dump();
  EXPECT_EQ(info["pid"], listener.pid);
  ::kill(listener.pid, SIGKILL);
  ASSERT_TRUE(listener.wait(10s));

  // The killed listener's state, its pid now given to this live process.
  const std::string self = std::to_string(::getpid());
  const std::string dead_start = info["pid_start_time"].dump();
  ASSERT_NE(dead_start, std::to_string(platform::process_start_time(::getpid()).value_or(0)));
  struct Row { std::string info; bool online; };
  const Row rows[] = {
      {R"({"pid":)" + self + R"(,"pid_start_time":)" + dead_start + R"(,"state":"listener"})", false},
      {R"({"pid":)" + self + R"(,"state":"listener"})", true},
      {R"({"pid":)" + self + R"(,"pid_start_time":"x","state":"listener"})", true},
  };
  for (const Row& row : rows) {
    std::ofstream(dir / "info.json", std::ios::trunc) << row.info;
    const auto all = run_quon(cli_command_for_home(home.path()).args({"list", "--all"}));
    EXPECT_EQ(all.stdout_text, "reused\t" + std::string(row.online ? "online" : "offline") + "\tpid " + self + "\n") << row.info;
    const auto listen = run_quon(cli_command_for_home(home.path()).args({"poll", "reused", "listen", "--once"}));
    EXPECT_EQ(listen.exit_code, row.online ? 1 : 0) << row.info << ": " << listen.stderr_text;
  }
}

// ---- state folders swapped while a listener works ------------------------------

// A loop swaps the id folder with a link to another folder that looks like
// one (an inbox with messages) while listeners set up. Whatever the timing,
// nothing in that other folder is read into, written or removed.
TEST(QuonListenerState, SwappingTheIdFolderForALinkTouchesNothingElsewhere) {
  const int runs = rounds("QUON_SWAP_ROUNDS", 40);
  const auto home = make_isolated_home();
  auto elsewhere = fixtures::make_temp_dir();
  const fs::path victim = elsewhere.path() / "victim";
  fs::create_directories(victim / "inbox");
  std::ofstream(victim / "inbox" / "precious.msg") << "keep";
  std::ofstream(victim / "keep.txt") << "keep";
  const fs::path quonery = home.path() / ".kvt" / "quonery";
  fs::create_directories(quonery / "swap" / "inbox");
  fs::create_directory_symlink(victim, quonery / "swap-link");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const int dir = ::open(quonery.c_str(), O_RDONLY | O_DIRECTORY);
    while (!stop.load()) {
      if (test_support::system_facts::swap_entries(dir, "swap", "swap-link") == 0) ++swaps;
    }
    ::close(dir);
  });
  int listened = 0;
  for (int run = 0; run < runs; ++run) {
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "swap", "listen", "--once", "--setup"}));
    listened += out.exit_code == 0;
    if (out.exit_code != 0) {
      EXPECT_NE(out.stderr_text.find("is a symbolic link; refusing to use it"), std::string::npos) << out.stderr_text;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  RecordProperty("listened", listened);
  RecordProperty("swaps", static_cast<int>(swaps.load()));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(victim)) left.push_back(fs::relative(e.path(), victim).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"inbox", "inbox/precious.msg", "keep.txt"})) << listened << " of " << runs << " listened";
}

// ---- stopping ---------------------------------------------------------------------

// Intervals below a millisecond are refused; at the shortest one allowed the
// listener still takes SIGINT and SIGTERM.
TEST(QuonListenerStop, ShortestIntervalStillStops) {
  for (const char* tiny : {"1e-9", "0.0009", "1e-300"}) {
    const auto home = make_isolated_home();
    const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "tiny", "listen", "--pulse-interval", tiny}));
    EXPECT_EQ(out.exit_code, 64) << tiny;
    EXPECT_EQ(out.stderr_text, std::string("quon poll: --pulse-interval takes seconds between 0.001 and 86400, got '") + tiny + "'\n");
  }
  for (const int sig : {SIGINT, SIGTERM}) {
    const auto home = make_isolated_home();
    auto logs = fixtures::make_temp_dir();
    Background fast;
    start(fast, home.path(), {"poll", "fast", "listen", "--pulse-interval", "0.001"}, logs.path(), "fast");
    ASSERT_TRUE(wait_for_file(home.path() / ".kvt" / "quonery" / "fast" / "ready", 10s));
    std::this_thread::sleep_for(50ms);
    ::kill(fast.pid, sig);
    ASSERT_TRUE(fast.wait(10s)) << "signal " << sig << " did not stop it";
    EXPECT_EQ(fast.exit_code(), 128 + sig);
  }
}

// A stop signal already pending is taken even when no time is left to wait.
TEST(QuonListenerStop, PendingStopSignalEndsAZeroSleep) {
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  quon::os::hold_stop_signals();
  ::pthread_kill(::pthread_self(), SIGTERM);
  EXPECT_EQ(quon::os::sleep_or_signal(0), SIGTERM);
  EXPECT_EQ(quon::os::sleep_or_signal(0), 0) << "taken once";
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ---- the default listener ------------------------------------------------------------

// Without options, `poll <id> listen` is a listener that stays: it pulses at
// once, records itself, keeps running (the default interval is 30 s), and on
// SIGINT records that it stopped.
TEST(QuonListenerDefaults, ListenerWithoutOptionsStaysAndLeavesCleanly) {
  const auto home = make_isolated_home();
  auto logs = fixtures::make_temp_dir();
  const fs::path dir = home.path() / ".kvt" / "quonery" / "plain";
  Background listener;
  start(listener, home.path(), {"poll", "plain", "listen"}, logs.path(), "plain");
  ASSERT_TRUE(wait_for_file(dir / "ready", 10s));
  const auto info = nlohmann::json::parse(read(dir / "info.json"));
  EXPECT_EQ(info["pid"], listener.pid);
  EXPECT_EQ(info["state"], "listener");
  EXPECT_EQ(info["mode"], "listen");
  EXPECT_EQ(info["quon_id"], "plain");
  const auto online = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(online.stdout_text, "plain\tonline\tpid " + std::to_string(listener.pid) + "\n");
  EXPECT_FALSE(listener.wait(500ms)) << "a listener without --once keeps running: " << read(listener.err);
  EXPECT_EQ(read(listener.out), "PULSE_TRIGGER plain messages=0\n") << "one pulse at once, the next after 30 s";

  ::kill(listener.pid, SIGINT);
  ASSERT_TRUE(listener.wait(10s));
  EXPECT_EQ(listener.exit_code(), 128 + SIGINT);
  EXPECT_EQ(read(listener.err), "");
  EXPECT_FALSE(fs::exists(dir / "ready"));
  const auto after = nlohmann::json::parse(read(dir / "info.json"));
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_EQ(after["pid"], listener.pid);
  const auto offline = run_quon(cli_command_for_home(home.path()).arg("list"));
  EXPECT_EQ(offline.stdout_text, "");
}

// Pulses come every interval and count what is in the inbox then.
TEST(QuonListenerDefaults, PulsesRepeatAndCountNewMessages) {
  const auto home = make_isolated_home();
  auto logs = fixtures::make_temp_dir();
  const fs::path dir = home.path() / ".kvt" / "quonery" / "pulsing";
  Background listener;
  start(listener, home.path(), {"poll", "pulsing", "listen", "--pulse-interval", "0.05"}, logs.path(), "pulsing");
  ASSERT_TRUE(wait_for_file(dir / "ready", 10s));
  for (int i = 0; i < 1000 && read(listener.out).empty(); ++i) std::this_thread::sleep_for(2ms);
  std::ofstream(dir / "inbox" / "one.msg") << "1";
  std::this_thread::sleep_for(400ms);
  ::kill(listener.pid, SIGTERM);
  ASSERT_TRUE(listener.wait(10s));
  EXPECT_EQ(listener.exit_code(), 128 + SIGTERM);
  std::istringstream lines(read(listener.out));
  std::vector<std::string> pulses;
  for (std::string line; std::getline(lines, line);) pulses.push_back(line);
  ASSERT_GE(pulses.size(), 3u) << read(listener.out);
  EXPECT_EQ(pulses.front(), "PULSE_TRIGGER pulsing messages=0");
  EXPECT_EQ(pulses.back(), "PULSE_TRIGGER pulsing messages=1");
  for (const auto& p : pulses) EXPECT_TRUE(p == "PULSE_TRIGGER pulsing messages=0" || p == "PULSE_TRIGGER pulsing messages=1") << p;
}

// ---- durable writes with failing steps -------------------------------------------

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each step of the durable write failing in turn: the failure is reported
// with the step's call and file, the old text stays whole unless the rename
// was done, and no temporary file is left.
TEST(QuonDurableWrite, EachFailingStepIsReportedAndLeavesNoTemporaryFile) {
  struct Row { const char* step; const char* call; bool replaced; };
  const Row rows[] = {
      {"open", "openat ", false}, {"write", "write ", false},   {"fsync", "fsync ", false},
      {"close", "close ", false}, {"rename", "renameat ", false}, {"fsync folder", "fsync ", true},
  };
  for (const Row& row : rows) {
    auto temp = fixtures::make_temp_dir();
    std::ofstream(temp.path() / "state.json") << "old";
    const platform::Folder folder = open_folder(temp.path());
    ASSERT_TRUE(folder);
    platform::inject_write_failures([&](std::string_view step) { return step == row.step ? EIO : 0; });
    const std::string failure = failure_text(folder.write_file_durably("state.json", "new"));
    platform::inject_write_failures({});
    EXPECT_EQ(failure.rfind(row.call, 0), 0u) << row.step << ": " << failure;
    EXPECT_NE(failure.find("(os error " + std::to_string(EIO) + ")"), std::string::npos) << row.step << ": " << failure;
    EXPECT_EQ(read(temp.path() / "state.json"), row.replaced ? "new" : "old") << row.step;
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"state.json"}) << row.step;
  }
  // And without a failure, the new text and nothing else.
  auto temp = fixtures::make_temp_dir();
  const platform::Folder folder = open_folder(temp.path());
  EXPECT_EQ(failure_text(folder.write_file_durably("state.json", "new")), "");
  EXPECT_EQ(read(temp.path() / "state.json"), "new");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"state.json"});
}

// A temporary file left by an earlier writer of the same pid, and hard
// linked elsewhere since: the write makes a file of its own instead of
// truncating the other.
TEST(QuonDurableWrite, StaleTemporaryHardLinkIsNotWrittenThrough) {
  auto temp = fixtures::make_temp_dir();
  auto elsewhere = fixtures::make_temp_dir();
  std::ofstream(elsewhere.path() / "outside.txt") << "kept";
  fs::create_hard_link(elsewhere.path() / "outside.txt", temp.path() / ("state.json.tmp-" + std::to_string(::getpid())));
  const platform::Folder folder = open_folder(temp.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(failure_text(folder.write_file_durably("state.json", "new")), "");
  EXPECT_EQ(read(temp.path() / "state.json"), "new");
  EXPECT_EQ(read(elsewhere.path() / "outside.txt"), "kept");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"state.json"});
}

// The same through the CLI: when its state cannot be recorded (info.json is
// a folder with something in it, so the rename fails) the listener says so
// and exits 1, leaving no temporary file.
TEST(QuonDurableWrite, ListenerThatCannotRecordItsStateFails) {
  const auto home = make_isolated_home();
  const fs::path dir = home.path() / ".kvt" / "quonery" / "blocked";
  fs::create_directories(dir / "info.json" / "occupied");
  const auto out = run_quon(cli_command_for_home(home.path()).args({"poll", "blocked", "listen", "--once"}));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text.rfind("quon poll: cannot record the listener state: renameat ", 0), 0u) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"inbox", "info.json", "lock"}));
}

// ---- sleeps interrupted by signal handlers ------------------------------------------

extern "C" void count_signal(int) {}

// Sleeps run their whole time though a handled signal interrupts them again
// and again (a back-off that gave up early would retry too soon).
TEST(QuonSleeps, HandledSignalsDoNotCutSleepsShort) {
  struct sigaction action{};
  action.sa_handler = count_signal;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t sleeper = ::pthread_self();
  const std::function<void()> sleeps[] = {[] { quon::os::pause_ms(200); },
                                          [] { EXPECT_EQ(quon::os::sleep_or_signal(0.2), 0); }};
  for (const auto& sleep : sleeps) {
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
      while (!done.load()) {
        ::pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto begin = std::chrono::steady_clock::now();
    sleep();
    const auto slept = std::chrono::steady_clock::now() - begin;
    done = true;
    interrupter.join();
    EXPECT_GE(slept, 200ms);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
