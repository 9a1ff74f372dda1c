#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/json_fwd.h"

namespace platform::group_channel {

// The app-group message channel: passes messages between the application and its widget through
// the group's shared container. Each message is a JSON value kept under an identifier, one file
// per identifier, replaced atomically, so a reader sees either the previous message or the new
// one. After a message is passed or cleared, kMessageChangedNotification is posted on the default
// notification centre with the user info {"group": <group identifier>, "identifier": <identifier>}
// ("identifier" null after ClearAllMessages). Another channel object over the same group and
// directory (the widget) reads the same messages. Thread-safe: the object holds only paths.
class GroupChannel {
 public:
  static constexpr std::string_view kMessageChangedNotification =
      "platform.group_channel.MessageChanged";

  // A channel in the container of `group_identifier` (platform/application/folders.h), in its
  // sub-directory `directory` when that is not empty. An identifier or directory that is not a
  // plain file name gives a channel on which every operation fails. Opening removes the
  // temporary files that a writer killed while passing a message left in the directory.
  explicit GroupChannel(std::string group_identifier, std::string_view directory = {});

  // Stores `message` under `identifier`, replacing what was there, and notifies. False when it
  // could not be stored (an empty identifier included).
  bool PassMessage(const foundation::Json& message, std::string_view identifier);
  // The latest message under `identifier`, or nullopt when there is none (or it is unreadable).
  std::optional<foundation::Json> MessageWithIdentifier(std::string_view identifier) const;
  // Removes the message under `identifier` and notifies. True when none is left.
  bool ClearMessage(std::string_view identifier);
  // Removes every message of the channel and notifies once.
  void ClearAllMessages();

  const std::string& group_identifier() const { return group_identifier_; }
  // The directory of the messages; empty when the group or directory was not usable.
  const std::filesystem::path& message_directory() const { return message_directory_; }

  // The file name of the message under `identifier`: characters other than letters, digits, '-'
  // and '_' are written as %XX, so no identifier can name a path outside the directory.
  static std::string FileNameForIdentifier(std::string_view identifier);

 private:
  std::filesystem::path PathFor(std::string_view identifier) const;
  void Notify(std::string_view identifier) const;

  std::string group_identifier_;
  std::filesystem::path message_directory_;
};

}  // namespace platform::group_channel
