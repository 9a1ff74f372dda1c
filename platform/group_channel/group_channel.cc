/*
 * Keeps each message as a JSON text file in an app-group container, one file per identifier, and
 * posts a change notification after each successful write, each removal attempt and each
 * clear-all. The constructor works out the message directory once and sweeps leftover temporary
 * files. Every later call goes through PathFor, which returns an empty path when the directory is
 * unusable or the identifier is empty; each operation treats that empty path as failure. File
 * names come from FileNameForIdentifier, whose escaping keeps every identifier inside the
 * directory.
 */
#include "platform/group_channel/group_channel.h"

#include <utility>

#include "platform/application/bundle.h"
#include "platform/application/folders.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"

namespace platform::group_channel {
namespace {

// Every message file ends in this suffix. ClearAllMessages uses it to tell messages apart from the
// container's other files, and the constructor's sweep of temporaries is given it too.
constexpr std::string_view kMessageSuffix = ".archive";

// Only ASCII letters, digits, '-' and '_' pass through. Both '.' and '%' are escaped, so no name
// can be "." or "..", and escaping stays unambiguous: "." becomes "%2E" while "%2E" becomes
// "%252E".
bool IsKept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

GroupChannel::GroupChannel(std::string group_identifier, std::string_view directory)
    : group_identifier_(std::move(group_identifier)) {
  std::filesystem::path container = application::AppGroupContainer(group_identifier_);
  if (container.empty()) return;
  if (directory.empty()) {
    message_directory_ = container;
  } else if (application::IsPlainFileName(directory)) {
    message_directory_ = container / directory;
  }
  // A writer killed while it wrote left its temporary file, a whole message, behind.
  if (!message_directory_.empty()) {
    foundation::RemoveAbandonedTemporaryFilesIn(message_directory_, kMessageSuffix);
  }
}

std::string GroupChannel::FileNameForIdentifier(std::string_view identifier) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(identifier.size() + kMessageSuffix.size());
  for (char c : identifier) {
    if (IsKept(c)) {
      name.push_back(c);
    } else {
      // Cast to unsigned so that a byte above 0x7F indexes kHex with 0..15 for each nibble. For
      // example, 0xE9 gives "%E9".
      auto byte = static_cast<unsigned char>(c);
      name.push_back('%');
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0x0f]);
    }
  }
  name.append(kMessageSuffix);
  return name;
}

std::filesystem::path GroupChannel::PathFor(std::string_view identifier) const {
  if (message_directory_.empty() || identifier.empty()) return {};
  return message_directory_ / FileNameForIdentifier(identifier);
}

bool GroupChannel::PassMessage(const foundation::Json& message, std::string_view identifier) {
  std::filesystem::path path = PathFor(identifier);
  // The directory is created only when a message is first written, so reading or clearing never
  // creates it.
  if (path.empty() || !foundation::EnsureDirectory(message_directory_)) return false;
  if (!foundation::WriteFileAtomically(path, foundation::ToJsonText(message))) return false;
  // Observers are told only after the atomic write has succeeded, so a reader reacting to the
  // notification finds the new file.
  Notify(identifier);
  return true;
}

std::optional<foundation::Json> GroupChannel::MessageWithIdentifier(
    std::string_view identifier) const {
  std::filesystem::path path = PathFor(identifier);
  if (path.empty()) return std::nullopt;
  std::optional<std::string> text = foundation::ReadFile(path);
  if (!text) return std::nullopt;
  return foundation::ParseJson(*text);
}

bool GroupChannel::ClearMessage(std::string_view identifier) {
  std::filesystem::path path = PathFor(identifier);
  if (path.empty()) return false;
  std::error_code error;
  // Removing a file that is absent is not an error, so clearing a missing message returns true and
  // still notifies.
  std::filesystem::remove(path, error);
  Notify(identifier);
  return !error;
}

void GroupChannel::ClearAllMessages() {
  if (message_directory_.empty()) return;
  std::error_code error;
  // Iteration stops at the first error. A directory that does not exist yet fails at once, so
  // nothing is removed, but the notification is still posted.
  for (std::filesystem::directory_iterator it(message_directory_, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    std::string name = path.filename().string();
    // The name must be longer than the suffix and end with it. A file named only ".archive",
    // notes.txt, subdirectories and ".tmp" leftovers all stay.
    bool is_message =
        name.size() > kMessageSuffix.size() &&
        std::string_view(name).substr(name.size() - kMessageSuffix.size()) == kMessageSuffix;
    std::error_code type_error;
    if (is_message && it->is_regular_file(type_error)) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
  Notify({});
}

void GroupChannel::Notify(std::string_view identifier) const {
  // An empty identifier becomes JSON null, which is how ClearAllMessages reports that every
  // message may have changed.
  foundation::Json identifier_value =
      identifier.empty() ? foundation::Json() : foundation::Json(identifier);
  dispatch::NotificationCenter::Default().Post(
      std::string(kMessageChangedNotification),
      {{"group", group_identifier_}, {"identifier", std::move(identifier_value)}});
}

}  // namespace platform::group_channel
