#include "quon/app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>

#include <nlohmann/json.hpp>

#include "handoff/file_access.h"
#include "quon/os.h"

namespace fs = std::filesystem;

namespace quon {
namespace {

constexpr const char* help_text =
    "Rovudar quon messaging CLI\n"
    "\n"
    "Usage:\n"
    "  quon list [--all]            Show online listeners (--all: offline ones too)\n"
    "  quon whoami                  Show the identity this session sends as\n"
    "  quon poll <id> listen [--once] [--psyche] [--pulse-interval SECONDS] [--setup]\n"
    "                               Listen for messages to <id>, pulsing every SECONDS (default 30)\n"
    "  quon --help                  Show this text\n"
    "\n"
    "When the plugin registry names a newer installed copy, commands run in that copy.\n";

struct Context {
  const Host& host;
  std::ostream& out;
  std::ostream& err;
  bool flag(const char* name) const { return host.getenv(name).value_or("") == "1"; }
};

fs::path kvt_home(const Context& c) {
  if (auto v = c.host.getenv("KVT_HOME"); v && !v->empty()) return *v;
  if (auto h = c.host.getenv("HOME"); h && !h->empty()) return fs::path(*h) / ".kvt";
  return {};
}

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A small JSON state file as an object; nothing when it is missing, not a
// regular file (never blocks on a FIFO), too large or not a JSON object.
std::optional<nlohmann::json> read_json(const fs::path& path) {
  std::string text;
  if (handoff::read_regular_file(path, handoff::max_registry_bytes, text) != handoff::ReadStatus::ok) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::uint64_t> recorded_pid(const nlohmann::json& info) {
  auto it = info.find("pid");
  if (it == info.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Only the string "stopped" marks a listener gone; a "state" of another type
// is no mark at all (and must not throw, as value() would).
bool marked_stopped(const nlohmann::json& info) {
  auto it = info.find("state");
  return it != info.end() && it->is_string() && it->get_ref<const std::string&>() == "stopped";
}

// The process that holds a listener by its info.json: recorded, alive, and
// not marked stopped.
std::optional<std::uint64_t> live_holder(const nlohmann::json& info) {
  const auto pid = recorded_pid(info);
  if (!pid || marked_stopped(info) || !os::process_alive(*pid)) return std::nullopt;
  return pid;
}

// Writes beside the target and renames, so a reader never sees half a file.
bool write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(os::current_pid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// ---- list -----------------------------------------------------------------

int list_command(const Context& c, const std::vector<std::string>& args) {
  bool all = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all") all = true;
    else {
      c.err << "quon list: unknown option '" << args[i] << "' (usage: quon list [--all])\n";
      return exit_usage;
    }
  }
  const fs::path base = kvt_home(c);
  const fs::path root = base / "quonery";
  std::size_t online = 0;
  std::error_code ec;
  std::vector<std::string> lines;
  if (!base.empty() && fs::is_directory(root, ec)) {
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto info = read_json(it->path() / "info.json");
      if (!info) continue;
      const std::string id = it->path().filename().string();
      const auto pid = recorded_pid(*info);
      const bool alive = live_holder(*info).has_value();
      online += alive;
      if (alive || all)
        lines.push_back(id + "\t" + (alive ? "online" : "offline") + (pid ? "\tpid " + std::to_string(*pid) : ""));
    }
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) c.out << l << "\n";
  if (online == 0) c.err << "No online listeners. Pass --all to include offline.\n";
  return exit_ok;
}

// ---- whoami ---------------------------------------------------------------

int whoami_command(const Context& c, const std::vector<std::string>& args) {
  if (args.size() > 1) {
    c.err << "quon whoami: takes no arguments\n";
    return exit_usage;
  }
  if (auto id = c.host.getenv("QUON_ID"); id && !id->empty()) {
    c.out << *id << "\n";
    return exit_ok;
  }
  if (auto home = c.host.getenv("HOME"); home && !home->empty()) {
    if (auto ids = read_json(fs::path(*home) / ".claude" / "LIVE_AGENT_IDS.json")) {
      auto last = ids->find("last_used");
      if (last != ids->end() && last->is_string() && !last->get_ref<const std::string&>().empty()) {
        c.out << last->get<std::string>() << "\n";
        return exit_ok;
      }
    }
  }
  c.err << "quon whoami: no identity known; set QUON_ID or start a session that records one\n";
  return exit_failure;
}

// ---- poll <id> listen -----------------------------------------------------

struct ListenOptions {
  bool once = false, psyche = false, setup = false;
  double interval = 30;
};

std::optional<std::string> parse_listen(const std::vector<std::string>& args, ListenOptions& o) {
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--once") o.once = true;
    else if (a == "--psyche") o.psyche = true;
    else if (a == "--setup") o.setup = true;
    else if (a == "--pulse-interval") {
      if (i + 1 >= args.size()) return "--pulse-interval needs a number of seconds";
      const std::string& v = args[++i];
      char* end = nullptr;
      const double s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(s > 0) || s > 86400)
        return "--pulse-interval takes seconds between 0 and 86400, got '" + v + "'";
      o.interval = s;
    } else {
      return "unknown option '" + a + "'";
    }
  }
  return std::nullopt;
}

std::size_t count_messages(const fs::path& inbox) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    n += it->is_regular_file(ec);
  return n;
}

std::string describe_self(const std::string& id, std::uint64_t pid, const ListenOptions& o, const char* state) {
  nlohmann::ordered_json info = {{"quon_id", id},         {"started", now_utc()},   {"mode", o.psyche ? "psyche" : "listen"},
                                 {"pid", pid},            {"session_id", "local"}, {"state", state}};
  return info.dump();
}

int listen_locally(const Context& c, const std::string& id, const ListenOptions& o, bool handoff_child) {
  const fs::path base = kvt_home(c);
  if (base.empty()) {
    c.err << "quon poll: no listener folder: set KVT_HOME or HOME\n";
    return exit_failure;
  }
  const fs::path dir = base / "quonery" / id;
  const fs::path info_path = dir / "info.json";
  const std::uint64_t self = os::current_pid();
  if (!handoff_child) {
    // One listener per id: a live holder other than us keeps it. A handoff
    // child takes over from the copy that started it, so it skips this.
    const auto info = read_json(info_path);
    if (const auto holder = info ? live_holder(*info) : std::nullopt; holder && *holder != self) {
      c.err << "DUPLICATE: listener " << id << " is already held by pid " << *holder << "\n";
      return exit_failure;
    }
  }
  std::error_code ec;
  fs::create_directories(dir / "inbox", ec);
  if (ec) {
    c.err << "quon poll: cannot create " << (dir / "inbox").string() << ": " << ec.message() << "\n";
    return exit_failure;
  }
  if (o.setup) {
    std::size_t removed = 0;
    for (auto it = fs::directory_iterator(dir / "inbox", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) removed += fs::remove(it->path(), ec);
    c.err << "quon poll: setup emptied the inbox of " << id << " (" << removed << " messages)\n";
  }
  os::hold_stop_signals();
  if (!write_atomically(info_path, describe_self(id, self, o, "listener")) ||
      !write_atomically(dir / "ready", "")) {
    c.err << "quon poll: cannot record the listener state in " << dir.string() << "\n";
    return exit_failure;
  }
  // The first pulse comes at once, so messages that waited for a listener
  // are seen without delay; then one every interval.
  int signal = 0;
  for (;;) {
    c.out << "PULSE_TRIGGER " << id << " messages=" << count_messages(dir / "inbox") << "\n";
    c.host.flush();
    if (o.once) break;
    signal = os::sleep_or_signal(o.interval);
    if (signal) break;
  }
  // Leave the state saying we are gone, unless another listener took over.
  fs::remove(dir / "ready", ec);
  if (auto info = read_json(info_path); info && recorded_pid(*info) == self)
    write_atomically(info_path, describe_self(id, self, o, "stopped"));
  return signal ? 128 + signal : exit_ok;
}

int listen_command(const Context& c, const std::vector<std::string>& args, const handoff::HandoffProbe& probe) {
  const std::string& id = args[1];
  ListenOptions o;
  if (auto error = parse_listen(args, o)) {
    c.err << "quon poll: " << *error << "\n";
    return exit_usage;
  }
  const bool handoff_child = c.flag("QUON_HANDOFF_CHILD");
  if (probe.target) {
    if (handoff_child) {
      c.err << "HANDOFF_BUBBLE:" << id << "\n";
      return exit_bubble;
    }
    if (c.flag("QUON_UNDER_WRAPPER")) {
      c.err << "HANDOFF_DEFER:" << id << "\n";
      return exit_defer;
    }
    // The chain root keeps its own process and streams and relays the newer
    // copy's exit code, so whoever started the listener sees no difference.
    c.err << "HANDOFF:" << id << " target=" << probe.target->string() << "\n";
    c.host.flush();
    const auto child = os::run_child(*probe.target, args, {{"QUON_HANDOFF_CHILD", "1"}});
    if (child.error.empty()) return child.code;
    c.err << "quon poll: handoff relay failed: " << child.error << "; listening with this copy\n";
  }
  return listen_locally(c, id, o, handoff_child);
}

}  // namespace

std::optional<ListenerState> parse_listener_state(std::string_view text) noexcept {
  try {
    const auto info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (info.is_discarded() || !info.is_object()) return std::nullopt;
    return ListenerState{recorded_pid(info), marked_stopped(info)};
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // out of memory: as unreadable as a broken file
  }
}

bool valid_listener_id(const std::string& id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

int run(const std::vector<std::string>& args, const Host& host) {
  Context c{host, *host.out, *host.err};
  const bool listener = args.size() >= 3 && args[0] == "poll" && args[2] == "listen";
  if (listener && !valid_listener_id(args[1])) {
    c.err << "quon poll: invalid listener id '" << args[1] << "': it must be one name without '/', '\\' or NUL, "
          << "not '.' or '..'\n";
    return exit_usage;
  }

  handoff::HandoffProbe probe;
  if (auto home = host.getenv("HOME"); home && !home->empty()) probe = host.find_handoff(*home, os::running_program());
  if (!probe.note.empty()) c.err << "quon: " << probe.note << "\n";

  if (listener) return listen_command(c, args, probe);

  // Every other command runs in the newest installed copy. The guard marks a
  // process that was itself started by a handoff, so copies never bounce.
  if (probe.target && !c.flag("KVT_TRAMPOLINE_GUARD")) {
    c.err << "HANDOFF: trampoline -> " << probe.target->string() << "\n";
    host.flush();
    const std::string error = os::replace_process(*probe.target, args, {{"KVT_TRAMPOLINE_GUARD", "1"}});
    c.err << "quon: trampoline exec failed: " << error << "; running this copy instead\n";
  }

  const std::string command = args.empty() ? "--help" : args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    c.out << help_text;
    return exit_ok;
  }
  if (command == "list") return list_command(c, args);
  if (command == "whoami") return whoami_command(c, args);
  if (command == "poll") {
    c.err << "quon poll: usage: quon poll <id> listen [--once] [--psyche] [--pulse-interval SECONDS] [--setup]\n";
    return exit_usage;
  }
  c.err << "quon: unknown command '" << command << "'; see quon --help\n";
  return exit_usage;
}

}  // namespace quon
