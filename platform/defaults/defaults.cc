#include "platform/defaults/defaults.h"

#include <cmath>
#include <system_error>
#include <utility>

#include "platform/foundation/base64.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/uuid.h"

namespace platform::defaults {
namespace {

using foundation::Json;

constexpr std::string_view kDataKey = "$data";
constexpr std::string_view kDictionaryKey = "$dictionary";
constexpr std::string_view kStandardSuiteName = "standard";

}  // namespace

Json FileForm(const Value& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Json{{std::string(kDataKey), foundation::Base64Encode(view)}};
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& member : value) out.push_back(FileForm(member));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    bool needs_wrapper = false;
    for (const auto& [key, member] : value.items()) {
      needs_wrapper = needs_wrapper || (!key.empty() && key[0] == '$');
      out[key] = FileForm(member);
    }
    return needs_wrapper ? Json{{std::string(kDictionaryKey), std::move(out)}} : out;
  }
  return value;
}

namespace {

// Turns `json`, a value in the file form, into the value it stands for, in place (nothing is
// copied: a suite file may be up to Defaults::kMaxFileBytes). False when it is not in the file
// form; `json` is then left part-way.
bool DecodeFileForm(Json& json) {
  if (json.is_object()) {
    if (json.size() == 1 && json.contains(kDataKey)) {
      const Json& text = json.front();
      if (!text.is_string()) return false;
      auto bytes = foundation::Base64Decode(text.get_ref<const std::string&>());
      if (!bytes) return false;
      json = MakeData(*bytes);
      return true;
    }
    if (json.size() == 1 && json.contains(kDictionaryKey)) {
      // The wrapped members, which may look like data themselves: only their values are decoded.
      Json members = std::move(json.front());
      if (!members.is_object()) return false;
      json = std::move(members);
    }
    for (Json& member : json) {
      if (!DecodeFileForm(member)) return false;
    }
    return true;
  }
  if (json.is_array()) {
    for (Json& member : json) {
      if (!DecodeFileForm(member)) return false;
    }
    return true;
  }
  return IsPropertyList(json);
}

// One object per suite file for the process.
std::shared_ptr<Defaults> SuiteForFile(const std::filesystem::path& file) {
  static auto& mutex = *new std::mutex();  // never destroyed: used until exit
  // Never destroyed: used until exit.
  static auto& suites = *new std::map<std::filesystem::path, std::shared_ptr<Defaults>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& suite = suites[file];
  if (!suite) suite = std::make_shared<Defaults>(file);
  return suite;
}

}  // namespace

bool IsPropertyList(const Value& value) {
  switch (value.type()) {
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::binary:
      return true;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& member : value) {
        if (!IsPropertyList(member)) return false;
      }
      return true;
    default:
      return false;
  }
}

Value MakeData(std::string_view bytes) {
  return Value::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

std::shared_ptr<Defaults> Defaults::Standard() {
  return SuiteForFile(foundation::LibraryDirectory("Preferences") /
                      (std::string(kStandardSuiteName) + ".json"));
}

std::shared_ptr<Defaults> Defaults::Group(std::string_view group_identifier) {
  std::filesystem::path container = foundation::AppGroupDirectory(group_identifier);
  if (container.empty()) {
    foundation::SystemLog(
        "[Defaults] Refusing an application-group identifier that is not a plain name");
    return nullptr;
  }
  return SuiteForFile(container / "Library" / "Preferences" /
                      (std::string(group_identifier) + ".json"));
}

Defaults::Defaults(std::filesystem::path file) : file_(std::move(file)) {
  if (size_t removed = foundation::RemoveAbandonedTemporaryFiles(file_); removed > 0) {
    foundation::SystemLogf("[Defaults] Removed %zu temporary files of an interrupted commit of %s",
                           removed, file_.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ReplaceMembersLocked(LoadLocked().value_or(Members()));
}

namespace {

// One member of the file's object: "key":value, with `file_form` the value in file form.
std::string EntryText(const std::string& key, const Json& file_form) {
  return foundation::ToJsonText(Json(key)) + ":" + foundation::ToJsonText(file_form);
}

// The length of the file's text, "{" and the members joined by "," and "}", for members whose
// texts take `bytes` together.
size_t FileTextSize(size_t members, size_t bytes) {
  return 2 + bytes + (members > 0 ? members - 1 : 0);
}

}  // namespace

void Defaults::ReplaceMembersLocked(Members members) {
  values_ = std::move(members.values);
  entry_texts_ = std::move(members.texts);
}

std::optional<Defaults::Members> Defaults::LoadLocked() {
  Members members;
  stamp_.reset();
  std::error_code error;
  // Only a file that is certainly not there is no file; one that cannot be looked at is unreadable.
  if (!std::filesystem::exists(file_, error) && !error) return members;
  foundation::FileStamp stamp;
  auto text = foundation::ReadFile(file_, &stamp, kMaxFileBytes);
  const bool read = text.has_value();
  std::optional<Json> parsed;
  if (read) parsed = foundation::ParseJson(*text);
  text.reset();
  bool readable = parsed && parsed->is_object();
  size_t bytes = 0;
  if (readable) {
    for (auto& [key, member] : parsed->items()) {
      // The member's text as it is printed here, taken before the member is decoded in place.
      std::string entry = EntryText(key, member);
      if (!DecodeFileForm(member)) {
        readable = false;
        break;
      }
      bytes += entry.size();
      // The parsed object's members come in key order: each goes at the end.
      members.texts.emplace_hint(members.texts.end(), key, std::move(entry));
      members.values.emplace_hint(members.values.end(), key, std::move(member));
    }
  }
  // A file whose members print longer than the limit (numbers written with an exponent print in
  // full) could not be written back: it counts as too large.
  bool too_large = FileTextSize(members.texts.size(), bytes) > kMaxFileBytes;
  if (!read) {
    std::optional<foundation::FileStamp> found = foundation::StampOf(file_);
    too_large = found && static_cast<uint64_t>(found->size) > kMaxFileBytes;
  }
  if (readable && !too_large) {
    stamp_ = stamp;
    return members;
  }
  std::filesystem::path aside = file_;
  aside += ".corrupt-" + foundation::NewUuidString();
  std::filesystem::rename(file_, aside, error);
  recovered_from_damage_ = true;
  foundation::SystemLogf(
      "[Defaults] Unreadable suite file %s%s kept as %s; its values are not used", file_.c_str(),
      too_large ? " (over 1 MiB)" : "", error ? "(could not be moved)" : aside.c_str());
  return std::nullopt;
}

std::optional<Value> Defaults::Get(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto change = pending_.find(key); change != pending_.end()) return change->second;
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Defaults::Set(std::string_view key, Value value) {
  if (!IsPropertyList(value)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.insert_or_assign(std::string(key), std::move(value));
  return true;
}

void Defaults::Remove(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.insert_or_assign(std::string(key), std::nullopt);
}

bool Defaults::WasRecoveredFromDamage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recovered_from_damage_;
}

bool Defaults::Synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // entry_texts_ is the file as it stands while the file is the one last read or written here:
  // only then is there nothing to merge.
  bool rewrite = unwritten_;
  if (foundation::StampOf(file_) != stamp_) {
    std::optional<Members> loaded = LoadLocked();
    if (loaded) {
      ReplaceMembersLocked(std::move(*loaded));
    } else {
      rewrite = true;  // the unreadable file was moved aside: what is held here takes its place
    }
  }
  // The new text of each member that the pending changes alter (nullopt: removed), and the size
  // of the file with them. Only these members are printed again; a commit that changes none
  // writes nothing.
  size_t held_bytes = 0;
  for (const auto& [key, text] : entry_texts_) held_bytes += text.size();
  std::map<std::string, std::optional<std::string>, std::less<>> changed;
  size_t members = entry_texts_.size();
  size_t bytes = held_bytes;
  for (const auto& [key, change] : pending_) {
    std::optional<std::string> text;
    if (change) text = EntryText(key, FileForm(*change));
    auto entry = entry_texts_.find(key);
    if (entry == entry_texts_.end() ? !text : text == entry->second) continue;
    if (entry != entry_texts_.end()) {
      --members;
      bytes -= entry->second.size();
    }
    if (text) {
      ++members;
      bytes += text->size();
    }
    changed.emplace(key, std::move(text));
  }
  // A file past the limit would not be read back: the changes that would make one are refused.
  const bool refused = FileTextSize(members, bytes) > kMaxFileBytes;
  if (refused) {
    foundation::SystemLogf(
        "[Defaults] Refused a commit that would make suite file %s %zu bytes (at most %zu)",
        file_.c_str(), FileTextSize(members, bytes), kMaxFileBytes);
    pending_.clear();
    changed.clear();
    members = entry_texts_.size();
    bytes = held_bytes;
  }
  if (changed.empty() && !rewrite) {
    pending_.clear();
    return !refused;
  }
  // What is held takes the changes; they stay pending until they reach the file, so that a
  // commit after a failed write merges them again into whatever file it finds.
  for (auto& [key, text] : changed) {
    if (text) {
      entry_texts_.insert_or_assign(key, std::move(*text));
    } else {
      entry_texts_.erase(key);
    }
  }
  for (const auto& [key, change] : pending_) {
    if (change) {
      values_.insert_or_assign(key, *change);
    } else if (auto it = values_.find(key); it != values_.end()) {
      values_.erase(it);
    }
  }
  std::string file_text;
  file_text.reserve(FileTextSize(members, bytes));
  file_text += '{';
  const char* separator = "";
  for (const auto& [key, text] : entry_texts_) {
    file_text.append(separator).append(text);
    separator = ",";
  }
  file_text += '}';
  foundation::FileStamp written;
  if (!foundation::EnsureDirectory(file_.parent_path(), 0700) ||
      !foundation::WriteFileAtomically(file_, file_text, 0600, &written)) {
    foundation::SystemLogf("[Defaults] Could not write suite file %s", file_.c_str());
    unwritten_ = true;  // entry_texts_ is ahead of the file now
    return false;
  }
  stamp_ = written;
  unwritten_ = false;
  pending_.clear();
  return !refused;
}

}  // namespace platform::defaults
