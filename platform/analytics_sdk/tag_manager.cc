/*
 * Implements the tag-manager data layer and reading of containers. Pushes and dispatches go
 * through Record, which appends a line to tag_manager.jsonl and hands the same record to every
 * live DataLayerCapture. Openers live in a process-wide service slot whose default builds a
 * DeviceContainerOpener. That opener reads containers/<id>.json from the app bundle on its own
 * dispatch queue and answers the notifier there. Container answers typed lookups from a JSON
 * object, converting between text, boolean and number.
 */
#include "platform/analytics_sdk/tag_manager.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <utility>

#include "platform/application/bundle.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/file.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/service_slot.h"

namespace platform::analytics_sdk {
namespace {

using foundation::Json;

foundation::ServiceSlot<ContainerOpener>& OpenerSlot() {
  // Allocated once and never freed, so the slot stays usable until exit; the lambda builds the
  // device opener used when none is installed.
  static auto* const slot = new foundation::ServiceSlot<ContainerOpener>(
      [] { return std::shared_ptr<ContainerOpener>(std::make_shared<DeviceContainerOpener>()); });
  return *slot;
}

void Record(std::string kind, Json data) {
  // The file line is {"push": update} or {"dispatch": true}, while the capture receives the data
  // as given, which is null for a dispatch.
  AppendRecordLine("tag_manager.jsonl", {{kind, kind == "push" ? data : Json(true)}});
  DataLayerCapture::Deliver({std::move(kind), std::move(data)});
}

// The container of `container_id` from the app directory, or nullptr.
std::shared_ptr<const Container> ReadContainer(const std::string& container_id) {
  const std::string file_name = container_id + ".json";
  // The leading-dot test runs only after IsPlainFileName accepts the id, and it refuses ids such
  // as ".." or hidden names.
  if (!foundation::IsPlainFileName(container_id) || container_id.front() == '.') return nullptr;
  const std::filesystem::path path =
      application::Bundle::Main()->directory() / "containers" / file_name;
  std::optional<std::string> text = foundation::ReadFile(path);
  if (!text) return nullptr;
  std::optional<Json> values = foundation::ParseJson(*text);
  // Valid JSON that is not an object, such as an array, opens no container.
  if (!values || !values->is_object()) return nullptr;
  return std::make_shared<const Container>(container_id, std::move(*values));
}

}  // namespace

Container::Container(std::string container_id, Json values)
    : container_id_(std::move(container_id)),
      values_(values.is_object() ? std::move(values) : Json::object()) {}

const Json* Container::Find(std::string_view key) const {
  auto entry = values_.find(std::string(key));
  return entry == values_.end() ? nullptr : &*entry;
}

std::string Container::StringForKey(std::string_view key) const {
  const Json* value = Find(key);
  if (!value) return std::string();
  if (value->is_string()) return value->get<std::string>();
  // A number or boolean is written out as JSON text: true gives "true", 3 gives "3", 2.5 gives
  // "2.5".
  if (value->is_boolean() || value->is_number()) return value->dump();
  return std::string();
}

bool Container::BooleanForKey(std::string_view key) const {
  const Json* value = Find(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    std::string text = value->get<std::string>();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The comparison ignores case: "TRUE" is true, while "1" and "yes" are false.
    return text == "true";
  }
  return false;
}

double Container::DoubleForKey(std::string_view key) const {
  const Json* value = Find(key);
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    const std::string text = value->get<std::string>();
    double number = 0;
    // The whole text must parse: "12abc" and " 12" give 0, "1e400" is out of range and gives 0,
    // and "inf" or "nan" parse but fail isfinite, giving 0.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size() && std::isfinite(number)) {
      return number;
    }
  }
  return 0;
}

std::shared_ptr<TagManager> TagManager::Instance() {
  // The shared_ptr is never freed, so every call returns the same manager for the life of the
  // process.
  static auto* const instance = new std::shared_ptr<TagManager>(std::make_shared<TagManager>());
  return *instance;
}

void TagManager::PushToDataLayer(const Json& update) { Record("push", update); }

void TagManager::Dispatch() { Record("dispatch", nullptr); }

std::shared_ptr<ContainerOpener> ContainerOpener::Shared() { return OpenerSlot().Get(); }

std::shared_ptr<ContainerOpener> ContainerOpener::Install(std::shared_ptr<ContainerOpener> opener) {
  return OpenerSlot().Install(std::move(opener));
}

void DeviceContainerOpener::OpenContainer(const std::string& container_id,
                                          std::shared_ptr<TagManager> /*manager*/,
                                          int /*open_type*/,
                                          std::optional<double> /*timeout_seconds*/,
                                          std::shared_ptr<ContainerOpenerNotifier> notifier) {
  // The opener's own thread, as the SDK answers from its loading thread.
  static auto* const queue = new std::shared_ptr<dispatch::DispatchQueue>(
      dispatch::DispatchQueue::Create("tag_manager.open"));
  (*queue)->Async([container_id, notifier = std::move(notifier)] {
    // Runs on the queue's thread, so the file is read there and never inside OpenContainer. The
    // captured copy of container_id outlives the caller's string, and a null notifier is skipped.
    if (notifier) notifier->containerAvailable(ReadContainer(container_id));
  });
}

}  // namespace platform::analytics_sdk
