/*
 * Starts the harness as a child process, sends it signals, waits for its end and finds processes
 * of its run by an environment entry. The constructor records either a pid or an error in State,
 * which the other Harness methods share; callers check start_error() before signalling, as the pid
 * stays -1 until a child starts. RunMarker works apart from that state: the entry from variables()
 * must be in the child's environment for alive_now() to find anything.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cases/harness_os.h"
#include "helpers/posix_child.h"
#include "helpers/system_facts.h"

namespace harness_os {
namespace {

// The whole path: unique to the run, as the directory is.
std::string mark_of(const std::filesystem::path& notes) { return "LEAVE_NOTHING_MARK=" + notes.string(); }

}  // namespace

std::vector<std::string> temp_dir_variables(const std::string& dir) { return {"TMPDIR=" + dir}; }

std::vector<std::string> RunMarker::variables() const { return {mark_of(notes_)}; }

// Descendants inherit the entry, so even one that moved to another session or process group is
// found as long as it keeps its environment.
std::vector<int> RunMarker::alive_now(const Harness&) const { return test_support::system_facts::processes_with_environment_entry(mark_of(notes_)); }

void RunMarker::end_survivors(const Harness& harness) const {
  for (int pid : alive_now(harness)) ::kill(pid, SIGKILL);
}

struct Harness::State {
  pid_t pid = -1;
  bool ended = false;
  int reader_fd = -1;
  std::string error;
};

Harness::Harness(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& variables, const std::filesystem::path& stdout_file,
                 const std::filesystem::path& stderr_file)
    : state_(std::make_unique<State>()) {
  const int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int out_fd = -1;
  // An empty path selects a pipe, whose read end stays here until close_output_reader() or the
  // destructor closes it.
  if (stdout_file.empty()) {
    int ends[2];
    if (std::string error = test_support::close_on_exec_pipe(ends); !error.empty()) {
      state_->error = error;
    } else {
      state_->reader_fd = ends[0];
      out_fd = ends[1];
    }
  } else {
    out_fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  if (state_->error.empty() && (out_fd < 0 || err_fd < 0))
    state_->error = std::string("open the harness's output: ") + std::strerror(errno);
  if (state_->error.empty())
    state_->pid = test_support::spawn_child(program, args, variables, out_fd, err_fd, state_->error);
  // The child has its own copies; a write end kept open here would prevent end of file on the
  // pipe.
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
}

Harness::~Harness() {
  // The negative pid addresses the process group with the harness's pid as its id, and waitpid
  // then reaps the harness.
  if (state_->pid > 0 && !state_->ended) {
    ::kill(-state_->pid, SIGKILL);
    ::waitpid(state_->pid, nullptr, 0);
  }
  if (state_->reader_fd >= 0) ::close(state_->reader_fd);
}

const std::string& Harness::start_error() const { return state_->error; }

void Harness::interrupt() { ::kill(state_->pid, SIGINT); }

void Harness::terminate() { ::kill(state_->pid, SIGTERM); }

void Harness::kill() { ::kill(state_->pid, SIGKILL); }

bool Harness::terminate_is_handled() { return true; }

std::string Harness::send_posix_signal(const std::string& name) {
  const int number = name == "SIGHUP" ? SIGHUP : name == "SIGQUIT" ? SIGQUIT : name == "SIGTERM" ? SIGTERM
                     : name == "SIGINT" ? SIGINT : 0;
  // Zero marks an unknown name; passed to kill it would only probe the process and report success.
  if (number == 0) return "no signal named " + name;
  if (::kill(state_->pid, number) != 0) return "kill " + name + ": " + std::strerror(errno);
  return "";
}

bool Harness::has_posix_signals() { return true; }

void Harness::close_output_reader() {
  if (state_->reader_fd >= 0) ::close(state_->reader_fd);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  state_->reader_fd = -1;
}

std::optional<Ending> Harness::wait(std::chrono::seconds limit) {
  if (state_->pid <= 0) return std::nullopt;
  state_->ended = true;
  const auto status = test_support::wait_for_child(state_->pid, limit);
  if (!status) return std::nullopt;
  Ending ending;
  // Exiting with 101 gives exit_code 101; death by SIGKILL gives forced, no exit_code and the text
  // "wait status 9".
  if (WIFEXITED(*status)) {
    ending.exit_code = WEXITSTATUS(*status);
    ending.text = "exit code " + std::to_string(*ending.exit_code);
  } else {
    ending.forced = WIFSIGNALED(*status);
    ending.text = "wait status " + std::to_string(*status);
  }
  return ending;
}

}  // namespace harness_os
