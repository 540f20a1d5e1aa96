// The wait for signals and the signal watch (platform/signals.h), with real
// signals sent to this process. Every signal used is blocked for each test
// (a signal nobody takes stays pending instead of ending the tests) and
// taken again before the test ends.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace {

using namespace std::chrono_literals;

const platform::SignalSet waited{SIGINT, SIGTERM};

class Signals : public ::testing::Test {
 protected:
  // SIGHUP is blocked too, but waited for by no test: one outside the set.
  Signals() : block_({SIGINT, SIGTERM, SIGHUP}) {}

  ~Signals() override {
    while (platform::wait_for_signal({SIGINT, SIGTERM, SIGHUP}, 0ns) != 0) {
    }
  }

 private:
  platform::ScopedSignalBlock block_;
};

bool blocked_here(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// Waits up to 10 s for `done`; whether it came.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

extern "C" void ignore_signal(int) {}

TEST_F(Signals, WaitTakesWhatComesBeforeAndDuringItAndNothingElse) {
  struct Row {
    const char* what;
    std::vector<int> pending_before;   // sent to the process before the wait
    int sent_during;                   // sent 50 ms into the wait (0: none)
    bool handled_signals_during;       // SIGUSR1, with a handler, every 5 ms
    std::chrono::milliseconds limit;
    std::vector<int> taken;            // by the wait and zero waits after it, sorted
  };
  const Row rows[] = {
      {"a pending signal is taken at once, even with no time", {SIGTERM}, 0, false, 0ms, {SIGTERM}},
      {"nothing pending and no time: nothing", {}, 0, false, 0ms, {}},
      {"nothing comes: the whole time passes", {}, 0, false, 100ms, {}},
      {"two pending signals: one for each wait, none lost", {SIGINT, SIGTERM}, 0, false, 0ms, {SIGINT, SIGTERM}},
      {"a signal sent during the wait ends it", {}, SIGTERM, false, 30000ms, {SIGTERM}},
      {"a pending signal outside the set is not taken", {SIGHUP}, 0, false, 100ms, {}},
      {"handlers of other signals do not cut the wait short", {}, 0, true, 200ms, {}},
      {"nor keep a signal sent meanwhile from ending it", {}, SIGINT, true, 30000ms, {SIGINT}},
  };
  struct sigaction handler{};
  handler.sa_handler = ignore_signal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const int sig : row.pending_before) ASSERT_EQ(::kill(::getpid(), sig), 0);
    const pthread_t waiter = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
      const auto started = std::chrono::steady_clock::now();
      bool sent = row.sent_during == 0;
      while (!done.load()) {
        if (!sent && std::chrono::steady_clock::now() - started >= 50ms) {
          ::kill(::getpid(), row.sent_during);
          sent = true;
        }
        if (row.handled_signals_during) ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto begin = std::chrono::steady_clock::now();
    std::vector<int> taken;
    int sig = platform::wait_for_signal(waited, row.limit);
    const auto waited_for = std::chrono::steady_clock::now() - begin;
    done = true;
    sender.join();
    for (; sig != 0; sig = platform::wait_for_signal(waited, 0ns)) taken.push_back(sig);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, row.taken);
    if (row.taken.empty()) {
      EXPECT_GE(waited_for, row.limit);
    }
    if (row.pending_before == std::vector<int>{SIGHUP}) {
      EXPECT_TRUE(pending(SIGHUP)) << "the signal outside the set was taken";
    }
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// What a watch reported, and on which thread.
struct Reports {
  std::mutex mutex;
  std::vector<int> signals;
  std::vector<std::thread::id> threads;
  std::atomic<int> ticks{0};

  void on_signal(int sig) {
    std::lock_guard lock(mutex);
    signals.push_back(sig);
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return signals.size();
  }
};

platform::Result<platform::SignalWatch> watch_into(Reports& reports, std::chrono::milliseconds period) {
  return platform::SignalWatch::start(
      waited, [&reports](int sig) { reports.on_signal(sig); }, [&reports] { ++reports.ticks; }, period);
}

TEST_F(Signals, WatchPassesOnWhatWasPendingBeforeItStartReturns) {
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  Reports reports;
  auto watch = watch_into(reports, 1h);
  ASSERT_TRUE(watch) << watch.error().describe();
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(reports.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(Signals, WatchReportsEachSignalOnItsOwnThreadAndTicksBetween) {
  Reports reports;
  auto watch = watch_into(reports, 10ms);
  ASSERT_TRUE(watch) << watch.error().describe();
  // One at a time, as a user pressing Ctrl+C again: each is counted.
  const std::vector<int> sent{SIGINT, SIGTERM, SIGINT};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(::kill(::getpid(), sent[i]), 0);
    ASSERT_TRUE(eventually([&] { return reports.count() > i; })) << "signal " << i << " was not reported";
  }
  EXPECT_TRUE(eventually([&] { return reports.ticks.load() >= 2; })) << "no ticks between the signals";
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.signals, sent);
  for (const std::thread::id& thread : reports.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// However long the period, a dropped watch stops at once, and leaves the
// thread's mask as it was: SIGUSR2 (the watch's own) unblocked again, the
// watched signals still blocked, so that one sent afterwards waits.
TEST_F(Signals, DroppedWatchStopsAndLeavesTheMaskAsItWas) {
  ASSERT_FALSE(blocked_here(SIGUSR2));
  Reports reports;
  {
    auto watch = watch_into(reports, 1h);
    ASSERT_TRUE(watch) << watch.error().describe();
    EXPECT_TRUE(blocked_here(SIGUSR2));
  }
  EXPECT_FALSE(blocked_here(SIGUSR2));
  EXPECT_TRUE(blocked_here(SIGTERM));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(platform::wait_for_signal(waited, 0ns), SIGTERM);
  EXPECT_EQ(reports.count(), 0u);
}

// A watch moved out of start()'s result goes on reporting.
TEST_F(Signals, MovedWatchKeepsReporting) {
  Reports reports;
  auto started = watch_into(reports, 10ms);
  ASSERT_TRUE(started) << started.error().describe();
  platform::SignalWatch watch = std::move(started).value();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return reports.count() == 1; }));
}

TEST(ScopedSignalBlock, BlocksForItsLifeAndRestoresTheMaskOfBefore) {
  ASSERT_FALSE(blocked_here(SIGUSR1));
  {
    const platform::ScopedSignalBlock block({SIGUSR1});
    EXPECT_TRUE(blocked_here(SIGUSR1));
    {
      const platform::ScopedSignalBlock again({SIGUSR1});
    }
    EXPECT_TRUE(blocked_here(SIGUSR1)) << "an inner block unblocked what an outer one blocked";
  }
  EXPECT_FALSE(blocked_here(SIGUSR1));
}

}  // namespace
