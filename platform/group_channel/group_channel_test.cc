/*
 * Tests the group channel inside a temporary home directory. A fixture observer records the user
 * info of every change notification in posted_. The tests cover messages read back through a
 * second channel object, escaping of identifiers shaped like paths, clearing that spares the
 * container's other files, the constructor's sweep of abandoned temporaries, and quiet failure on
 * unusable groups or corrupt messages.
 */
#include "platform/group_channel/group_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/application/folders.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"
#include "platform/foundation/uuid.h"

namespace platform::group_channel {
namespace {

using foundation::Json;

constexpr char kGroup[] = "group.com.example.App";

class GroupChannelTest : public ::testing::Test {
 protected:
  GroupChannelTest() {
    // Added here and removed in the destructor, so each test sees only its own notifications. The
    // callback captures this, so it must be removed before the fixture goes away.
    token_ = dispatch::NotificationCenter::Default().AddObserver(
        std::string(GroupChannel::kMessageChangedNotification), nullptr,
        [this](const dispatch::Notification& n) { posted_.push_back(n.user_info); });
  }
  ~GroupChannelTest() override { dispatch::NotificationCenter::Default().RemoveObserver(token_); }

  // The group container lies under this home, which the recursive walk over its path relies on.
  foundation::ScopedTempHome home_;
  std::vector<Json> posted_;
  dispatch::NotificationCenter::Token token_ = 0;
};

TEST_F(GroupChannelTest, PassedMessageIsReadByAnotherReaderAndNotified) {
  GroupChannel writer(kGroup);
  const Json message = {{"shared_data", {{"id", "42"}, {"vehicle_data", {{"vin", "V1"}}}}}};
  // The dots in this identifier are escaped, so the file is named with %2E in their place.
  ASSERT_TRUE(writer.PassMessage(message, "FORCE_TODAY_UPDATE-group.com.example.App"));
  EXPECT_EQ(GroupChannel(kGroup).MessageWithIdentifier("FORCE_TODAY_UPDATE-group.com.example.App"),
            message);
  EXPECT_FALSE(GroupChannel(kGroup).MessageWithIdentifier("OTHER").has_value());
  // Another group has its own container, so it finds nothing.
  EXPECT_FALSE(GroupChannel("group.other").MessageWithIdentifier("FORCE_TODAY_UPDATE").has_value());

  ASSERT_TRUE(writer.PassMessage(Json{{"shared_data", {{"id", "43"}}}},
                                 "FORCE_TODAY_UPDATE-group.com.example.App"));
  EXPECT_EQ(GroupChannel(kGroup)
                .MessageWithIdentifier("FORCE_TODAY_UPDATE-group.com.example.App")
                ->at("shared_data")
                .at("id"),
            "43");
  // Two passes give two notifications; reads post none.
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[0],
            (Json{{"group", kGroup}, {"identifier", "FORCE_TODAY_UPDATE-group.com.example.App"}}));
}

TEST_F(GroupChannelTest, IdentifiersNeverLeaveTheMessageDirectory) {
  GroupChannel channel(kGroup, "wormhole");
  const std::vector<std::string> identifiers = {
      "../../escape", "a/b", ".", "..", "%2E", ".hidden", "a.b", "a%2Eb", std::string("nul\0", 4)};
  for (const std::string& identifier : identifiers) {
    SCOPED_TRACE(identifier);
    ASSERT_TRUE(channel.PassMessage(Json(identifier), identifier));
    EXPECT_EQ(channel.MessageWithIdentifier(identifier), Json(identifier));
    std::string name = GroupChannel::FileNameForIdentifier(identifier);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name[0], '.');
  }
  // Every identifier has its own file, and all of them are in the channel's directory.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(entry.path().parent_path(), channel.message_directory()) << entry.path();
  }
  // Equal counts show that no two identifiers shared a file. For example, "." maps to %2E.archive
  // while "%2E" maps to %252E.archive.
  EXPECT_EQ(files, identifiers.size());
  EXPECT_EQ(channel.message_directory(), application::AppGroupContainer(kGroup) / "wormhole");
}

TEST_F(GroupChannelTest, ClearingRemovesMessagesOnlyAndNotifies) {
  GroupChannel channel(kGroup);
  const std::filesystem::path container = application::AppGroupContainer(kGroup);
  ASSERT_TRUE(channel.PassMessage(Json(1), "one"));
  ASSERT_TRUE(channel.PassMessage(Json(2), "two"));
  // The container holds other things too (the group's defaults): they stay.
  ASSERT_TRUE(foundation::EnsureDirectory(container / "Library" / "Preferences"));
  ASSERT_TRUE(foundation::WriteFileAtomically(container / "notes.txt", "keep"));

  EXPECT_TRUE(channel.ClearMessage("one"));
  EXPECT_FALSE(channel.MessageWithIdentifier("one").has_value());
  EXPECT_TRUE(channel.ClearMessage("one")) << "clearing an absent message is harmless";
  // Cleared so that the check below counts only ClearAllMessages's single notification.
  posted_.clear();

  channel.ClearAllMessages();
  EXPECT_FALSE(GroupChannel(kGroup).MessageWithIdentifier("two").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(container / "Library" / "Preferences"));
  EXPECT_EQ(foundation::ReadFile(container / "notes.txt"), "keep");
  ASSERT_EQ(posted_.size(), 1u);
  // A clear-all names no single message, so the identifier is null.
  EXPECT_TRUE(posted_[0]["identifier"].is_null());

  GroupChannel never_used("group.never.used");
  never_used.ClearAllMessages();  // no directory yet: nothing happens
  // Neither constructing this channel nor clearing it made the container.
  EXPECT_FALSE(std::filesystem::exists(application::AppGroupContainer("group.never.used")));
}

// A writer killed mid-write leaves a whole message (the vehicle's snapshot) in its temporary
// file; clearing the messages does not see it, opening the channel removes it.
TEST_F(GroupChannelTest, OpeningRemovesTemporaryFilesOfKilledWriters) {
  const std::filesystem::path container = application::AppGroupContainer(kGroup);
  ASSERT_TRUE(foundation::EnsureDirectory(container));
  const std::string message_file = GroupChannel::FileNameForIdentifier("FORCE_TODAY_UPDATE-g");
  const std::filesystem::path left =
      container / (message_file + "." + foundation::NewUuidString() + ".tmp");
  const std::filesystem::path other =
      container / ("notes.txt." + foundation::NewUuidString() + ".tmp");
  ASSERT_TRUE(foundation::WriteFileAtomically(left, R"({"shared_data":{"latitude":1}})"));
  ASSERT_TRUE(foundation::WriteFileAtomically(other, "not the channel's"));
  // One a live writer holds stays.
  const std::filesystem::path held =
      container / (message_file + "." + foundation::NewUuidString() + ".tmp");
  // O_EXCL makes the file fresh. The exclusive flock marks it as held by a live writer, which the
  // constructor's sweep must leave alone.
  int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  GroupChannel channel(kGroup);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(held));
  ::close(fd);
}

TEST_F(GroupChannelTest, UnusableGroupOrUnreadableMessageFailsQuietly) {
  for (const auto& [group, directory] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"..", ""}, {"a/b", ""}, {kGroup, "../up"}, {kGroup, ".."}}) {
    SCOPED_TRACE(testing::Message() << group << " / " << directory);
    GroupChannel channel(group, directory);
    EXPECT_FALSE(channel.PassMessage(Json(1), "id"));
    EXPECT_FALSE(channel.MessageWithIdentifier("id").has_value());
  }
  GroupChannel channel(kGroup);
  EXPECT_FALSE(channel.PassMessage(Json(1), "")) << "an empty identifier names no message";
  ASSERT_TRUE(channel.PassMessage(Json(1), "id"));
  // Replaces the stored message with text that is not valid JSON, so the read must give nullopt
  // rather than a partial value.
  ASSERT_TRUE(foundation::WriteFileAtomically(
      channel.message_directory() / GroupChannel::FileNameForIdentifier("id"), "{truncated"));
  EXPECT_FALSE(channel.MessageWithIdentifier("id").has_value());
}

}  // namespace
}  // namespace platform::group_channel
