#include "quon/app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <new>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/printable.h"
#include "platform/process_facts.h"
#include "platform/utf8.h"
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
    "  quon help, quon --help       Show this text\n"
    "\n"
    "When the plugin registry names a newer installed copy, commands run in that copy.\n";

struct Context {
  const Host& host;
  Output& out;
  Output& err;
  bool flag(const char* name) const { return host.getenv(name).value_or("") == "1"; }
};

// The user's home: HOME, else USERPROFILE (what Windows sets); nothing when
// neither is set or both are empty.
std::optional<std::string> user_home(const Host& host) {
  for (const char* name : {"HOME", "USERPROFILE"})
    if (auto v = host.getenv(name); v && !v->empty()) return v;
  return std::nullopt;
}

fs::path kvt_home(const Context& c) {
  if (auto v = c.host.getenv("KVT_HOME"); v && !v->empty()) return *v;
  if (auto h = user_home(c.host)) return fs::path(*h) / ".kvt";
  return {};
}

std::string now_utc() {
  // Calendar arithmetic of the standard library: no gmtime_r, which not
  // every platform's C library has.
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

// State files (a listener's info.json, the host's LIVE_AGENT_IDS.json) larger
// than this are not read: each holds a few hundred bytes, and the limit keeps
// a stray or hostile file from costing the CLI memory or time.
constexpr std::size_t max_state_file_bytes = 1 << 20;

// A small JSON state file as an object; nothing when it is missing, not a
// regular file (never blocks on a FIFO), too large or not a JSON object.
std::optional<nlohmann::json> read_json(const fs::path& path) {
  std::string text;
  if (platform::read_regular_file(path, max_state_file_bytes, text) != platform::ReadStatus::ok) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& info, const char* name) {
  auto it = info.find(name);
  if (it == info.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Only the string "stopped" marks a listener gone; a "state" of another type
// is no mark at all (and must not throw, as value() would).
bool marked_stopped(const nlohmann::json& info) {
  auto it = info.find("state");
  return it != info.end() && it->is_string() && it->get_ref<const std::string&>() == "stopped";
}

// The one reader of a listener's state, for `list`, the duplicate guard and
// a leaving listener alike: its info.json in the open id folder.
std::optional<ListenerState> read_listener_state(const platform::Folder& id_folder) {
  std::string text;
  if (id_folder.read_file("info.json", max_state_file_bytes, text) != platform::ReadStatus::ok) return std::nullopt;
  return parse_listener_state(text);
}

// The process that holds a listener by its state, when it is alive.
std::optional<std::uint64_t> live_holder(const std::optional<ListenerState>& state) {
  if (!state || !listener_alive(*state)) return std::nullopt;
  return state->pid;
}

// Decodes the UTF-8 sequence at `i` and moves `i` past it; returns its code
// point, or -1 (leaving `i` alone) for an ill-formed sequence: a stray or
// truncated byte, an overlong form, a surrogate, beyond U+10FFFF.
long decode_utf8(std::string_view s, std::size_t& i) {
  const platform::Utf8Sequence sequence = platform::decode_utf8(s.substr(i));
  if (!sequence.well_formed) return -1;
  i += sequence.size;
  return static_cast<long>(sequence.code_point);
}

using platform::is_control;
using platform::is_invisible_format;
using platform::printable;

// How a path, or a message naming one, is shown.
std::string shown(std::string_view text) { return printable(text, Backslashes::keep); }

// The opened folder, or a closed one when it could not be opened (for the
// steps that go on without it and show no reason).
platform::Folder opened_or_closed(platform::Result<platform::Folder> folder) {
  return folder ? std::move(folder).value() : platform::Folder();
}

// Replaces a state file of the listener's folder durably; names the file and
// reason on failure.
bool write_state(const Context& c, const platform::Folder& folder, const char* name, const std::string& text) {
  const auto error = folder.write_file_durably(name, text);
  if (!error) return true;
  c.err << "quon poll: cannot record the listener state: " << shown(error->describe()) << "\n";
  return false;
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
  std::size_t online = 0;
  std::vector<std::string> lines;
  // Unreadable folders list nothing: `list` shows what is there to show.
  const platform::Folder home = base.empty() ? platform::Folder() : opened_or_closed(platform::Folder::open(base, false));
  const platform::Folder root = opened_or_closed(home.open_folder("quonery", false));
  if (root) {
    for (const auto& entry : root.entries().found) {
      // A folder whose name no listener may have was not made by one, and its
      // name could forge rows (a line break, a tab): leave it out.
      if (!entry.folder || !valid_listener_id(entry.name)) continue;
      const auto state = read_listener_state(opened_or_closed(root.open_folder(entry.name, false)));
      if (!state) continue;
      const bool alive = live_holder(state).has_value();
      online += alive;
      if (alive || all)
        lines.push_back(entry.name + "\t" + (alive ? "online" : "offline") +
                        (state->pid ? "\tpid " + std::to_string(*state->pid) : ""));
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
  if (auto home = user_home(c.host)) {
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

// Pulses closer together than this would only burn a CPU printing lines.
constexpr double min_pulse_interval = 0.001;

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
      if (v.empty() || *end != '\0' || !(s >= min_pulse_interval) || s > 86400)
        return "--pulse-interval takes seconds between 0.001 and 86400, got '" + v + "'";
      o.interval = s;
    } else {
      return "unknown option '" + a + "'";
    }
  }
  return std::nullopt;
}

std::size_t count_messages(const platform::Folder& inbox) {
  // An unreadable inbox shows no messages, and is no reason to stop.
  const auto entries = inbox.entries().found;
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.regular; }));
}

// Removes every entry of `inbox` that is not a folder; links are removed as
// links, never followed. Returns how many went; a failure is told on `err`.
std::size_t empty_inbox(const Context& c, const platform::Folder& inbox) {
  std::size_t removed = 0;
  const auto listing = inbox.entries();
  for (const auto& entry : listing.found) {
    if (entry.folder) continue;
    if (const auto failure = inbox.remove_file(entry.name))
      c.err << "quon poll: setup cannot remove: " << shown(failure->describe()) << "\n";
    else
      ++removed;
  }
  if (listing.error) c.err << "quon poll: setup cannot read the inbox: " << shown(listing.error->describe()) << "\n";
  return removed;
}

std::string describe_self(const std::string& id, std::uint64_t pid, const ListenOptions& o, const char* state) {
  nlohmann::ordered_json info = {{"quon_id", id},         {"started", now_utc()},   {"mode", o.psyche ? "psyche" : "listen"},
                                 {"pid", pid},            {"session_id", "local"}, {"state", state}};
  // With the pid, when the process started: a later process given the same
  // pid is not this listener.
  if (const auto start = platform::process_start_time(pid)) info["pid_start_time"] = *start;
  // Ids are checked to be UTF-8; replacing is only a guard against a throw.
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The listener's folders, opened once: every later step goes through them.
struct StateFolders {
  platform::Folder id, inbox;
};

// Opens (creating them when missing) quonery/<id> and its inbox under the
// listener home. Says why on `err` and gives nothing when it cannot.
std::optional<StateFolders> open_state_folders(const Context& c, const std::string& id) {
  const fs::path base = kvt_home(c);
  if (base.empty()) {
    c.err << "quon poll: no listener folder: set KVT_HOME, HOME or USERPROFILE\n";
    return std::nullopt;
  }
  std::string error;
  // The folder, or a closed one with `error` naming why.
  const auto step = [&error](platform::Result<platform::Folder> opened) {
    if (opened) return std::move(opened).value();
    error = opened.error().describe();
    return platform::Folder();
  };
  StateFolders f;
  // The listener's folders are its own: a link there would make it record
  // state in, or empty, a folder it does not own.
  platform::Folder root = step(platform::Folder::open(base, true));
  if (root) root = step(root.open_folder("quonery", true));
  if (root) f.id = step(root.open_folder(id, true));
  if (f.id) f.inbox = step(f.id.open_folder("inbox", true));
  if (!f.inbox) {
    c.err << "quon poll: " << shown(error) << "\n";
    return std::nullopt;
  }
  return f;
}

// The duplicate guard. One listener per id: the claim on the id folder's
// `lock` file (held for the process's life) lets exactly one of any number
// of starters through; a live listener recorded in info.json alone (as other
// programs write it) holds the id too. Returns true (and says so) when we
// must not listen.
bool held_by_another(const Context& c, const std::string& id, platform::Folder& id_folder) {
  const auto claim = id_folder.claim("lock");
  if (!claim) {
    c.err << "quon poll: cannot claim listener " << id << ": " << shown(claim.error().describe()) << "\n";
    return true;
  }
  if (!claim->taken) {
    c.err << "DUPLICATE: listener " << id << " is already held by "
          << (claim->holder ? "pid " + std::to_string(claim->holder) : std::string("another listener")) << "\n";
    return true;
  }
  const auto recorded = live_holder(read_listener_state(id_folder));
  if (!recorded || *recorded == platform::current_process_id()) return false;
  c.err << "DUPLICATE: listener " << id << " is already held by pid " << *recorded << "\n";
  return true;
}

int listen_locally(const Context& c, const std::string& id, const ListenOptions& o, bool handoff_child,
                   std::optional<StateFolders> folders) {
  if (!folders) folders = open_state_folders(c, id);
  if (!folders) return exit_failure;
  const std::uint64_t self = platform::current_process_id();
  // A handoff child takes over from the copy that started it, which holds
  // the id for it, so it skips the guard.
  if (!handoff_child && held_by_another(c, id, folders->id)) return exit_failure;
  if (o.setup) {
    const std::size_t removed = empty_inbox(c, folders->inbox);
    c.err << "quon poll: setup emptied the inbox of " << id << " (" << removed << " messages)\n";
  }
  os::hold_stop_signals();
  if (!write_state(c, folders->id, "info.json", describe_self(id, self, o, "listener")) ||
      !write_state(c, folders->id, "ready", ""))
    return exit_failure;
  // The first pulse comes at once, so messages that waited for a listener
  // are seen without delay; then one every interval.
  int signal = 0;
  for (;;) {
    c.out << "PULSE_TRIGGER " << id << " messages=" << count_messages(folders->inbox) << "\n";
    c.host.flush();
    if (o.once) break;
    signal = os::sleep_or_signal(o.interval);
    if (signal) break;
  }
  // Leave the state saying we are gone, unless another listener took the id
  // over meanwhile: then `ready` and info.json are its own.
  if (const auto state = read_listener_state(folders->id); state && state->pid == self) {
    if (const auto error = folders->id.remove_file("ready"))
      c.err << "quon poll: cannot record the listener state: " << shown(error->describe()) << "\n";
    write_state(c, folders->id, "info.json", describe_self(id, self, o, "stopped"));
  }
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
    // That copy skips the duplicate guard as a handoff child, so the guard
    // is kept here, before anything is started, and the claim is held here
    // for as long as the copy runs.
    auto folders = open_state_folders(c, id);
    if (!folders) return exit_failure;
    if (held_by_another(c, id, folders->id)) return exit_failure;
    c.err << "HANDOFF:" << id << " target=" << shown(probe.target->string()) << "\n";
    c.host.flush();
    const auto child = os::run_child(*probe.target, args, {{"QUON_HANDOFF_CHILD", "1"}});
    if (!child.error) return child.code;
    c.err << "quon poll: handoff relay failed: " << shown(child.error->describe()) << "; listening with this copy\n";
    // Already past the guard, with the claim held.
    return listen_locally(c, id, o, true, std::move(folders));
  }
  return listen_locally(c, id, o, handoff_child, std::nullopt);
}

}  // namespace

std::optional<ListenerState> parse_listener_state(std::string_view text) noexcept {
  try {
    const auto info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (info.is_discarded() || !info.is_object()) return std::nullopt;
    return ListenerState{unsigned_member(info, "pid"), unsigned_member(info, "pid_start_time"), marked_stopped(info)};
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // out of memory: as unreadable as a broken file
  }
}

bool listener_alive(const ListenerState& state) {
  if (!state.pid || state.stopped || !platform::process_alive(*state.pid)) return false;
  // A recorded start time that differs from the process's own is another
  // process given the same pid; one that cannot be read proves nothing.
  if (!state.pid_start_time) return true;
  const auto start = platform::process_start_time(*state.pid);
  return !start || *start == *state.pid_start_time;
}

bool valid_listener_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (std::size_t i = 0; i < id.size();) {
    const long cp = decode_utf8(id, i);
    if (cp < 0 || is_control(cp) || is_invisible_format(cp) || cp == '/' || cp == '\\') return false;
  }
  return true;
}

int run(const std::vector<std::string>& args, const Host& host) {
  Context c{host, *host.out, *host.err};
  const bool listener = args.size() >= 3 && args[0] == "poll" && args[2] == "listen";
  if (listener && !valid_listener_id(args[1])) {
    c.err << "quon poll: invalid listener id '" << printable(args[1], Backslashes::escape)
          << "': it must be one name of UTF-8 text without '/', '\\', control characters or characters that "
          << "reorder, break or hide text (bidirectional controls, U+2028, U+2029, U+FEFF), not '.' or '..', "
          << "at most 128 bytes\n";
    return exit_usage;
  }

  handoff::HandoffProbe probe;
  if (auto home = user_home(host)) probe = host.find_handoff(*home, platform::running_program);
  if (!probe.note.empty()) c.err << "quon: " << probe.note << "\n";

  if (listener) return listen_command(c, args, probe);

  // Every other command runs in the newest installed copy. The guard marks a
  // process that was itself started by a handoff, so copies never bounce.
  if (probe.target && !c.flag("KVT_TRAMPOLINE_GUARD")) {
    c.err << "HANDOFF: trampoline -> " << shown(probe.target->string()) << "\n";
    host.flush();
    const platform::Error error = os::replace_process(*probe.target, args, {{"KVT_TRAMPOLINE_GUARD", "1"}});
    c.err << "quon: trampoline exec failed: " << shown(error.describe()) << "; running this copy instead\n";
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
