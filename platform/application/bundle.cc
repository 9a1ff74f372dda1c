/*
 * Loads a bundle's Info.json once at construction and answers resource paths and information
 * values from it. A process-wide slot holds the main bundle, with a default built from
 * $ORVANE_APP_DIR. Information lookups all go through InfoValue, which falls back to one shared
 * JSON null.
 */
#include "platform/application/bundle.h"

#include <cstdlib>
#include <utility>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/service_slot.h"

namespace platform::application {
namespace {

std::shared_ptr<const Bundle> DefaultBundle() {
  // An unset and an empty variable both give an empty path, which leaves the bundle with no
  // resources and no information values.
  const char* dir = std::getenv("ORVANE_APP_DIR");  // NOLINT(concurrency-mt-unsafe): start-up
  return std::make_shared<const Bundle>(dir && *dir ? std::filesystem::path(dir)
                                                    : std::filesystem::path());
}

foundation::ServiceSlot<const Bundle>& MainSlot() {
  static auto* const slot = new foundation::ServiceSlot<const Bundle>(DefaultBundle);
  return *slot;
}

const foundation::Json& NullJson() {
  // InfoValue returns this by reference, so it has to outlive every caller; it is heap-allocated
  // and never destroyed.
  static const auto& null_value = *new foundation::Json();  // never destroyed: used until exit
  return null_value;
}

}  // namespace

// info_ starts as an empty object, and each early return keeps it, so it is never null; a parsed
// value that is not an object, such as an array, is dropped.
Bundle::Bundle(std::filesystem::path directory)
    : directory_(std::move(directory)),
      info_(std::make_shared<const foundation::Json>(foundation::Json::object())) {
  if (directory_.empty()) return;
  std::optional<std::string> text = foundation::ReadFile(directory_ / "Info.json");
  if (!text) return;
  std::optional<foundation::Json> info = foundation::ParseJson(*text);
  if (info && info->is_object()) info_ = std::make_shared<const foundation::Json>(std::move(*info));
}

std::shared_ptr<const Bundle> Bundle::Main() { return MainSlot().Get(); }

std::shared_ptr<const Bundle> Bundle::Install(std::shared_ptr<const Bundle> bundle) {
  return MainSlot().Install(std::move(bundle));
}

std::optional<std::filesystem::path> Bundle::PathForResource(std::string_view name,
                                                             std::string_view type) const {
  std::string file_name(name);
  // "icon" with type "png" becomes "icon.png", and an empty type leaves "icon". The plain-name
  // check runs after appending, so the type must keep the name plain too.
  if (!type.empty()) file_name.append(".").append(type);
  if (directory_.empty() || !IsPlainFileName(file_name)) return std::nullopt;
  std::filesystem::path path = directory_ / file_name;
  std::error_code error;
  // The error_code overload turns a filesystem error into "not found" instead of throwing;
  // directories and missing files also give nullopt.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::optional<std::string> Bundle::ReadResource(std::string_view name,
                                                std::string_view type) const {
  std::optional<std::filesystem::path> path = PathForResource(name, type);
  if (!path) return std::nullopt;
  return foundation::ReadFile(*path);
}

const foundation::Json& Bundle::InfoValue(std::string_view key) const {
  auto it = info_->find(key);
  // An absent key yields a reference to the shared null, never a dangling temporary.
  return it == info_->end() ? NullJson() : *it;
}

std::optional<std::string> Bundle::InfoString(std::string_view key) const {
  const foundation::Json& value = InfoValue(key);
  // A number, object or null under the key gives nullopt; nothing is converted to text.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace platform::application
