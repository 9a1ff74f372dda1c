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

// nullopt when `json` is not in the file form.
std::optional<Value> FromFileForm(const Json& json) {
  if (json.is_object()) {
    if (json.size() == 1 && json.contains(kDataKey)) {
      const Json& text = json.front();
      if (!text.is_string()) return std::nullopt;
      auto bytes = foundation::Base64Decode(text.get_ref<const std::string&>());
      if (!bytes) return std::nullopt;
      return MakeData(*bytes);
    }
    const Json* members = &json;
    if (json.size() == 1 && json.contains(kDictionaryKey)) {
      members = &json.front();
      if (!members->is_object()) return std::nullopt;
    }
    Value out = Value::object();
    for (const auto& [key, member] : members->items()) {
      auto decoded = FromFileForm(member);
      if (!decoded) return std::nullopt;
      out[key] = std::move(*decoded);
    }
    return out;
  }
  if (json.is_array()) {
    Value out = Value::array();
    for (const auto& member : json) {
      auto decoded = FromFileForm(member);
      if (!decoded) return std::nullopt;
      out.push_back(std::move(*decoded));
    }
    return out;
  }
  if (!IsPropertyList(json)) return std::nullopt;
  return json;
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
  ReplaceValuesLocked(LoadLocked().value_or(Map()));
}

namespace {

// One member of the file's object: "key":value in file form.
std::string EntryText(const std::string& key, const Value& value) {
  return foundation::ToJsonText(Json(key)) + ":" + foundation::ToJsonText(FileForm(value));
}

}  // namespace

void Defaults::ReplaceValuesLocked(Map values) {
  values_ = std::move(values);
  entry_texts_.clear();
  for (const auto& [key, value] : values_) entry_texts_.emplace(key, EntryText(key, value));
}

std::optional<Defaults::Map> Defaults::LoadLocked() {
  Map values;
  stamp_.reset();
  std::error_code error;
  // Only a file that is certainly not there is no file; one that cannot be looked at is unreadable.
  if (!std::filesystem::exists(file_, error) && !error) return values;
  foundation::FileStamp stamp;
  auto text = foundation::ReadFile(file_, &stamp);
  std::optional<Json> parsed;
  if (text) parsed = foundation::ParseJson(*text);
  bool readable = parsed && parsed->is_object();
  if (readable) {
    for (const auto& [key, member] : parsed->items()) {
      auto decoded = FromFileForm(member);
      if (!decoded) {
        readable = false;
        break;
      }
      values.emplace(key, std::move(*decoded));
    }
  }
  if (readable) {
    stamp_ = stamp;
    return values;
  }
  std::filesystem::path aside = file_;
  aside += ".corrupt-" + foundation::NewUuidString();
  std::filesystem::rename(file_, aside, error);
  recovered_from_damage_ = true;
  foundation::SystemLogf("[Defaults] Unreadable suite file %s kept as %s; its values are not used",
                         file_.c_str(), error ? "(could not be moved)" : aside.c_str());
  return std::nullopt;
}

std::optional<Value> Defaults::Get(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Defaults::Set(std::string_view key, Value value) {
  if (!IsPropertyList(value)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  values_.insert_or_assign(std::string(key), value);
  pending_.insert_or_assign(std::string(key), std::move(value));
  return true;
}

void Defaults::Remove(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  pending_.insert_or_assign(std::string(key), std::nullopt);
}

bool Defaults::WasRecoveredFromDamage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recovered_from_damage_;
}

bool Defaults::Synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // values_ is the file as last seen here plus the pending changes, and entry_texts_ is that file
  // as it stands: while the file is the one last read or written, there is nothing to merge.
  bool rewrite = unwritten_;
  if (foundation::StampOf(file_) != stamp_) {
    std::optional<Map> loaded = LoadLocked();
    // An unreadable file was moved aside: what is held here is written in its place.
    rewrite = rewrite || !loaded;
    ReplaceValuesLocked(loaded ? std::move(*loaded) : values_);
    for (const auto& [key, change] : pending_) {
      if (change) {
        values_.insert_or_assign(key, *change);
      } else if (auto it = values_.find(key); it != values_.end()) {
        values_.erase(it);
      }
    }
  }
  if (pending_.empty() && !rewrite) return true;
  // Only the changed members are printed again; the file is their texts joined. A commit that
  // changes no member writes nothing.
  for (const auto& [key, change] : pending_) {
    if (auto value = values_.find(key); value != values_.end()) {
      std::string text = EntryText(key, value->second);
      auto entry = entry_texts_.find(key);
      if (entry == entry_texts_.end()) {
        entry_texts_.emplace(key, std::move(text));
        rewrite = true;
      } else if (entry->second != text) {
        entry->second = std::move(text);
        rewrite = true;
      }
    } else if (auto text = entry_texts_.find(key); text != entry_texts_.end()) {
      entry_texts_.erase(text);
      rewrite = true;
    }
  }
  if (!rewrite) {
    pending_.clear();
    return true;
  }
  size_t size = 2;
  for (const auto& [key, text] : entry_texts_) size += text.size() + 1;
  std::string file_text;
  file_text.reserve(size);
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
  return true;
}

}  // namespace platform::defaults
