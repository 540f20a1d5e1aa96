// Starting and waiting for a child by hand, for POSIX-only tests that need its
// pid or hand it descriptors of their own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

extern char** environ;  // POSIX: declared by no header

namespace test_support {

// Held by spawn_child and close_on_exec_pipe: no child started here inherits
// a pipe between its creation and the marking of its ends.
inline std::mutex& descriptor_gate() {
  static std::mutex gate;
  return gate;
}

// Makes a pipe whose ends are closed on exec, with pipe and fcntl, while no
// child starts (neither by spawn_child nor by the process runner). Returns ""
// or the failed call and the reason.
inline std::string close_on_exec_pipe(int ends[2]) {
  const std::lock_guard<std::mutex> no_spawn_child(descriptor_gate());
  const process::ProgramWriteLock no_process_starts;
  if (::pipe(ends) != 0) return std::string("pipe: ") + std::strerror(errno);
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int e = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      return std::string("fcntl FD_CLOEXEC: ") + std::strerror(e);
    }
  }
  return "";
}

// Starts `program` with `args`, the inherited environment plus
// `env_additions` ("NAME=value", replacing inherited ones), stdin /dev/null,
// stdout and stderr on the given descriptors, in a process group of its own,
// with default signal handling. For tests that need the child's pid or hand
// it descriptors of their own (a pipe they close). Returns the pid, or -1
// with the reason in `error`.
inline pid_t spawn_child(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env_additions, int stdout_fd, int stderr_fd,
                         std::string& error) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env_additions);
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& added : env_additions) replaced |= added.substr(0, added.find('=')) == entry.substr(0, entry.find('='));
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  std::unique_lock<std::mutex> gate(descriptor_gate());
  const int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  gate.unlock();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    error = "posix_spawn " + program + ": " + std::strerror(err);
    return -1;
  }
  return pid;
}

// The wait status of child `pid` once it has ended, or nothing when it still
// runs after `limit` (it is then killed with its process group, and reaped).
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
