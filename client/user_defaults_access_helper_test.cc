/*
 * Runs each behaviour test once against the standard store and once against the group suite,
 * wrapping both behind one table of functions so a single set of cases covers both. A temporary
 * home for each test holds both suite files, and the fixture's own instance, set up with the test
 * group, supplies the group side. Reads made through the helper are compared with what a separate
 * Defaults opened on the same file sees; that is how the tests observe a commit.
 */
#include "client/user_defaults_access_helper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/client_test_ids.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"

namespace {

using platform::defaults::Defaults;
using platform::defaults::MakeData;
using Json = platform::foundation::Json;

using client_test_ids::kGroup;

// One store of each kind behind the same operations.
struct Store {
  const char* name;
  std::function<bool(const std::optional<Json>&, std::string_view, bool)> store;
  std::function<std::optional<std::string>(std::string_view)> read;
  std::function<bool(std::string_view, bool)> remove;
  std::function<bool()> commit;
  // The file a separate reader would open, used to check what a commit actually wrote.
  std::function<std::filesystem::path()> file;
};

class UserDefaultsAccessHelperTest : public ::testing::Test {
 protected:
  // The fixture's own instance is set up rather than the singleton, so every test starts with a
  // named suite and no identifier left over from another test.
  void SetUp() override { group_.setUpWithGroupID(kGroup); }

  // The standard side binds the static methods directly; the group side needs lambdas over this
  // fixture's instance.
  std::vector<Store> Stores() {
    return {
        {"standard", &UserDefaultsAccessHelper::storeStandardValue,
         &UserDefaultsAccessHelper::standardValueForIdentifier,
         &UserDefaultsAccessHelper::deleteStandardValueWithIdentifier,
         &UserDefaultsAccessHelper::commitChangesToStandardUserDefaults,
         [] { return Defaults::Standard()->file(); }},
        {"group",
         [this](const std::optional<Json>& v, std::string_view k, bool c) {
           return group_.storeSharedValue(v, k, c);
         },
         [this](std::string_view k) { return group_.sharedValueForIdentifier(k); },
         [this](std::string_view k, bool c) {
           return group_.deleteSharedValueWithIdentifier(k, c);
         },
         [this] { return group_.commitChangesToSharedUserDefaults(); },
         [this] { return group_.groupUserDefaults()->file(); }},
    };
  }

  // Declared before group_, so by the language's member order the temporary home is constructed
  // first and destroyed last.
  platform::foundation::ScopedTempHome home_;
  UserDefaultsAccessHelper group_;
};

TEST_F(UserDefaultsAccessHelperTest, ValuesReadBackAsText) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  };
  // The dictionary is given with "b" first but reads back with "a" first, and the whole real loses
  // its ".0" while 1e20 keeps its exponent form.
  const std::vector<Case> cases = {
      {"text", "1.2.3", "1.2.3"},
      {"empty text", "", ""},
      {"YES", true, "1"},
      {"NO", false, "0"},
      {"integer", 42, "42"},
      {"negative", -7, "-7"},
      {"real", 86.75, "86.75"},
      {"whole real", 1488376800.0, "1488376800"},
      {"large real", 1e20, "1e+20"},
      {"array", Json::array({1, "a", true}), "[1,\"a\",true]"},
      {"dictionary", Json{{"b", Json::array()}, {"a", 1}}, "{\"a\":1,\"b\":[]}"},
      {"data", MakeData(std::string("\x05\x00\x00\x00", 4)), "{\"$data\":\"BQAAAA==\"}"},
  };
  for (const Store& store : Stores()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(store.name) + ": " + c.name);
      // Each case uses its name as the key, so all the cases sit side by side in one store.
      ASSERT_TRUE(store.store(c.value, c.name, true));
      EXPECT_EQ(store.read(c.name), c.text);
    }
  }
}

TEST_F(UserDefaultsAccessHelperTest, CommitDecidesWhatAnotherProcessSees) {
  for (const Store& store : Stores()) {
    SCOPED_TRACE(store.name);
    EXPECT_TRUE(store.store(Json("v1"), "K", false));
    EXPECT_EQ(store.read("K"), "v1");  // in this process at once
    // A store without a commit is visible in this process at once but not yet in the file a
    // separate Defaults reads.
    EXPECT_FALSE(Defaults(store.file()).Get("K").has_value());
    EXPECT_TRUE(store.commit());
    EXPECT_EQ(Defaults(store.file()).Get("K"), Json("v1"));

    // Removal follows the same rule: the key is gone here at once but stays in the file until a
    // commit.
    EXPECT_TRUE(store.remove("K", false));
    EXPECT_FALSE(store.read("K").has_value());
    EXPECT_EQ(Defaults(store.file()).Get("K"), Json("v1"));
    EXPECT_TRUE(store.remove("K", true));
    EXPECT_FALSE(Defaults(store.file()).Get("K").has_value());

    // No value, or null, removes the key.
    for (const std::optional<Json>& none : {std::optional<Json>(), std::optional<Json>(Json())}) {
      ASSERT_TRUE(store.store(Json("x"), "K", true));
      EXPECT_TRUE(store.store(none, "K", true));
      EXPECT_FALSE(store.read("K").has_value());
    }
    // A value the store cannot hold is refused and the old one stays.
    ASSERT_TRUE(store.store(Json("kept"), "K", true));
    // A null inside an array is a value the store cannot hold.
    EXPECT_FALSE(store.store(Json::array({nullptr}), "K", true));
    EXPECT_EQ(store.read("K"), "kept");
  }
}

TEST_F(UserDefaultsAccessHelperTest, FailedCommitIsReported) {
  // Both suites need a Preferences folder; a plain file in the way of each makes writes fail.
  std::ofstream(platform::foundation::LibraryDirectory()).put('x');
  std::filesystem::create_directories(platform::foundation::HomeDirectory() / "AppGroup" / kGroup);
  std::ofstream(platform::foundation::HomeDirectory() / "AppGroup" / kGroup / "Library").put('x');
  for (const Store& store : Stores()) {
    SCOPED_TRACE(store.name);
    // Without a commit nothing touches the disk, so this store still succeeds; each call that
    // commits must report the failure.
    EXPECT_TRUE(store.store(Json("v"), "K", false));
    EXPECT_FALSE(store.store(Json("v"), "K", true));
    EXPECT_FALSE(store.remove("K", true));
    EXPECT_FALSE(store.commit());
  }
}

TEST_F(UserDefaultsAccessHelperTest, GroupUseBeforeSetUpGivesNothingAndOneLogLineEach) {
  // A fresh instance is never set up. Each of the five calls, including the uncommitted store,
  // logs exactly one line, and nothing else is logged.
  UserDefaultsAccessHelper fresh;
  platform::foundation::LogCapture log;
  EXPECT_FALSE(fresh.storeSharedValue(Json("v"), "K", true));
  EXPECT_FALSE(fresh.storeSharedValue(Json("v"), "K", false));
  EXPECT_FALSE(fresh.sharedValueForIdentifier("K").has_value());
  EXPECT_FALSE(fresh.deleteSharedValueWithIdentifier("K", true));
  EXPECT_FALSE(fresh.commitChangesToSharedUserDefaults());
  EXPECT_EQ(log.Count("[UserDefaultsAccessHelper] No application-group suite"), 5u);
  EXPECT_EQ(log.Lines().size(), 5u);
}

TEST_F(UserDefaultsAccessHelperTest, SecondSetUpKeepsTheFirstSuite) {
  auto first = group_.groupUserDefaults();
  group_.setUpWithGroupID("group.other");
  // The second identifier is ignored: the suite handed back compares equal to the first one, and a
  // committed value lands in the first group's file.
  EXPECT_EQ(group_.groupUserDefaults(), first);
  ASSERT_TRUE(group_.storeSharedValue(Json(true), "K", true));
  EXPECT_EQ(Defaults(platform::foundation::HomeDirectory() / "AppGroup" / kGroup / "Library" /
                     "Preferences" / (std::string(kGroup) + ".json"))
                .Get("K"),
            Json(true));
}

}  // namespace
