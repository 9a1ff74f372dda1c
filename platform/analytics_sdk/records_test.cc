#include "platform/analytics_sdk/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/analytics_sdk/analytics.h"
#include "platform/analytics_sdk/tag_manager.h"
#include "platform/foundation/file.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace platform::analytics_sdk {
namespace {

using foundation::Json;

// A file of records: how to write one record that carries `payload`, and how to read the
// payload back from a record of the file.
struct RecordFile {
  const char* name;
  void (*write)(const std::string& payload);
  std::string (*payload_of)(const Json& record);
};

const RecordFile kRecordFiles[] = {
    {"analytics.jsonl",
     [](const std::string& payload) {
       Analytics::SharedInstance()
           .TrackerWithTrackingId("UA-records")
           ->Send(HitBuilder::Event("c", payload, std::nullopt, std::nullopt).Build());
     },
     [](const Json& record) { return record["fields"].value("&ea", std::string()); }},
    {"tag_manager.jsonl",
     [](const std::string& payload) {
       TagManager::Instance()->PushToDataLayer({{"event", payload}});
     },
     [](const Json& record) { return record["push"].value("event", std::string()); }},
};

class RecordFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Analytics::SharedInstance().SetDryRun(false);
    Analytics::SharedInstance().SetOptOut(false);
  }

  static std::filesystem::path PathOf(const RecordFile& file) {
    return foundation::LibraryDirectory("Logs") / file.name;
  }

  // The payload of every line of `path`, in order: a long one as "<its first byte> × <size>", a
  // line that is not a JSON object as "<not JSON: ...>".
  static std::vector<std::string> Payloads(const RecordFile& file,
                                           const std::filesystem::path& path) {
    std::vector<std::string> payloads;
    std::istringstream lines(foundation::ReadFile(path).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::optional<Json> record = foundation::ParseJson(line);
      if (!record || !record->is_object()) {
        payloads.push_back("<not JSON: " + line.substr(0, 40) + ">");
        continue;
      }
      std::string payload = file.payload_of(*record);
      if (payload.size() > 40)
        payload = payload.substr(0, 1) + " × " + std::to_string(payload.size());
      payloads.push_back(payload);
    }
    return payloads;
  }

  foundation::ScopedTempHome home_;
};

// A link in place of a record file, found there or put there, leads nowhere: what it points at
// stays as it was, the link goes aside to "<file>.aside", and the record goes to a new file at
// the path. So does a second name the file got from a hard-linked copy of the folder, which keeps
// what it had.
TEST_F(RecordFilesTest, WhatStandsInPlaceOfARecordFileGoesAsideAndTheRecordIsKept) {
  const std::filesystem::path target = home_.path() / "target";
  ASSERT_TRUE(foundation::WriteFileAtomically(target, "untouched\n"));
  ASSERT_TRUE(foundation::EnsureDirectory(foundation::LibraryDirectory("Logs")));
  for (const RecordFile& file : kRecordFiles) {
    SCOPED_TRACE(file.name);
    const std::filesystem::path path = PathOf(file);
    const std::filesystem::path aside = path.string() + ".aside";
    std::filesystem::create_symlink(target, path);
    file.write("first");
    EXPECT_EQ(foundation::ReadFile(target).value_or(""), "untouched\n");
    EXPECT_TRUE(std::filesystem::is_symlink(aside));
    EXPECT_EQ(Payloads(file, path), (std::vector<std::string>{"first"}));

    const std::filesystem::path copy = home_.path() / (std::string(file.name) + ".backup");
    std::filesystem::create_hard_link(path, copy);
    file.write("second");
    EXPECT_EQ(Payloads(file, copy), (std::vector<std::string>{"first"}));
    EXPECT_EQ(Payloads(file, path), (std::vector<std::string>{"second"}));
    EXPECT_TRUE(std::filesystem::equivalent(aside, copy));
  }
}

// A record file that cannot be written at all (here its folder is a file) loses its records: the
// system log says so once, naming the file, and once more when the file keeps records again.
TEST_F(RecordFilesTest, LostRecordsAreToldWhenTheLossesStartAndWhenTheyEnd) {
  const std::filesystem::path folder = foundation::LibraryDirectory("Logs");
  ASSERT_TRUE(foundation::EnsureDirectory(folder.parent_path()));
  for (const RecordFile& file : kRecordFiles) {
    SCOPED_TRACE(file.name);
    ASSERT_TRUE(foundation::WriteFileAtomically(folder, "not a folder\n"));
    foundation::LogCapture system_log;
    for (int i = 0; i < 20; ++i) file.write("lost");
    ASSERT_EQ(system_log.Lines().size(), 1u);
    EXPECT_EQ(
        system_log.Lines()[0].rfind("analytics_sdk: record lost: " + PathOf(file).string(), 0), 0u)
        << system_log.Lines()[0];

    ASSERT_TRUE(std::filesystem::remove(folder));
    file.write("kept");
    file.write("kept");
    ASSERT_EQ(system_log.Lines().size(), 2u);
    EXPECT_EQ(system_log.Lines()[1],
              "analytics_sdk: " + PathOf(file).string() + " keeps records again, after 20 lost");
    EXPECT_EQ(Payloads(file, PathOf(file)), (std::vector<std::string>{"kept", "kept"}));
    std::filesystem::remove_all(folder);
  }
}

// A record that the disk has no room for is left out whole: the file stays JSON lines, and the
// next record that fits starts a line of its own.
TEST_F(RecordFilesTest, ARecordCutShortByAFullDiskIsTakenBack) {
  for (const RecordFile& file : kRecordFiles) {
    SCOPED_TRACE(file.name);
    file.write("before");
    ASSERT_TRUE(foundation::RunWithFileSizeLimit(4096, [&file] {
      file.write(std::string(8000, 'x'));
      file.write("after");
    }));
    EXPECT_EQ(Payloads(file, PathOf(file)), (std::vector<std::string>{"before", "after"}));
  }
}

// A record cut by a crash of an earlier run stays as it was cut, and the next record starts a line
// of its own.
TEST_F(RecordFilesTest, ARecordCutByACrashIsFollowedOnANewLine) {
  for (const RecordFile& file : kRecordFiles) {
    SCOPED_TRACE(file.name);
    file.write("before");
    {
      std::ofstream cut(PathOf(file), std::ios::app);
      cut << R"({"time":1,"cut)";
    }
    file.write("after");
    EXPECT_EQ(Payloads(file, PathOf(file)),
              (std::vector<std::string>{"before", R"(<not JSON: {"time":1,"cut>)", "after"}));
  }
}

// However many records come, a file and the one before it keep at most twice the cap, the
// latest record last.
TEST_F(RecordFilesTest, RecordFilesRotateAtTheirCap) {
  const std::string payload(16 << 10, 'p');
  const size_t per_file = kMaxRecordFileBytes / payload.size();
  for (const RecordFile& file : kRecordFiles) {
    SCOPED_TRACE(file.name);
    const std::filesystem::path path = PathOf(file);
    const std::filesystem::path older = path.string() + ".1";
    for (size_t i = 0; i < 3 * per_file; ++i) file.write(payload);
    file.write("last");
    for (const auto& written : {path, older}) {
      ASSERT_TRUE(std::filesystem::exists(written)) << written;
      EXPECT_LE(std::filesystem::file_size(written), kMaxRecordFileBytes) << written;
      struct stat info {};
      ASSERT_EQ(::stat(written.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << written;
    }
    EXPECT_GT(Payloads(file, older).size(), per_file / 2);
    const std::vector<std::string> latest = Payloads(file, path);
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(latest.back(), "last");
  }
}

TEST_F(RecordFilesTest, ARecordPastItsBoundIsLeftOutAndLogged) {
  const std::string within(kMaxRecordBytes - 256, 'w');
  for (const RecordFile& file : kRecordFiles) {
    SCOPED_TRACE(file.name);
    foundation::LogCapture log;
    file.write(within);
    file.write(std::string(kMaxRecordBytes, 'o'));
    file.write("next");
    EXPECT_EQ(Payloads(file, PathOf(file)),
              (std::vector<std::string>{"w × " + std::to_string(within.size()), "next"}));
    EXPECT_EQ(log.Count(file.name), 1u);
  }
}

}  // namespace
}  // namespace platform::analytics_sdk
