// A quon.exe that misbehaves on purpose, for proving that the handoff cases
// catch the faults they exist for. It is the real CLI (quon::run) with its
// inputs and outputs bent by QUON_FAULT, which holds one fault per line:
//   exit:N               end with code N instead of the real one
//   signal[:N]           end by signal N (default SIGKILL) after the command ran;
//                        on Windows with the exception status standing for it
//   hang                 never finish
//   flood:STREAM         write to STREAM (stdout or stderr) without end
//   stderr-to-stdout     write what belongs on stderr to stdout (and the reverse:
//   stdout-to-stderr)
//   drop:TEXT            remove TEXT wherever it is printed
//   replace:FROM=TO      print TO instead of FROM
//   truncate-after:TEXT  cut each printed line after TEXT
//   extra-stderr:TEXT    print the line TEXT on stderr at the end (extra-stdout: likewise)
//   hide-env:NAME        behave as if NAME were not set
//   any-plugin           take the install path of whichever plugin comes first,
//                        without checking that a quon.exe is there
//   trust-install-path   hand off to <installPath>/quon.exe without checking
//                        that it exists or is the running program
//   no-self-check        hand off to an existing copy even when it is this program
//   delete-inbox:NAME    delete inbox/NAME of every listener after the command
//   rewrite-inbox:NAME   rewrite inbox/NAME of every listener with other bytes
//   orphan               leave a process behind that sleeps for a minute, its
//                        output streams closed
//   hold                 leave a process behind that sleeps for a minute with
//                        the output streams still open
//   escape               the same, trying to leave the run: in a session of its
//                        own (setsid), out of the process group the harness
//                        started; on Windows, breaking away from the job
//   daemon               an orphan (streams closed) that tries to leave likewise
//   undeletable          create $HOME/undeletable, which cannot be removed
//                        (see faulty_os::make_undeletable)
//   only-with:NAME       the other faults apply only when NAME is set (to bend
//                        one launch of a case that launches twice)
// Without QUON_FAULT it behaves exactly like quon.exe.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cases/faulty_os.h"
#include "quon/app.h"
#include "quon/os.h"
#include "handoff/decision.h"
#include "handoff/install_path.h"

namespace fs = std::filesystem;

namespace {

struct Fault {
  std::string name, arg;
};

std::vector<Fault> read_faults() {
  std::vector<Fault> faults;
  const char* text = std::getenv("QUON_FAULT");
  std::istringstream in(text ? text : "");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto colon = line.find(':');
    faults.push_back({line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 1)});
  }
  for (const Fault& f : faults)
    if (f.name == "only-with" && !std::getenv(f.arg.c_str())) return {};
  return faults;
}

const std::vector<Fault> faults = read_faults();

const Fault* fault(const std::string& name) {
  for (const Fault& f : faults)
    if (f.name == name) return &f;
  return nullptr;
}

std::string bend(std::string text) {
  for (const Fault& f : faults) {
    if (f.name == "drop" || f.name == "replace") {
      const auto eq = f.arg.find('=');
      const std::string from = f.name == "drop" ? f.arg : f.arg.substr(0, eq);
      const std::string to = f.name == "drop" || eq == std::string::npos ? "" : f.arg.substr(eq + 1);
      for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    } else if (f.name == "truncate-after") {
      for (auto at = text.find(f.arg); at != std::string::npos; at = text.find(f.arg, at + f.arg.size())) {
        const auto end = text.find('\n', at + f.arg.size());
        text.erase(at + f.arg.size(), end == std::string::npos ? std::string::npos : end - at - f.arg.size());
      }
    }
  }
  return text;
}

quon::Output out_buffer, err_buffer;

void write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void flush_bent() {
  std::string out = bend(out_buffer.take()), err = bend(err_buffer.take());
  write_all(fault("stdout-to-stderr") ? stderr : stdout, out);
  write_all(fault("stderr-to-stdout") ? stdout : stderr, err);
}

nlohmann::json read_registry(const fs::path& home) {
  std::ifstream in(handoff::registry_path_for_home(home));
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

std::optional<std::string> install_path_of_any_plugin(const fs::path& home) {
  const auto doc = read_registry(home);
  if (!doc.is_object() || !doc.contains("plugins") || !doc["plugins"].is_object()) return std::nullopt;
  for (const auto& [id, entries] : doc["plugins"].items())
    if (entries.is_array() && !entries.empty() && entries[0].is_object() && entries[0].contains("installPath") &&
        entries[0]["installPath"].is_string())
      return entries[0]["installPath"].get<std::string>();
  return std::nullopt;
}

handoff::HandoffProbe bent_handoff(const fs::path& home, quon::Host::FindSelf self) {
  if (fault("any-plugin")) {
    handoff::HandoffProbe p;
    if (auto dir = install_path_of_any_plugin(home)) p.target = fs::path(*dir) / handoff::cli_file_name;
    return p;
  }
  if (fault("trust-install-path") || fault("no-self-check")) {
    const auto doc = read_registry(home);
    handoff::HandoffProbe p;
    if (auto dir = handoff::extract_install_path(doc)) {
      fs::path target = fs::path(std::string(*dir)) / handoff::cli_file_name;
      std::error_code ec;
      if (fault("trust-install-path") || fs::exists(target, ec)) p.target = target;
    }
    return p;
  }
  return handoff::find_pending_handoff(home, self);
}

void touch_inboxes(const std::string& name, bool remove) {
  const char* kvt = std::getenv("KVT_HOME");
  if (!kvt) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(kvt) / "quonery", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path file = it->path() / "inbox" / name;
    if (remove) fs::remove(file, ec);
    else if (fs::exists(file, ec)) std::ofstream(file, std::ios::trunc) << "rewritten by a faulty CLI";
  }
}

}  // namespace

int main(int argc, char** argv) {
  faulty_os::note_process();
  faulty_os::sleep_if_left_behind();
  quon::os::use_binary_standard_streams();
  if (fault("hang"))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  if (const Fault* f = fault("flood")) {
    static const std::string line(4096, 'y');
    std::FILE* stream = f->arg == "stderr" ? stderr : stdout;
    while (std::fwrite(line.data(), 1, line.size(), stream) == line.size()) {
    }
    return 1;
  }
  quon::Host host;
  host.getenv = [](const std::string& name) -> std::optional<std::string> {
    for (const Fault& f : faults)
      if (f.name == "hide-env" && f.arg == name) return std::nullopt;
    return quon::os::environment_variable(name);
  };
  host.find_handoff = bent_handoff;
  host.out = &out_buffer;
  host.err = &err_buffer;
  host.flush = flush_bent;
  int code = quon::run(quon::os::command_line_arguments(argc, argv), host);
  for (const Fault& f : faults) {
    if (f.name == "extra-stderr") err_buffer << f.arg << "\n";
    if (f.name == "extra-stdout") out_buffer << f.arg << "\n";
    if (f.name == "delete-inbox") touch_inboxes(f.arg, true);
    if (f.name == "rewrite-inbox") touch_inboxes(f.arg, false);
    if (f.name == "exit") code = std::atoi(f.arg.c_str());
    if (f.name == "undeletable")
      if (const char* home = std::getenv("HOME")) faulty_os::make_undeletable(fs::path(home) / "undeletable");
  }
  flush_bent();
  using faulty_os::Leftover;
  for (const auto& [name, kind] : {std::pair{"hold", Leftover::hold}, std::pair{"orphan", Leftover::orphan},
                                   std::pair{"escape", Leftover::escape}, std::pair{"daemon", Leftover::daemon}})
    if (fault(name)) faulty_os::leave_behind(kind);
  if (const Fault* f = fault("signal")) faulty_os::end_forcibly(f->arg.empty() ? 0 : std::atoi(f->arg.c_str()));
  return code;
}
