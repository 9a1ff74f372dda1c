#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"

namespace platform::defaults {

// A property-list value: text, integer, real (finite), boolean, data (a JSON binary value, see
// MakeData), array, or dictionary with text keys. JSON null is not a property-list value.
using Value = foundation::Json;

// True when `value` and everything inside it is of a property-list kind.
bool IsPropertyList(const Value& value);

// A data value holding `bytes`.
Value MakeData(std::string_view bytes);

// The JSON form in which a suite file holds `value` (see Defaults).
foundation::Json FileForm(const Value& value);

// One user-defaults suite, kept as one JSON file. Values set or removed are visible to every
// user of this object at once and reach the file at the next Synchronize(). Thread-safe.
//
// File form: a JSON object from key to value. Text, numbers, booleans and arrays are written as
// themselves (a real is always written with a fraction or exponent, so it stays a real); data is
// written as {"$data": "<standard base64>"}; a dictionary with a key that begins with "$" is
// wrapped as {"$dictionary": {...}} so that it never reads back as data. A file that is not in
// this form, or holds more than kMaxFileBytes, is moved aside (to "<file>.corrupt-<UUID>") with a
// log line and the suite starts empty; WasRecoveredFromDamage() then tells this from a suite that
// never had a file.
class Defaults {
 public:
  // The most a suite file holds. The suites keep a few kilobytes (launch bookkeeping, time stamps,
  // the script's plain values); a file this size loads in a fraction of a second, where one the
  // size of ReadFile's general limit would take minutes and gigabytes. A commit that would write
  // more is refused, so every file a suite writes reads back.
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;

  // The standard suite: LibraryDirectory("Preferences")/standard.json.
  static std::shared_ptr<Defaults> Standard();
  // The suite named by an application-group identifier, in the group's container:
  // HomeDirectory()/AppGroup/<group>/Library/Preferences/<group>.json. nullptr, with a log line,
  // for an identifier that is empty or is not a plain file name.
  static std::shared_ptr<Defaults> Group(std::string_view group_identifier);

  // A suite over `file`, read at once. Temporary files that a commit killed mid-write left
  // beside it are removed. Standard() and Group() hand out one object per file for the process;
  // another object over the same file behaves like another process.
  explicit Defaults(std::filesystem::path file);
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  std::optional<Value> Get(std::string_view key) const;
  // False, and nothing changes, when `value` is not a property list.
  bool Set(std::string_view key, Value value);
  void Remove(std::string_view key);
  // Commits: re-reads the file, applies the sets and removals made here since the last commit,
  // writes it (temporary file, fsync, rename; mode 0600) and keeps the merged values, so values
  // committed meanwhile by another writer become visible (an unreadable file is replaced by the
  // values held here). The file is read again only when it changed since this object last read
  // or wrote it (another file, size or modification time). A commit that leaves every member of
  // the file as it stands writes nothing. False when the file cannot be written; the changes then
  // stay pending for the next commit. False also when the file would hold more than
  // kMaxFileBytes: the changes are then refused (dropped) and the file stays as it was.
  bool Synchronize();

  // True when this suite found its file unreadable or too large and moved it aside, when it was
  // opened or at a commit since: values stored before may be gone, so a missing key does not
  // mean that it was never stored. False when there was no file or it was read.
  bool WasRecoveredFromDamage() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  using Map = std::map<std::string, Value, std::less<>>;
  using Texts = std::map<std::string, std::string, std::less<>>;
  // A file's values and the file-form text of each of its members ("key":value).
  struct Members {
    Map values;
    Texts texts;
  };
  // The file's members (none when there is no file), or nullopt when it is unreadable or too
  // large: it is then moved aside with a log line. `stamp_` becomes the stamp of what was read.
  std::optional<Members> LoadLocked();
  // Makes `members` the members held here.
  void ReplaceMembersLocked(Members members);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  // The file as this object last read or wrote it (nullopt: there was none). values_ holds the
  // values read or committed here (a failed write's included), and entry_texts_ the file-form text
  // of each (so that a commit prints only the members that changed); pending_ the changes not yet
  // written, which Get sees first.
  std::optional<foundation::FileStamp> stamp_;
  Map values_;
  Texts entry_texts_;
  std::map<std::string, std::optional<Value>, std::less<>> pending_;
  // A commit failed to write: the next one writes whatever it finds.
  bool unwritten_ = false;
  // A file was moved aside as unreadable.
  bool recovered_from_damage_ = false;
};

}  // namespace platform::defaults
