#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/base64.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/result.h"
#include "platform/foundation/test_support.h"
#include "platform/foundation/uuid.h"

namespace platform::foundation {
namespace {

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\x10", 3), "AP8Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

TEST(HexTest, EncodesInEitherCaseAndDecodesStrictly) {
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xBC, 0xFF};
  EXPECT_EQ(HexEncode(bytes), "000abcff");
  EXPECT_EQ(HexEncode(bytes, HexCase::kUpper), "000ABCFF");
  EXPECT_EQ(HexDecode("000abcFF"), bytes);
  EXPECT_EQ(HexDecode(""), std::vector<uint8_t>());
  for (const char* bad : {"0", "0g", "0x00", "00 "})
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
}

TEST(UuidTest, NewUuidsAreUpperCaseVersion4AndDistinct) {
  std::string a = NewUuidString();
  std::string b = NewUuidString();
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsUuidString(a));
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'f') << a;
  EXPECT_TRUE(IsUuidString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  for (const char* bad :
       {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(IsUuidString(bad)) << bad;
  }
}

TEST(FileTest, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
  TempDirectory dir;
  std::filesystem::path path = dir.path() / "nested" / "suite.json";
  ASSERT_TRUE(EnsureDirectory(path.parent_path()));
  ASSERT_TRUE(WriteFileAtomically(path, "first"));
  ASSERT_TRUE(WriteFileAtomically(path, "second", 0600));
  EXPECT_EQ(ReadFile(path), "second");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(ReadFile(dir.path() / "missing").has_value());
  EXPECT_FALSE(WriteFileAtomically(dir.path() / "no-such-dir" / "f", "x"));
}

TEST(FileTest, StampsTellVersionsOfAFileApart) {
  TempDirectory dir;
  std::filesystem::path path = dir.path() / "suite.json";
  EXPECT_FALSE(StampOf(path));
  FileStamp written, read;
  ASSERT_TRUE(WriteFileAtomically(path, "first", 0600, &written));
  EXPECT_EQ(StampOf(path), written);
  EXPECT_EQ(ReadFile(path, &read), "first");
  EXPECT_EQ(read, written);
  // The same size written again is another file.
  FileStamp again;
  ASSERT_TRUE(WriteFileAtomically(path, "again", 0600, &again));
  EXPECT_NE(again, written);
  EXPECT_EQ(StampOf(path), again);
}

TEST(FileTest, AbandonedTemporaryFilesGoButOnesBeingWrittenStay) {
  TempDirectory dir;
  std::filesystem::path path = dir.path() / "suite.json";
  ASSERT_TRUE(WriteFileAtomically(path, "{}"));
  const std::string uuid = NewUuidString();
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"suite.json." + NewUuidString() + ".tmp", true},
      {"suite.json." + NewUuidString() + ".tmp", true},
      {"suite.json.notes.tmp", false},                   // not a name of ours
      {"other.json." + uuid + ".tmp", false},            // another file's
      {"suite.json." + uuid, false},                     // no suffix
      {"suite.json.corrupt-" + NewUuidString(), false},  // kept aside on purpose
  };
  for (const Case& c : cases) ASSERT_TRUE(WriteFileAtomically(dir.path() / c.name, "partial"));
  // One still being written: its writer holds the lock.
  std::filesystem::path held = dir.path() / ("suite.json." + NewUuidString() + ".tmp");
  int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  EXPECT_EQ(RemoveAbandonedTemporaryFiles(path), 2u);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_EQ(ReadFile(path), "{}");
  ::close(fd);
  EXPECT_EQ(RemoveAbandonedTemporaryFiles(path), 1u);
}

// Only a regular file's reading is sure to end: devices, FIFOs and directories are refused
// without waiting for a writer or reading forever, and so is a file past the limit.
TEST(FileTest, ReadsOnlyRegularFilesUpToTheLimit) {
  TempDirectory dir;
  const std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path :
       {fifo, std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/null"), dir.path()}) {
    EXPECT_FALSE(ReadFile(path).has_value()) << path;
  }

  const std::filesystem::path file = dir.path() / "ten";
  ASSERT_TRUE(WriteFileAtomically(file, "0123456789"));
  EXPECT_EQ(ReadFile(file, nullptr, 10), "0123456789");
  EXPECT_FALSE(ReadFile(file, nullptr, 9).has_value());
  const std::filesystem::path empty = dir.path() / "empty";
  ASSERT_TRUE(WriteFileAtomically(empty, ""));
  EXPECT_EQ(ReadFile(empty, nullptr, 0), "");
}

// A channel of files "<name>.archive" clears the temporary files of all of them at once.
TEST(FileTest, AbandonedTemporaryFilesOfEveryFileWithASuffixGo) {
  TempDirectory dir;
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"A-group.archive." + NewUuidString() + ".tmp", true},
      {"B.archive." + NewUuidString() + ".tmp", true},
      {".archive." + NewUuidString() + ".tmp", false},  // no name before the suffix
      {"A.json." + NewUuidString() + ".tmp", false},
      {"A.archive.x" + NewUuidString() + ".tmp", false},
      {"A.archive", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(WriteFileAtomically(dir.path() / c.name, "partial"));
  EXPECT_EQ(RemoveAbandonedTemporaryFilesIn(dir.path(), ".archive"), 2u);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(RemoveAbandonedTemporaryFilesIn(dir.path() / "missing", ".archive"), 0u);
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Lines go to the end of a private file; before one would take the file past its cap the file
// moves to "<name>.1", replacing the one there (even a link, which is not followed).
TEST(AppendLineTest, LinesGoWholeToAPrivateFileThatMovesAsideAtItsCap) {
  TempDirectory dir;
  const std::filesystem::path log = dir.path() / "log.jsonl";
  const std::filesystem::path older = dir.path() / "log.jsonl.1";
  const std::filesystem::path target = dir.path() / "target";
  ASSERT_TRUE(WriteFileAtomically(log, "old\n", 0644));
  ASSERT_TRUE(WriteFileAtomically(target, "untouched\n"));
  std::filesystem::create_symlink(target, older);
  const std::string line(29, 'a');
  const uint64_t cap = 4 + 3 * 30;

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AppendLineToFile(log, line + "\n", cap).ok()) << i;
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ReadFile(log).value_or(""), "old\n" + line + "\n" + line + "\n" + line + "\n");
  ASSERT_TRUE(AppendLineToFile(log, "next\n", cap).ok());
  EXPECT_EQ(ReadFile(log).value_or(""), "next\n");
  EXPECT_EQ(std::filesystem::file_size(older), cap);
  EXPECT_FALSE(std::filesystem::is_symlink(older));
  EXPECT_EQ(ReadFile(target).value_or(""), "untouched\n");

  Result<void> too_long = AppendLineToFile(log, std::string(cap, 'b') + "\n", cap);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, EFBIG);
  ASSERT_TRUE(AppendLineToFile(log, std::string(cap - 1, 'c') + "\n", cap).ok()) << "fits alone";
  EXPECT_EQ(ReadFile(older).value_or(""), "next\n");
  EXPECT_EQ(std::filesystem::file_size(log), cap);
}

// What stands at `path`, not followed: "-> <target>" for a link, "fifo", "socket", "{<entries>}"
// for a folder, or a file's contents.
std::string WhatIsAt(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  switch (status.type()) {
    case std::filesystem::file_type::symlink:
      return "-> " + std::filesystem::read_symlink(path, error).filename().string();
    case std::filesystem::file_type::fifo:
      return "fifo";
    case std::filesystem::file_type::socket:
      return "socket";
    case std::filesystem::file_type::directory: {
      std::string entries;
      for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        entries += (entries.empty() ? "" : ", ") + entry.path().filename().string() + ": " +
                   WhatIsAt(entry.path());
      }
      return "{" + entries + "}";
    }
    case std::filesystem::file_type::regular:
      return ReadFile(path).value_or("<unread>");
    default:
      return "<nothing>";
  }
}

// What stands in `folder`, by name.
std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    files[entry.path().filename().string()] = WhatIsAt(entry.path());
  }
  return files;
}

// A Unix socket bound at `path`, left there when the test has closed it.
void BindSocketAt(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Whatever stands at a log's path that is not its own file is moved, not followed, to
// "<path>.aside", and the line goes to a new private file at the path: what a link points at stays
// as it was, a folder keeps its contents, a file its other name and what it held. The same when the
// thing is found as the log opens and when it is put in place of a log kept open.
TEST(LineFileTest, WhatStandsInTheLogsPlaceIsMovedAsideAndTheLineKept) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log)> make;
    std::string aside;  // what "<path>.aside" holds afterwards, as WhatIsAt tells it
  };
  const Case cases[] = {
      {"link", [](const auto& log) { std::filesystem::create_symlink("target", log); },
       "-> target"},
      {"dangling link", [](const auto& log) { std::filesystem::create_symlink("missing", log); },
       "-> missing"},
      {"second name of another file",
       [](const auto& log) {
         std::filesystem::create_hard_link(log.parent_path() / "target", log);
       },
       "theirs\n"},
      {"fifo", [](const auto& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "fifo"},
      {"socket", [](const auto& log) { BindSocketAt(log); }, "socket"},
      {"folder",
       [](const auto& log) {
         std::filesystem::create_directory(log);
         std::ofstream(log / "inside") << "kept\n";
       },
       "{inside: kept\n}"},
  };
  for (const bool kept_open : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kept_open ? ", put in place of a log kept open" : ""));
      TempDirectory dir;
      const std::filesystem::path log = dir.path() / "log";
      ASSERT_TRUE(WriteFileAtomically(dir.path() / "target", "theirs\n"));
      std::optional<LineFile> writer;
      if (kept_open) {
        writer.emplace(log, 1024);
        ASSERT_TRUE(writer->Append("first\n").ok());
        std::filesystem::remove(log);
      }
      c.make(log);
      Result<void> appended =
          writer ? writer->Append("line\n") : AppendLineToFile(log, "line\n", 1024);
      EXPECT_TRUE(appended.ok()) << (appended.ok() ? "" : appended.error().message);
      EXPECT_EQ(FolderContents(dir.path()),
                (std::map<std::string, std::string>{
                    {"log", "line\n"}, {"log.aside", c.aside}, {"target", "theirs\n"}}));
      EXPECT_EQ(ModeOf(log), 0600u);
    }
  }
}

// Rotation gets by whatever stands at "<path>.1" (a folder there goes aside), and "<path>.aside"
// keeps only the last thing moved there, whatever it is and whatever it replaces, so neither
// rotation nor the moves stop the log, and what is moved aside does not pile up.
TEST(LineFileTest, RotationGetsByWhatStandsAtItsOlderFileAndWhatGoesAsideDoesNotPileUp) {
  TempDirectory dir;
  const std::filesystem::path log = dir.path() / "log";
  const std::filesystem::path older = dir.path() / "log.1";
  // A folder holding one file, or a link, in place of the file at `path`.
  auto folder_at = [](const std::filesystem::path& path, const char* inside) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::ofstream(path / inside) << inside << "\n";
  };
  auto link_at = [](const std::filesystem::path& path, const char* target) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
  };
  struct Step {
    const char* name;
    std::function<void()> event;
    std::map<std::string, std::string> expected;
  };
  const Step steps[] = {
      {"a folder at the older file's path, in the way of the rotation",
       [&] { folder_at(older, "a"); },
       {{"log", "line 1\n"}, {"log.1", "line 0\n"}, {"log.aside", "{a: a\n}"}}},
      {"a folder at the log's path, where a folder is aside",
       [&] { folder_at(log, "b"); },
       {{"log", "line 2\n"}, {"log.1", "line 0\n"}, {"log.aside", "{b: b\n}"}}},
      {"a link at the log's path, where a folder is aside",
       [&] { link_at(log, "elsewhere"); },
       {{"log", "line 3\n"}, {"log.1", "line 0\n"}, {"log.aside", "-> elsewhere"}}},
      {"a folder at the older file's path, where a link is aside",
       [&] { folder_at(older, "c"); },
       {{"log", "line 4\n"}, {"log.1", "line 3\n"}, {"log.aside", "{c: c\n}"}}},
      {"a folder at the older file's path, where a folder is aside",
       [&] { folder_at(older, "d"); },
       {{"log", "line 5\n"}, {"log.1", "line 4\n"}, {"log.aside", "{d: d\n}"}}},
  };
  // One line fills the file: each line past the first of a file rotates it.
  LineFile writer(log, 7);
  ASSERT_TRUE(writer.Append("line 0\n").ok());
  int number = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.event();
    const std::string line = StringPrintf("line %d\n", number++);
    Result<void> appended = writer.Append(line);
    EXPECT_TRUE(appended.ok()) << (appended.ok() ? "" : appended.error().message);
    EXPECT_EQ(FolderContents(dir.path()), step.expected);
  }
}

// A hard-linked copy of the log's folder (a quick backup on the same disk), made while the log is
// open or between runs, keeps what it had: the log's file, now of two names, goes aside and the
// next line starts a new one. Made every night, the copies leave one file aside, not one a night.
TEST(LineFileTest, AHardLinkedCopyOfTheFolderKeepsWhatItHad) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "Logs";
  const std::filesystem::path log = folder / "log";
  ASSERT_TRUE(EnsureDirectory(folder));
  auto backup = [&](int night) {
    const std::filesystem::path copy = dir.path() / StringPrintf("backup-%d", night);
    std::filesystem::create_directory(copy);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::filesystem::create_hard_link(entry.path(), copy / entry.path().filename());
    }
    return copy;
  };
  std::optional<LineFile> writer(std::in_place, log, 1024);
  ASSERT_TRUE(writer->Append("night 0\n").ok());
  for (int night = 1; night <= 3; ++night) {
    SCOPED_TRACE(night);
    const bool next_run = night % 2 == 0;
    if (next_run) writer.reset();
    const std::map<std::string, std::string> before = FolderContents(folder);
    const std::filesystem::path copy = backup(night);
    if (next_run) writer.emplace(log, 1024);
    const std::string line = StringPrintf("night %d\n", night);
    ASSERT_TRUE(writer->Append(line).ok());
    EXPECT_EQ(FolderContents(copy), before);
    EXPECT_EQ(FolderContents(folder),
              (std::map<std::string, std::string>{{"log", line}, {"log.aside", before.at("log")}}));
  }
}

// Where nothing can be moved out of the way or made, the line is refused and what stands there
// stays: the log's folder is a file.
TEST(LineFileTest, ALineIsRefusedOnlyWhereNothingCanBeMoved) {
  TempDirectory dir;
  const std::filesystem::path not_a_folder = dir.path() / "Logs";
  ASSERT_TRUE(WriteFileAtomically(not_a_folder, "a file\n"));
  LineFile writer(not_a_folder / "log", 1024);
  Result<void> refused = writer.Append("line\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ENOTDIR);
  EXPECT_NE(refused.error().message.find(not_a_folder.string()), std::string::npos);
  EXPECT_EQ(FolderContents(dir.path()), (std::map<std::string, std::string>{{"Logs", "a file\n"}}));
}

// Without the superuser's rights: a file in the log's place that it may not write goes aside like
// anything else there, and the line goes to a new file. In a folder it may not write, nothing can
// be moved or made: the line is refused, and what stands at the path stays.
TEST(LineFileTest, WithoutTheRightToWriteTheFileOrItsFolder) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "Logs";
  ASSERT_TRUE(EnsureDirectory(folder));
  const int status = RunWithoutPrivileges(dir.path(), [&folder] {
    const std::filesystem::path log = folder / "log";
    const std::filesystem::path aside = folder / "log.aside";
    if (!WriteFileAtomically(log, "read only\n", 0400)) ::_exit(3);
    if (!AppendLineToFile(log, "line\n", 1024).ok()) ::_exit(4);
    if (WhatIsAt(log) != "line\n" || WhatIsAt(aside) != "read only\n") ::_exit(5);

    std::filesystem::remove(log);
    std::filesystem::create_symlink("elsewhere", log);
    if (::chmod(folder.c_str(), 0500) != 0) ::_exit(6);
    const Result<void> unmoved = AppendLineToFile(log, "refused\n", 1024);
    if (unmoved.ok() || unmoved.error().message.find("cannot move it aside: Permission denied") ==
                            std::string::npos) {
      ::_exit(7);
    }
    if (WhatIsAt(log) != "-> elsewhere" || WhatIsAt(aside) != "read only\n") ::_exit(8);

    if (::chmod(folder.c_str(), 0700) != 0 || !std::filesystem::remove(log) ||
        ::chmod(folder.c_str(), 0500) != 0) {
      ::_exit(9);
    }
    const Result<void> refused = AppendLineToFile(log, "refused\n", 1024);
    if (refused.ok() || refused.error().code != EACCES) ::_exit(10);
    if (std::filesystem::exists(std::filesystem::symlink_status(log))) ::_exit(11);
  });
  EXPECT_EQ(status, 0);
}

// The system log hears once when a log starts losing records, with why, and once when it keeps
// them again, with how many were lost; each log on its own.
TEST(RecordLossReportTest, SaysWhenLossesStartAndEndNotPerRecord) {
  const Error full{ENOSPC, "/logs/a: cannot write: No space left on device"};
  struct Case {
    const char* log;
    bool kept;
    const char* said;  // the line the system log gets, if any
  } cases[] = {
      {"/logs/a", true, nullptr},
      {"/logs/a", false, "test: record lost: /logs/a: cannot write: No space left on device"},
      {"/logs/a", false, nullptr},
      {"/logs/b", true, nullptr},
      {"/logs/b", false, "test: record lost: "},
      {"/logs/a", false, nullptr},
      {"/logs/a", true, "test: /logs/a keeps records again, after 3 lost"},
      {"/logs/a", true, nullptr},
      {"/logs/b", true, "test: /logs/b keeps records again, after 1 lost"},
  };
  RecordLossReport report("test");
  for (const Case& c : cases) {
    LogCapture log;
    report.Note(c.log, c.kept ? Ok() : Result<void>(full));
    const std::vector<std::string> lines = log.Lines();
    if (c.said == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.log << " " << c.kept << ": " << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.log << " " << c.kept;
      EXPECT_EQ(lines[0].rfind(c.said, 0), 0u) << lines[0];
    }
  }
}

// A line the disk has no room for is taken back whole, so the next line starts a line.
TEST(AppendLineTest, ALineCutShortIsTakenBack) {
  TempDirectory dir;
  const std::filesystem::path log = dir.path() / "log.jsonl";
  ASSERT_TRUE(RunWithFileSizeLimit(64, [&log] {
    if (!AppendLineToFile(log, "first\n", 1024).ok()) ::_exit(3);
    Result<void> cut = AppendLineToFile(log, std::string(99, 'x') + "\n", 1024);
    if (cut.ok() || cut.error().code != EFBIG) ::_exit(4);
    if (!AppendLineToFile(log, "third\n", 1024).ok()) ::_exit(5);
  }));
  EXPECT_EQ(ReadFile(log).value_or(""), "first\nthird\n");
}

// What others may do to a log between two of its lines: delete it or its folder, move it away,
// rotate it themselves, write to it, cut it, or leave it ending in a line cut short by a killed
// writer for the next run. Each time the lines written after go whole, every one of them, to the
// file at the path; a file moves to ".1" only when its own writer rotates it at the cap.
TEST(LineFileTest, LinesGoWholeToTheFileAtThePathWhateverOthersDoToIt) {
  // Lines of ten bytes; the nine before fill the file to 90 of its 100.
  auto lines = [](const char* word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += StringPrintf("%-7s%02d\n", word, i);
    return text;
  };
  const uint64_t cap = 100;
  const std::string before = lines("before", 9);
  const std::string after = lines("after", 3);
  const std::string theirs = lines("theirs", 1);
  const std::string cut = before.substr(0, 45);  // ends mid-line
  auto append = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  };
  enum class Writer { kKeptOpen, kNextRun, kOpenPerLine };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log)> event;
    std::map<std::string, std::string> expected;  // the files in the log's folder afterwards
    Writer writer = Writer::kKeptOpen;
  };
  const Case cases[] = {
      {"deleted", [](const auto& log) { std::filesystem::remove(log); }, {{"log", after}}},
      {"folder deleted",
       [](const auto& log) { std::filesystem::remove_all(log.parent_path()); },
       {{"log", after}}},
      {"moved away",
       [](const auto& log) { std::filesystem::rename(log, log.parent_path() / "moved"); },
       {{"log", after}, {"moved", before}}},
      {"rotated by another",
       [](const auto& log) { std::filesystem::rename(log, log.string() + ".1"); },
       {{"log", after}, {"log.1", before}}},
      {"rotated by another, who writes on",
       [&](const auto& log) {
         std::filesystem::rename(log, log.string() + ".1");
         append(log, theirs);
       },
       {{"log", theirs + after}, {"log.1", before}}},
      {"written to by another",  // to its cap: the next line rotates it
       [&](const auto& log) { append(log, theirs); },
       {{"log", after}, {"log.1", before + theirs}}},
      {"emptied by another",
       [](const auto& log) { std::filesystem::resize_file(log, 0); },
       {{"log", after}}},
      {"cut mid-line by another",
       [&](const auto& log) { std::filesystem::resize_file(log, cut.size()); },
       {{"log", cut + "\n" + after}}},
      {"left cut for the next run",
       [&](const auto& log) { std::filesystem::resize_file(log, cut.size()); },
       {{"log", cut + "\n" + after}},
       Writer::kNextRun},
      {"left cut, then a line per open",
       [&](const auto& log) { std::filesystem::resize_file(log, cut.size()); },
       {{"log", cut + "\n" + after}},
       Writer::kOpenPerLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    const std::filesystem::path folder = dir.path() / "Logs";
    const std::filesystem::path log = folder / "log";
    ASSERT_TRUE(EnsureDirectory(folder, 0700));
    std::optional<LineFile> writer(std::in_place, log, cap);
    for (size_t at = 0; at < before.size(); at += 10) {
      ASSERT_TRUE(writer->Append(before.substr(at, 10)).ok());
    }
    if (c.writer != Writer::kKeptOpen) writer.reset();
    c.event(log);
    if (c.writer == Writer::kNextRun) writer.emplace(log, cap);
    for (size_t at = 0; at < after.size(); at += 10) {
      const std::string line = after.substr(at, 10);
      Result<void> appended = writer ? writer->Append(line) : AppendLineToFile(log, line, cap);
      EXPECT_TRUE(appended.ok()) << (appended.ok() ? "" : appended.error().message);
    }

    EXPECT_EQ(FolderContents(folder), c.expected);
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_EQ(ModeOf(folder), 0700u);
  }
}

TEST(FileTest, EnsureDirectoryCreatesPrivateParents) {
  TempDirectory dir;
  std::filesystem::path deep = dir.path() / "a" / "b";
  ASSERT_TRUE(EnsureDirectory(deep, 0700));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PathsTest, ScopedTempHomeMovesLibraryAndRestores) {
  std::filesystem::path before = HomeDirectory();
  {
    ScopedTempHome home;
    EXPECT_EQ(HomeDirectory(), home.path());
    EXPECT_EQ(LibraryDirectory("Keychains"), home.path() / "Library" / "Keychains");
  }
  EXPECT_EQ(HomeDirectory(), before);
}

// A home is held by one lock at a time, also within one process (each Acquire opens the
// directory anew), and is free again once its holder goes; the home itself gets no file.
TEST(PathsTest, AHomeLockIsHeldOnceAndReleasedWithItsHolder) {
  TempDirectory dir;
  {
    Result<HomeLock> first = HomeLock::Acquire(dir.path());
    ASSERT_TRUE(first.ok()) << first.error().message;
    Result<HomeLock> second = HomeLock::Acquire(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, HomeLock::kInUse);
    EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
    HomeLock moved = std::move(*first);  // the lock goes along
    EXPECT_FALSE(HomeLock::Acquire(dir.path()).ok());
  }
  EXPECT_TRUE(HomeLock::Acquire(dir.path()).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  Result<HomeLock> missing = HomeLock::Acquire(dir.path() / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(JsonTest, ParseNeverThrows) {
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(ParseJson("").has_value());
  ASSERT_TRUE(ParseJson(R"({"a":[1,null]})").has_value());
  EXPECT_EQ(ToJsonText(*ParseJson(R"({ "a" : [1, null] })")), R"({"a":[1,null]})");
  EXPECT_NO_THROW(ToJsonText(Json(std::string("\xff"))));
}

TEST(JsonTest, DeepNestingIsRefusedBeforeParsing) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonNesting)).has_value());
  EXPECT_FALSE(ParseJson(nested(kMaxJsonNesting + 1)).has_value());
  EXPECT_FALSE(ParseJson(std::string(1'000'000, '[')).has_value());
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(ParseJson(R"(["[[[\"[[", {"k": "{{{"}])", /*max_nesting=*/2).has_value());
  EXPECT_FALSE(ParseJson(R"([[["x"]]])", /*max_nesting=*/2).has_value());
}

TEST(ResultTest, CarriesAValueOrAnErrorAndMovesOutMoveOnlyValues) {
  Result<std::unique_ptr<std::string>> made = std::make_unique<std::string>("made");
  ASSERT_TRUE(made.ok());
  std::unique_ptr<std::string> taken = std::move(made).value();
  EXPECT_EQ(*taken, "made");

  Result<int> failed = Error{7, "no such thing"};
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), (Error{7, "no such thing"}));
  EXPECT_EQ(failed.value_or(3), 3);
  EXPECT_EQ(Result<int>(4).value_or(3), 4);

  EXPECT_TRUE(Ok().ok());
  Result<void> refused = Error{1, "refused"};
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "refused");
}

TEST(ResultDeathTest, ReadingTheWrongSideTerminates) {
  EXPECT_DEATH((void)Result<int>(Error{1, "x"}).value(), "");
  EXPECT_DEATH((void)Result<int>(2).error(), "");
  EXPECT_DEATH((void)Ok().error(), "");
}

TEST(LogTest, CaptureSeesLinesAndFormatting) {
  LogCapture capture;
  SystemLogf("[OVCrypto] %s %d", "value", 7);
  SystemLog(StringPrintf("%s", std::string(300, 'x').c_str()));
  EXPECT_TRUE(capture.Contains("[OVCrypto] value 7"));
  EXPECT_EQ(capture.Lines().at(1).size(), 300u);
  EXPECT_EQ(Redact("someone@example.com"), "REDACTED");
}

TEST(ClockTest, ManualClockMovesMonotonicAndWallTogether) {
  auto clock = std::make_shared<ManualClock>(1'000);
  InstallClock(clock);
  Clock::TimePoint start = MonotonicNow();
  clock->Advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(MonotonicNow() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(WallMillisNow(), 3'500);
  clock->AdvanceTo(start);  // never backwards
  EXPECT_EQ(MonotonicNow() - start, std::chrono::milliseconds(2500));
  InstallClock(nullptr);
  EXPECT_GT(WallMillisNow(), 1'600'000'000'000);
}

}  // namespace
}  // namespace platform::foundation
