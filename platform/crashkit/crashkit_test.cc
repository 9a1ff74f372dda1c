#include "platform/crashkit/crashkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace platform::crashkit {
namespace {

TEST(CrashKitTest, BreadcrumbsAndErrorsReachCaptureAndLogFile) {
  foundation::ScopedTempHome home;
  Start();
  Capture capture;
  Log("-[BLELogic connectionEstablished]", 42, "Connected");
  CRASHKIT_LOG("from macro");
  RecordError("DADOD Logic - Failed to generate key pair", 3, {{"reason", "x"}});
  SetUserName("user-1");

  ASSERT_EQ(capture.Breadcrumbs().size(), 2u);
  EXPECT_EQ(capture.Breadcrumbs()[0], "-[BLELogic connectionEstablished] line 42 $ Connected");
  EXPECT_TRUE(capture.HasBreadcrumbContaining("TestBody line "));
  ASSERT_EQ(capture.Errors().size(), 1u);
  EXPECT_EQ(capture.Errors()[0].domain, "DADOD Logic - Failed to generate key pair");
  EXPECT_EQ(capture.Errors()[0].code, 3);
  EXPECT_EQ(capture.user_name(), "user-1");

  auto text = foundation::ReadFile(foundation::LibraryDirectory("Logs") / "crashkit.jsonl");
  ASSERT_TRUE(text.has_value());
  size_t lines = 0;
  for (size_t pos = 0; (pos = text->find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 4u);
  EXPECT_NE(text->find("line 42 $ Connected"), std::string::npos);
}

size_t LineCount(const std::filesystem::path& path) {
  std::string text = foundation::ReadFile(path).value_or("");
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The log holds what the script writes: only its owner reads it, even when an older log was
// readable by others.
TEST(CrashKitTest, LogIsPrivate) {
  foundation::ScopedTempHome home;
  const std::filesystem::path log = LogFilePath();
  Start();
  Log("m", 1, "first");
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  };
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  Start();
  Log("m", 2, "second");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(LineCount(log), 2u);
}

// However much is logged, the log and the one before it keep at most about twice the limit,
// the latest records last.
TEST(CrashKitTest, LogRotatesAtItsSizeLimit) {
  foundation::ScopedTempHome home;
  Start();
  const std::filesystem::path log = LogFilePath();
  const std::filesystem::path older = log.string() + ".1";
  const std::string message(kMaxBreadcrumbBytes, 'x');
  const size_t per_file = kMaxLogFileBytes / kMaxBreadcrumbBytes;
  for (size_t i = 0; i < 3 * per_file; ++i) Log("m", static_cast<int>(i), message);
  RecordError("last", 1);
  for (const auto& path : {log, older}) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_LE(std::filesystem::file_size(path), kMaxLogFileBytes) << path;
  }
  EXPECT_GT(LineCount(older), per_file / 2);
  std::string latest = foundation::ReadFile(log).value_or("");
  EXPECT_NE(latest.find(R"("domain":"last")"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(older.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The "line" of every breadcrumb in the log, in order; a line that is not a JSON object is kept
// as "<not JSON: ...>".
std::vector<std::string> LoggedLines(const std::filesystem::path& path) {
  std::vector<std::string> logged;
  std::istringstream lines(foundation::ReadFile(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::optional<nlohmann::json> record = foundation::ParseJson(line);
    if (!record || !record->is_object()) {
      logged.push_back("<not JSON: " + line.substr(0, 40) + ">");
    } else {
      logged.push_back(record->value("line", std::string()));
    }
  }
  return logged;
}

// A link in the place of the log, or of the one before it, leads nowhere: what it points at stays
// as it was. A link or a folder in the log's place, found at start or put there while the kit
// runs, goes aside whole to "crashkit.jsonl.aside", and the records go to a new log at the path.
TEST(CrashKitTest, WhatStandsInPlaceOfTheLogGoesAsideAndTheRecordsAreKept) {
  foundation::ScopedTempHome home;
  const std::filesystem::path log = LogFilePath();
  const std::filesystem::path older = log.string() + ".1";
  const std::filesystem::path aside = log.string() + ".aside";
  const std::filesystem::path target = home.path() / "target";
  ASSERT_TRUE(foundation::WriteFileAtomically(target, "untouched\n"));
  ASSERT_TRUE(foundation::EnsureDirectory(log.parent_path()));
  std::filesystem::create_symlink(target, log);
  Start();
  Log("m", 1, "first");
  EXPECT_EQ(foundation::ReadFile(target).value_or(""), "untouched\n");
  EXPECT_TRUE(std::filesystem::is_symlink(aside));
  EXPECT_EQ(LoggedLines(log), (std::vector<std::string>{"m line 1 $ first"}));

  ASSERT_TRUE(std::filesystem::remove(log));
  std::filesystem::create_directory(log);
  ASSERT_TRUE(foundation::WriteFileAtomically(log / "inside", "kept\n"));
  Log("m", 2, "second");
  EXPECT_EQ(LoggedLines(log), (std::vector<std::string>{"m line 2 $ second"}));
  EXPECT_EQ(foundation::ReadFile(aside / "inside").value_or(""), "kept\n");

  std::filesystem::create_symlink(target, older);
  const std::string message(kMaxBreadcrumbBytes, 'x');
  for (size_t i = 0; i <= kMaxLogFileBytes / kMaxBreadcrumbBytes; ++i) Log("m", 3, message);
  EXPECT_EQ(foundation::ReadFile(target).value_or(""), "untouched\n");
  EXPECT_FALSE(std::filesystem::is_symlink(older)) << "rotation replaces the link";
  const std::vector<std::string> rotated = LoggedLines(older);
  ASSERT_FALSE(rotated.empty());
  EXPECT_EQ(rotated.front(), "m line 2 $ second");
  EXPECT_FALSE(LoggedLines(log).empty());
}

// A log that cannot be written at all (here its folder is a file) loses its records: the system
// log says so once, naming the log, and once more when the log keeps records again.
TEST(CrashKitTest, LostRecordsAreToldWhenTheLossesStartAndWhenTheyEnd) {
  foundation::ScopedTempHome home;
  const std::filesystem::path log = LogFilePath();
  ASSERT_TRUE(foundation::EnsureDirectory(foundation::LibraryDirectory()));
  ASSERT_TRUE(foundation::WriteFileAtomically(log.parent_path(), "not a folder\n"));
  foundation::LogCapture system_log;
  Start();
  for (int i = 0; i < 20; ++i) Log("m", i, "lost");
  ASSERT_EQ(system_log.Lines().size(), 1u);
  EXPECT_EQ(system_log.Lines()[0].rfind("crashkit: record lost: " + log.string(), 0), 0u)
      << system_log.Lines()[0];

  ASSERT_TRUE(std::filesystem::remove(log.parent_path()));
  Log("m", 20, "kept");
  Log("m", 21, "kept");
  ASSERT_EQ(system_log.Lines().size(), 2u);
  EXPECT_EQ(system_log.Lines()[1],
            "crashkit: " + log.string() + " keeps records again, after 20 lost");
  EXPECT_EQ(LoggedLines(log), (std::vector<std::string>{"m line 20 $ kept", "m line 21 $ kept"}));
}

// Someone clearing the logs while the kit runs: the next record starts a new log at the path, in
// a private folder made again when that went too.
TEST(CrashKitTest, ALogDeletedWhileRunningStartsAgainAtItsPath) {
  foundation::ScopedTempHome home;
  Start();
  const std::filesystem::path log = LogFilePath();
  Log("m", 1, "first");
  ASSERT_TRUE(std::filesystem::remove(log));
  Log("m", 2, "second");
  EXPECT_EQ(LoggedLines(log), (std::vector<std::string>{"m line 2 $ second"}));
  std::filesystem::remove_all(log.parent_path());
  Log("m", 3, "third");
  EXPECT_EQ(LoggedLines(log), (std::vector<std::string>{"m line 3 $ third"}));
  struct stat info {};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A record that the disk has no room for is left out whole: the log stays JSON lines, and the
// next record that fits starts a line of its own.
TEST(CrashKitTest, ARecordCutShortByAFullDiskIsTakenBack) {
  foundation::ScopedTempHome home;
  Start();
  const std::filesystem::path log = LogFilePath();
  Log("m", 1, "before");
  ASSERT_TRUE(foundation::RunWithFileSizeLimit(2048, [] {
    Log("m", 2, std::string(kMaxBreadcrumbBytes, 'x'));
    Log("m", 3, "after");
  }));
  EXPECT_EQ(LoggedLines(log), (std::vector<std::string>{"m line 1 $ before", "m line 3 $ after"}));
}

TEST(CrashKitTest, BreadcrumbsAreCutAtTheirLimitBetweenCharacters) {
  const std::string prefix = "m line 7 $ ";
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::string fits(kMaxBreadcrumbBytes - prefix.size(), 'a');
  const std::string almost(kMaxBreadcrumbBytes - prefix.size() - 1, 'a');
  const Case cases[] = {
      {fits, prefix + fits},
      {fits + "overflow", prefix + fits},
      {almost + euro, prefix + almost},  // the euro sign would be split: it goes whole
      {std::string(1 << 20, 'b'), prefix + std::string(kMaxBreadcrumbBytes - prefix.size(), 'b')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatBreadcrumb("m", 7, c.message), c.expected) << c.message.size();
  }
  Capture capture;
  Log(std::string(2 * kMaxBreadcrumbBytes, 'n'), 1, "message");
  ASSERT_EQ(capture.Breadcrumbs().size(), 1u);
  EXPECT_EQ(capture.Breadcrumbs()[0].size(), kMaxBreadcrumbBytes);
}

}  // namespace
}  // namespace platform::crashkit
