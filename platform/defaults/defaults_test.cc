/*
 * Exercises the Defaults suite through its public calls and the file on disk. Each test runs under
 * a fresh temporary home, so Standard() and StandardFile() point into an empty Library. A second
 * Defaults built over the same path stands for another process: it sees only what has been
 * committed, which lets the tests check the file form, merging with other writers, the size limit
 * and recovery from damage. Raw writes and in-place edits plant files that the suite never wrote
 * itself.
 */
#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"
#include "platform/foundation/uuid.h"

namespace platform::defaults {
namespace {

using foundation::Json;

// The property-list kind of a value: both JSON integer types are the integer kind.
Json::value_t Kind(const Value& value) {
  // A JSON parse stores a non-negative integer as number_unsigned, so 42 set as an int can read
  // back unsigned. Folding both integer types into one kind lets a round trip compare the
  // property-list kind only, while a real such as 2.0 must still come back as number_float.
  return value.is_number_unsigned() ? Json::value_t::number_integer : value.type();
}

class DefaultsTest : public ::testing::Test {
 protected:
  // The same path that Defaults::Standard() builds, so a Defaults made over it reads the standard
  // suite's file as another process would.
  std::filesystem::path StandardFile() const {
    return foundation::LibraryDirectory("Preferences") / "standard.json";
  }
  // Writes the text as is, not through the suite's atomic write, so it can plant corrupt or edited
  // content; the file then gets a new modification time.
  void WriteRaw(const std::filesystem::path& file, const std::string& text) {
    ASSERT_TRUE(foundation::EnsureDirectory(file.parent_path()));
    std::ofstream(file) << text;
  }
  // Finds the files LoadLocked moved aside as "<name>.corrupt-<UUID>"; rfind with position 0 is a
  // starts-with test on the file name.
  std::vector<std::filesystem::path> CorruptFilesBeside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  foundation::ScopedTempHome home_;
};

TEST_F(DefaultsTest, EveryKindReadsBackAsWrittenInAnotherProcess) {
  struct Case {
    const char* name;
    Value value;
  };
  // The cases that reach the file form's edge cases: data must come back as binary, the maximum
  // uint64 must stay unsigned, 2.0 must stay a real, and dictionaries with "$" keys must be
  // wrapped by FileForm so that they never decode as data.
  const std::vector<Case> cases = {
      {"text", "hello"},
      {"empty text", ""},
      {"integer", 42},
      {"negative integer", -7},
      {"large unsigned", std::numeric_limits<uint64_t>::max()},
      {"integral real", 2.0},
      {"real", 86.75},
      {"boolean", true},
      {"data", MakeData(std::string("\x05\x00\x00\xff", 4))},
      {"empty data", MakeData("")},
      {"array", Json::array({1, "two", MakeData("3"), Json::array()})},
      {"dictionary", Json{{"a", 1}, {"b", Json{{"c", "d"}}}}},
      {"dictionary that looks like data", Json{{"$data", "AAAA"}}},
      {"dictionary with a wrapper key", Json{{"$dictionary", 5}}},
  };
  auto suite = Defaults::Standard();
  for (const auto& c : cases) ASSERT_TRUE(suite->Set(c.name, c.value)) << c.name;
  ASSERT_TRUE(suite->Synchronize());

  // Built after the commit and reading only the file, so a value that matches here went through
  // FileForm and DecodeFileForm, not through shared memory.
  Defaults other_process(StandardFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = other_process.Get(c.name);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.value);
    EXPECT_EQ(Kind(*read), Kind(c.value));
  }
}

TEST_F(DefaultsTest, ChangesAreVisibleAtOnceAndReachTheFileOnCommit) {
  auto suite = Defaults::Standard();
  ASSERT_TRUE(suite->Set("k", "v1"));
  // Standard() hands out the one object per file, which already sees the pending change; a fresh
  // object reads the file, where nothing has been committed yet.
  EXPECT_EQ(Defaults::Standard()->Get("k"), Json("v1"));  // the same object for the process
  EXPECT_FALSE(Defaults(StandardFile()).Get("k").has_value());

  ASSERT_TRUE(suite->Synchronize());
  EXPECT_EQ(Defaults(StandardFile()).Get("k"), Json("v1"));

  suite->Remove("k");
  EXPECT_FALSE(suite->Get("k").has_value());
  // A removal is only pending until Synchronize: the file still holds "v1".
  EXPECT_EQ(Defaults(StandardFile()).Get("k"), Json("v1"));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_FALSE(Defaults(StandardFile()).Get("k").has_value());

  struct stat info {};
  ASSERT_EQ(::stat(StandardFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DefaultsTest, CommitKeepsWhatAnotherWriterCommitted) {
  auto suite = Defaults::Standard();
  // A second object over the same file. Its commit changes the file's stamp, so the suite's next
  // Synchronize reloads the file and merges it before applying "from_app".
  Defaults widget(StandardFile());
  ASSERT_TRUE(widget.Set("from_widget", 1));
  ASSERT_TRUE(widget.Synchronize());

  ASSERT_TRUE(suite->Set("from_app", 2));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_EQ(suite->Get("from_widget"), Json(1));
  Defaults reader(StandardFile());
  EXPECT_EQ(reader.Get("from_widget"), Json(1));
  EXPECT_EQ(reader.Get("from_app"), Json(2));
}

TEST_F(DefaultsTest, RefusesValuesThatAreNotPropertyLists) {
  auto suite = Defaults::Standard();
  ASSERT_TRUE(suite->Set("k", "kept"));
  // Set checks IsPropertyList before taking the lock. Null, NaN, infinity (not finite) and a null
  // nested in an array or a dictionary all fail, so the pending "kept" stays.
  for (const Value& bad :
       {Value(nullptr), Value(std::nan("")), Value(std::numeric_limits<double>::infinity()),
        Value(Json::array({1, nullptr})), Value(Json{{"a", nullptr}})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(suite->Set("k", bad));
    EXPECT_EQ(suite->Get("k"), Json("kept"));
  }
}

TEST_F(DefaultsTest, CorruptFileIsKeptAsideAndTheSuiteStartsEmpty) {
  // A file the suite wrote, cut short by its last byte.
  std::string cut_short;
  {
    Defaults writer(home_.path() / "writer.json");
    ASSERT_TRUE(writer.Set("a", "kept"));
    ASSERT_TRUE(writer.Synchronize());
    cut_short = *foundation::ReadFile(writer.file());
    cut_short.pop_back();
  }
  // A well-formed object one byte past the limit, and one within it whose numbers print longer
  // than the limit once written back.
  std::string too_large = "{\"a\":\"" + std::string(Defaults::kMaxFileBytes - 7, 'x') + "\"}";
  // Built within the limit, but each 1e5 parses as a real that prints back longer than its three
  // characters, so the summed entry texts pass kMaxFileBytes and LoadLocked counts the file as too
  // large.
  std::string prints_too_large = "{\"a\":[1e5";
  while (prints_too_large.size() < Defaults::kMaxFileBytes - 8) prints_too_large += ",1e5";
  prints_too_large += "]}";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> corrupt = {
      {"not json", "not json"},
      {"not an object", "[1,2]"},
      {"null", "{\"a\": null}"},
      {"data that is not base64", "{\"a\": {\"$data\": \"!!\"}}"},
      {"data that is not text", "{\"a\": {\"$data\": 5}}"},
      {"wrapper of no dictionary", "{\"a\": {\"$dictionary\": []}}"},
      {"cut short by one byte", cut_short},
      {"one byte past the limit", too_large},
      {"printing past the limit", prints_too_large},
  };
  // {"a":""} is 8 bytes of framing, so kMaxFileBytes - 7 x's make the text exactly one byte past
  // the limit; ReadFile then fails and the size from StampOf marks the file as too large.
  ASSERT_EQ(too_large.size(), Defaults::kMaxFileBytes + 1);
  ASSERT_LE(prints_too_large.size(), Defaults::kMaxFileBytes);
  for (const auto& c : corrupt) {
    SCOPED_TRACE(c.what);
    // A home per case, so that each case starts with only its own planted file and its own
    // moved-aside copy.
    foundation::ScopedTempHome home;
    WriteRaw(StandardFile(), c.text);
    foundation::LogCapture log;

    Defaults suite(StandardFile());
    EXPECT_FALSE(suite.Get("a").has_value());
    EXPECT_TRUE(suite.WasRecoveredFromDamage());
    EXPECT_TRUE(log.Contains("[Defaults] Unreadable suite file"));
    auto aside = CorruptFilesBeside(StandardFile());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(foundation::ReadFile(aside[0]) == c.text) << "the file is kept as it was";

    // After recovery the suite writes a new, readable file, so a later reader reports no damage.
    ASSERT_TRUE(suite.Set("b", true));
    ASSERT_TRUE(suite.Synchronize());
    Defaults next(StandardFile());
    EXPECT_EQ(next.Get("b"), Json(true));
    EXPECT_FALSE(next.WasRecoveredFromDamage());
  }
}

TEST_F(DefaultsTest, MissingOrReadableFileIsNoDamage) {
  // 8 bytes of framing plus kMaxFileBytes - 8 x's make exactly the limit, which is still read,
  // because only a size greater than the limit is refused.
  std::string at_limit = "{\"a\":\"" + std::string(Defaults::kMaxFileBytes - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), Defaults::kMaxFileBytes);
  const struct {
    const char* what;
    bool folder;
    std::optional<std::string> text;
    bool has_a;
  } cases[] = {
      {"no file", true, std::nullopt, false},  // in a Preferences folder that is there
      {"no folder either", false, std::nullopt, false},
      {"empty object", true, "{}", false},  // an empty suite's file
      {"a file the suite wrote", true, "{\"a\":1}", true},
      {"at the limit", true, at_limit, true},  // read, not moved aside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    foundation::ScopedTempHome home;
    if (c.folder) {
      ASSERT_TRUE(foundation::EnsureDirectory(StandardFile().parent_path()));
    }
    if (c.text) WriteRaw(StandardFile(), *c.text);
    Defaults suite(StandardFile());
    EXPECT_FALSE(suite.WasRecoveredFromDamage());
    EXPECT_EQ(suite.Get("a").has_value(), c.has_a);
  }
}

TEST_F(DefaultsTest, CommitPastTheLimitIsRefusedAndWhatWasWrittenReadsBack) {
  // {"small":"kept"} and "big" with a text that makes the file exactly the limit; one character
  // more is refused whole, with the change beside it, and the suite goes on.
  auto suite = Defaults::Standard();
  ASSERT_TRUE(suite->Set("small", "kept"));
  ASSERT_TRUE(suite->Synchronize());
  // The file is "{", the entries in key order joined by ",", and "}", so {"big":"","small":"kept"}
  // is the whole framing; the x's fill it to exactly kMaxFileBytes.
  const std::string fits(
      Defaults::kMaxFileBytes - std::string(R"({"big":"","small":"kept"})").size(), 'x');
  ASSERT_TRUE(suite->Set("big", fits));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_EQ(std::filesystem::file_size(StandardFile()), Defaults::kMaxFileBytes);
  const std::optional<foundation::FileStamp> written = foundation::StampOf(StandardFile());

  foundation::LogCapture log;
  // One more x pushes FileTextSize past the limit. The commit is refused whole: all pending
  // changes, including the change to "small", are dropped, nothing is written and the stamp stays
  // the same.
  ASSERT_TRUE(suite->Set("big", fits + "x"));
  ASSERT_TRUE(suite->Set("small", "changed"));
  EXPECT_FALSE(suite->Synchronize());
  EXPECT_TRUE(log.Contains("[Defaults] Refused a commit"));
  EXPECT_TRUE(suite->Get("big") == Json(fits)) << "the refused change is not held either";
  EXPECT_EQ(suite->Get("small"), Json("kept"));
  EXPECT_EQ(foundation::StampOf(StandardFile()), written);
  Defaults reader(StandardFile());
  EXPECT_FALSE(reader.WasRecoveredFromDamage());
  EXPECT_TRUE(reader.Get("big") == Json(fits));

  // Removing "big" frees room, so the change to "small" now fits.
  suite->Remove("big");
  ASSERT_TRUE(suite->Set("small", "changed"));
  EXPECT_TRUE(suite->Synchronize());
  EXPECT_EQ(Defaults(StandardFile()).Get("small"), Json("changed"));
}

TEST_F(DefaultsTest, FileCorruptedAfterLoadingIsRewrittenFromMemory) {
  auto suite = Defaults::Standard();
  ASSERT_TRUE(suite->Set("old", 1));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_FALSE(suite->WasRecoveredFromDamage());
  // The raw write changes the stamp, so the next commit reloads the file. LoadLocked moves it
  // aside and returns nullopt, which sets rewrite, so the held "old" is written together with
  // "new".
  WriteRaw(StandardFile(), "{broken");
  ASSERT_TRUE(suite->Set("new", 2));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_TRUE(suite->WasRecoveredFromDamage());
  Defaults reader(StandardFile());
  EXPECT_EQ(reader.Get("old"), Json(1));
  EXPECT_EQ(reader.Get("new"), Json(2));
  EXPECT_EQ(CorruptFilesBeside(StandardFile()).size(), 1u);
}

TEST_F(DefaultsTest, GroupSuiteLivesInTheGroupContainer) {
  auto group = Defaults::Group("group.com.example.App");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->file(), foundation::HomeDirectory() / "AppGroup" / "group.com.example.App" /
                               "Library" / "Preferences" / "group.com.example.App.json");
  EXPECT_EQ(Defaults::Group("group.com.example.App"), group);
  EXPECT_NE(Defaults::Standard(), group);
  ASSERT_TRUE(group->Set("k", "v"));
  ASSERT_TRUE(group->Synchronize());
  EXPECT_TRUE(std::filesystem::exists(group->file()));

  for (const char* bad : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    // AppGroupDirectory returns an empty path for these identifiers, and Group logs and returns
    // nullptr.
    EXPECT_EQ(Defaults::Group(bad), nullptr);
  }
}

TEST_F(DefaultsTest, FailedCommitKeepsTheChangesPending) {
  // A plain file where the Preferences directory belongs makes every write fail.
  std::ofstream(foundation::LibraryDirectory()).put('x');
  ASSERT_FALSE(std::filesystem::is_directory(foundation::LibraryDirectory()));
  Defaults suite(StandardFile());
  ASSERT_TRUE(suite.Set("k", "v"));
  EXPECT_FALSE(suite.Synchronize());
  EXPECT_EQ(suite.Get("k"), Json("v"));
  // A commit refused for its size in between drops only its own change.
  ASSERT_TRUE(suite.Set("big", std::string(Defaults::kMaxFileBytes, 'x')));
  EXPECT_FALSE(suite.Synchronize());
  EXPECT_EQ(suite.Get("k"), Json("v"));
  EXPECT_FALSE(suite.Get("big").has_value());

  // With the plain file gone the folder can be made; unwritten_ forces a write of the held "k"
  // even though nothing is pending.
  std::filesystem::remove(foundation::LibraryDirectory());
  EXPECT_TRUE(suite.Synchronize());
  Defaults reader(StandardFile());
  EXPECT_EQ(reader.Get("k"), Json("v"));
  EXPECT_FALSE(reader.Get("big").has_value());
}

TEST_F(DefaultsTest, CommitReadsTheFileOnlyWhenItChanged) {
  // Another writer's commit is seen; a file that is still the one this suite wrote is not read
  // again, which an in-place edit that keeps size and modification time shows.
  auto suite = Defaults::Standard();
  ASSERT_TRUE(suite->Set("mine", "a"));
  ASSERT_TRUE(suite->Synchronize());

  Defaults widget(StandardFile());
  ASSERT_TRUE(widget.Set("widget", "b"));
  ASSERT_TRUE(widget.Synchronize());
  ASSERT_TRUE(suite->Set("mine", "c"));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_EQ(suite->Get("widget"), Json("b"));

  struct stat before {};
  ASSERT_EQ(::stat(StandardFile().c_str(), &before), 0);
  std::string text = *foundation::ReadFile(StandardFile());
  std::string edited = text;
  // "c" is replaced by "e", so the length stays the same; restoring both times below leaves size
  // and modification time as they were, so the suite's stamp still matches and the file is not
  // read again.
  edited.replace(edited.find("\"c\""), 3, "\"e\"");
  {
    std::fstream in_place(StandardFile(), std::ios::in | std::ios::out | std::ios::binary);
    in_place.write(edited.data(), static_cast<std::streamsize>(edited.size()));
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, StandardFile().c_str(), times, 0), 0);
  ASSERT_TRUE(suite->Set("other", 1));
  ASSERT_TRUE(suite->Synchronize());
  // The commit of "other" printed the file from entry_texts_, which still held "c", so the
  // in-place edit was overwritten.
  EXPECT_EQ(Defaults(StandardFile()).Get("mine"), Json("c"));

  // The same edit with a new modification time is read.
  WriteRaw(StandardFile(), edited);
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_EQ(suite->Get("mine"), Json("e"));
}

TEST_F(DefaultsTest, CommitThatChangesNoMemberWritesNothing) {
  // A launch stores the values it found; the file is written only where one differs, measured
  // against the file as it is, so another writer's value is still overwritten.
  auto suite = Defaults::Standard();
  ASSERT_TRUE(suite->Set("hash", "v1"));
  ASSERT_TRUE(suite->Set("gone", 1));
  ASSERT_TRUE(suite->Synchronize());
  const std::optional<foundation::FileStamp> written = foundation::StampOf(StandardFile());
  ASSERT_TRUE(written.has_value());

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // In each case every pending text equals the held entry text, so the changed set is empty and no
  // file is written.
  const Case unchanged[] = {
      {"the same text", [&] { suite->Set("hash", "v1"); }},
      {"an absent key removed", [&] { suite->Remove("never"); }},
      {"a value set and set back",
       [&] {
         // pending_ keeps only the last value for a key, so "v2" is never compared with the file.
         suite->Set("hash", "v2");
         suite->Set("hash", "v1");
       }},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_TRUE(suite->Synchronize());
    EXPECT_EQ(foundation::StampOf(StandardFile()), written) << "the file was written again";
  }

  Defaults widget(StandardFile());
  ASSERT_TRUE(widget.Set("hash", "widget's"));
  ASSERT_TRUE(widget.Synchronize());
  // The comparison is made after reloading the widget's file, so "v1" differs from the widget's
  // value and is written.
  ASSERT_TRUE(suite->Set("hash", "v1"));
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_EQ(Defaults(StandardFile()).Get("hash"), Json("v1"));
  suite->Remove("gone");
  ASSERT_TRUE(suite->Synchronize());
  EXPECT_FALSE(Defaults(StandardFile()).Get("gone").has_value());
}

TEST_F(DefaultsTest, OpeningRemovesTemporaryFilesOfAKilledCommit) {
  ASSERT_TRUE(foundation::EnsureDirectory(StandardFile().parent_path()));
  std::filesystem::path left = StandardFile().string() + "." + foundation::NewUuidString() + ".tmp";
  WriteRaw(left, "{\"half");
  foundation::LogCapture log;
  Defaults suite(StandardFile());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(log.Contains("[Defaults] Removed 1 temporary files"));
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  auto suite = Defaults::Standard();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own shared_ptr to the one suite. Set and Synchronize lock its mutex,
    // and pending changes stay pending until a commit writes them, so interleaved commits lose no
    // key.
    threads.emplace_back([suite, t] {
      for (int i = 0; i < 25; ++i) {
        suite->Set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        if (i % 10 == 0) suite->Synchronize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(suite->Synchronize());
  Defaults reader(StandardFile());
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(reader.Get("k" + std::to_string(t) + "_" + std::to_string(i)), Json(i));
    }
  }
}

}  // namespace
}  // namespace platform::defaults
