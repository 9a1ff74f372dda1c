#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/analytics_sdk/records.h"
#include "platform/foundation/json.h"

namespace platform::analytics_sdk {

// An opened tag-manager container: values by key. Immutable, so it may be read from any thread.
class Container {
 public:
  // `values`: a JSON object of key to text, boolean or number; anything else holds no values.
  Container(std::string container_id, foundation::Json values);

  const std::string& container_id() const { return container_id_; }
  // The value as text: a text as it is, a number or boolean written out; "" when the key is
  // absent or holds something else.
  std::string StringForKey(std::string_view key) const;
  // A boolean; a number is true when not 0; a text is true when it reads "true" in any case;
  // false otherwise.
  bool BooleanForKey(std::string_view key) const;
  // A number; a boolean is 1 or 0; a text that is a decimal number reads as it; 0 otherwise.
  double DoubleForKey(std::string_view key) const;

 private:
  const foundation::Json* Find(std::string_view key) const;

  std::string container_id_;
  foundation::Json values_;  // an object
};

// What the data layer was given, in order: {"push", the update} or {"dispatch", null}.
struct DataLayerRecord {
  std::string kind;
  foundation::Json data;
};
// While alive, keeps every data-layer push and dispatch in the process (for tests).
using DataLayerCapture = Capture<DataLayerRecord>;

// The tag-manager SDK's manager. Data-layer pushes and dispatch requests are written as JSON
// lines to Library/Logs/tag_manager.jsonl under the home directory ({"push": {...}} or
// {"dispatch": true}, with "time") and handed to every live DataLayerCapture; nothing leaves the
// machine. Thread-safe.
class TagManager {
 public:
  static std::shared_ptr<TagManager> Instance();

  void PushToDataLayer(const foundation::Json& update);
  void Dispatch();
};

// Told once when a container open has ended.
class ContainerOpenerNotifier {
 public:
  virtual ~ContainerOpenerNotifier() = default;
  // `container` is the opened container, or nullptr when none could be opened.
  virtual void containerAvailable(std::shared_ptr<const Container> container) = 0;
};

// Opens containers. One opener is installed for the process (the device's unless a test
// installed a fake). Thread-safe.
class ContainerOpener {
 public:
  virtual ~ContainerOpener() = default;

  static std::shared_ptr<ContainerOpener> Shared();
  // Installs `opener` (nullptr: the device's). Returns the one installed before.
  static std::shared_ptr<ContainerOpener> Install(std::shared_ptr<ContainerOpener> opener);

  // Starts opening container `container_id` for `manager`. `notifier` (kept until then) hears
  // the outcome exactly once, on a thread of the opener's own, never inside this call.
  // `open_type` says which version the caller prefers and `timeout_seconds` how long it waits at
  // most (nullopt: the opener's default).
  virtual void OpenContainer(const std::string& container_id, std::shared_ptr<TagManager> manager,
                             int open_type, std::optional<double> timeout_seconds,
                             std::shared_ptr<ContainerOpenerNotifier> notifier) = 0;
};

// The Linux device has no network: a container is the JSON object in the app directory's file
// containers/<container id>.json, whatever the open type. A missing or malformed file, or an id
// that is not a plain file name, opens nothing (the notifier hears nullptr).
class DeviceContainerOpener : public ContainerOpener {
 public:
  void OpenContainer(const std::string& container_id, std::shared_ptr<TagManager> manager,
                     int open_type, std::optional<double> timeout_seconds,
                     std::shared_ptr<ContainerOpenerNotifier> notifier) override;
};

}  // namespace platform::analytics_sdk
