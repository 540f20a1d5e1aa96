// A folder held open: every step names its files relative to the open
// folder, never by path, so a folder swapped for a link (or another folder)
// after it was opened cannot send a step elsewhere. (Windows: the folder is
// held open without delete sharing, so nothing can rename or replace it
// while it is in use.) Errors are platform::Error whose describe() names the
// failed call, the file and the system's reason, with no symbolic name:
// "openat /x/state.json.tmp-7: Permission denied (os error 13)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

// Move-only; closing it ends the claim it holds. A default-made Folder is
// closed (false), and so is what opening gives when there is no such folder
// and it was not to be created.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)),
        claim_handle_(std::exchange(other.claim_handle_, -1)),
        path_(std::move(other.path_)) {}
  // The folder it held before is closed (by the moved-from temporary).
  Folder& operator=(Folder&& other) noexcept {
    Folder taken(std::move(other));
    std::swap(handle_, taken.handle_);
    std::swap(claim_handle_, taken.claim_handle_);
    std::swap(path_, taken.path_);
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens the folder at `path`, creating it and its parents first when
  // `create`; links on the way are followed (it is the user's own path).
  // When `create` is false and there is no such folder: a closed Folder.
  // Fails as "cannot create <path>: <reason>" or with the failed open
  // ("open <path>: ..."; Windows "CreateFileW <path>: ...").
  static Result<Folder> open(const std::filesystem::path& path, bool create);

  // Opens folder `name` inside this one, creating it first when `create`. A
  // symbolic link (Windows: any reparse point) is refused, never followed:
  // the error's describe() then is "<path> is a symbolic link; refusing to
  // use it". When `create` is false and there is no such entry, or when this
  // folder is closed: a closed Folder.
  Result<Folder> open_folder(const std::string& name, bool create) const;

  explicit operator bool() const { return handle_ != -1; }
  // The folder's path when it was opened, for messages only.
  const std::filesystem::path& path() const { return path_; }

  // Reads file `name` whole into `text` when it is a regular file of at most
  // `max_bytes`; a link is not followed (not_regular) and a FIFO never
  // blocks. Any other failure, or a closed folder, is `unreadable`; `text`
  // is empty unless the status is ok.
  ReadStatus read_file(const std::string& name, std::size_t max_bytes, std::string& text) const;

  // Replaces file `name` with `text` so that after a crash or power loss it
  // holds the old or the new text, whole: writes a temporary file in this
  // folder, flushes it to disk, renames it over `name`, flushes the folder.
  // On failure, the failed operation, the file and the system's reason; when
  // a step before the rename fails, `name` is untouched and no temporary
  // file is left behind.
  std::optional<Error> write_file_durably(const std::string& name, std::string_view text) const;

  // Removes entry `name` (a link as a link, never what it points at; not a
  // folder). Nothing when it is gone or was never there, else the reason.
  std::optional<Error> remove_file(const std::string& name) const;

  struct Entry {
    std::string name;
    bool folder = false;   // a folder itself, not a link to one
    bool regular = false;  // a regular file, or a link to one
  };
  struct Entries {
    std::vector<Entry> found;    // all but "." and ".."; on error, those read so far
    std::optional<Error> error;  // set when the folder could not be read to its end
  };
  // The entries of this folder.
  Entries entries() const;

  struct Claim {
    bool taken = false;
    std::uint64_t holder = 0;  // when not taken: the taker's pid when it recorded it, else 0
  };
  // Takes the exclusive claim on file `name` (created when missing) for as
  // long as this folder stays open or this process lives, whichever ends
  // first: of the processes that try at once exactly one gets it taken, the
  // others not, with the holder's pid where known. A claim left by a process
  // that died is free again. An error when the claim could be neither taken
  // nor found held.
  Result<Claim> claim(const std::string& name);

 private:
  std::intptr_t handle_ = -1;        // a descriptor on POSIX, a HANDLE on Windows
  std::intptr_t claim_handle_ = -1;  // the claimed file, while held
  std::filesystem::path path_;
};

// For tests: before each step of Folder::write_file_durably ("open", "write",
// "fsync", "close", "rename", "fsync folder"), `hook` (when set) is asked with
// the step's name; a non-zero answer makes that step fail with that system
// error code (POSIX errno, Windows error code) as if the system had refused
// it. An empty hook turns the injection off.
void inject_write_failures(std::function<int(std::string_view step)> hook);

}  // namespace platform
