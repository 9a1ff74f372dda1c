/*
 * Tests the device profile under a temporary home per test: default answers for missing and
 * malformed files, the rule for when the cached file is read again, the range tables for
 * permission and background-refresh entries, and prompting. Files are sometimes written with
 * WriteFileAtomically instead of WriteDeviceProfile, so only the file's stamp, not a cache reset,
 * can make the new contents visible.
 */
#include "platform/application/device_profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/application/background_refresh.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace platform::application {
namespace {

using foundation::Json;

class DeviceProfileTest : public testing::Test {
 protected:
  foundation::ScopedTempHome home_;
};

TEST_F(DeviceProfileTest, MissingOrMalformedProfileReadsAsNotDetermined) {
  EXPECT_EQ(ReadDeviceProfile(), Json::object());
  EXPECT_EQ(DevicePermissionStatus("location", 4), 0);
  EXPECT_EQ(CurrentBackgroundRefreshStatus(), kBackgroundRefreshAvailable);

  // "{\"permissions\": 3}" is a valid object, but its "permissions" is not a table, so the status
  // still reads 0.
  for (const char* text : {"", "not json", "[1, 2]", "{\"permissions\": 3}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(foundation::EnsureDirectory(DeviceProfilePath().parent_path()));
    ASSERT_TRUE(foundation::WriteFileAtomically(DeviceProfilePath(), text));
    EXPECT_EQ(DevicePermissionStatus("location", 4), 0);
    EXPECT_EQ(CurrentBackgroundRefreshStatus(), kBackgroundRefreshAvailable);
  }
}

TEST_F(DeviceProfileTest, FileIsReadAgainOnlyWhenItChanged) {
  ASSERT_TRUE(WriteDeviceProfile({{"biometry", "face-1"}}));
  ASSERT_EQ(ReadDeviceProfile()["biometry"], "face-1");

  // An edit in place that keeps the size and the modification time is not seen: the file was
  // not read again.
  struct stat before {};
  // Saves the access and modification times so they can be put back after the in-place edit.
  ASSERT_EQ(::stat(DeviceProfilePath().c_str(), &before), 0);
  {
    std::fstream in_place(DeviceProfilePath(), std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the '1' of "face-1" with '2' in place, so the file keeps its size.
    in_place.seekp(
        static_cast<std::streamoff>(foundation::ReadFile(DeviceProfilePath())->find('1')));
    in_place.put('2');
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // With the old times restored, path, size and time all match the cached stamp, so the stale
  // "face-1" is returned.
  ASSERT_EQ(::utimensat(AT_FDCWD, DeviceProfilePath().c_str(), times, 0), 0);
  EXPECT_EQ(ReadDeviceProfile()["biometry"], "face-1");

  // A new modification time, a replaced file, another home: each is read.
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, DeviceProfilePath().c_str(), times, 0), 0);
  EXPECT_EQ(ReadDeviceProfile()["biometry"], "face-2");
  // An atomic replacement is noticed without WriteDeviceProfile's cache reset.
  ASSERT_TRUE(foundation::WriteFileAtomically(DeviceProfilePath(), R"({"biometry":"face-3"})"));
  EXPECT_EQ(ReadDeviceProfile()["biometry"], "face-3");
  {
    // Another home gives another path, which forces a read that finds no file; leaving it changes
    // the path back, so "face-3" is read again.
    foundation::ScopedTempHome other_home;
    EXPECT_EQ(ReadDeviceProfile(), Json::object());
  }
  EXPECT_EQ(ReadDeviceProfile()["biometry"], "face-3");
  // After removal the profile reads as an empty object.
  std::filesystem::remove(DeviceProfilePath());
  EXPECT_EQ(ReadDeviceProfile(), Json::object());
}

TEST_F(DeviceProfileTest, PermissionStatusTable) {
  struct Case {
    Json entry;  // under "permissions"/"calendar"
    int expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 0}, {"3", 0}, {2.5, 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    ASSERT_TRUE(WriteDeviceProfile({{"permissions", {{"calendar", c.entry}}}}));
    EXPECT_EQ(DevicePermissionStatus("calendar", 3), c.expected);
  }
}

TEST_F(DeviceProfileTest, BackgroundRefreshTable) {
  struct Case {
    Json entry;
    BackgroundRefreshStatus expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {-1, 2}, {"0", 2}, {nullptr, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    ASSERT_TRUE(WriteDeviceProfile({{"background_refresh", c.entry}}));
    EXPECT_EQ(CurrentBackgroundRefreshStatus(), c.expected);
  }
  {
    // The installed status overrides the profile only while the scope lives; afterwards the last
    // written entry (null) gives 2 again.
    ScopedBackgroundRefreshStatus restricted(kBackgroundRefreshRestricted);
    EXPECT_EQ(CurrentBackgroundRefreshStatus(), kBackgroundRefreshRestricted);
  }
  EXPECT_EQ(CurrentBackgroundRefreshStatus(), 2);
}

TEST_F(DeviceProfileTest, PromptTakesTheAnswerOnceAndKeepsTheRestOfTheProfile) {
  ASSERT_TRUE(WriteDeviceProfile(
      {{"biometry", "available"}, {"permission_answers", {{"location", 4}, {"contacts", 9}}}}));

  PermissionPrompt first = PromptForDevicePermission("location", 4);
  EXPECT_TRUE(first.prompted);
  EXPECT_EQ(first.status, 4);
  EXPECT_EQ(DevicePermissionStatus("location", 4), 4);
  EXPECT_EQ(ReadDeviceProfile()["biometry"], "available");

  // Already determined: nobody is asked again, whatever the answer says now.
  Json profile = ReadDeviceProfile();
  // Changing the answer after the status is stored has no effect, because the prompt stops at the
  // determined status.
  profile["permission_answers"]["location"] = 2;
  ASSERT_TRUE(WriteDeviceProfile(profile));
  PermissionPrompt second = PromptForDevicePermission("location", 4);
  EXPECT_FALSE(second.prompted);
  EXPECT_EQ(second.status, 4);

  // No usable answer: the owner declines.
  for (const char* kind : {"contacts", "calendar"}) {
    SCOPED_TRACE(kind);
    PermissionPrompt prompt = PromptForDevicePermission(kind, 3);
    EXPECT_TRUE(prompt.prompted);
    EXPECT_EQ(prompt.status, 2);
    EXPECT_EQ(DevicePermissionStatus(kind, 3), 2);
  }
}

TEST_F(DeviceProfileTest, PromptLeavesAnUnreadableProfileAlone) {
  ASSERT_TRUE(foundation::EnsureDirectory(DeviceProfilePath().parent_path()));
  // Not valid JSON, so the prompt answers denied but must leave the bytes exactly as written.
  ASSERT_TRUE(foundation::WriteFileAtomically(DeviceProfilePath(), "{broken"));
  PermissionPrompt prompt = PromptForDevicePermission("calendar", 3);
  EXPECT_TRUE(prompt.prompted);
  EXPECT_EQ(prompt.status, 2);
  EXPECT_EQ(foundation::ReadFile(DeviceProfilePath()), "{broken");

  // Without a file, the answer makes one.
  std::filesystem::remove(DeviceProfilePath());
  EXPECT_EQ(PromptForDevicePermission("calendar", 3).status, 2);
  EXPECT_EQ(DevicePermissionStatus("calendar", 3), 2);
}

}  // namespace
}  // namespace platform::application
