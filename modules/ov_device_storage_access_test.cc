/*
 * Drives the OVDeviceStorageAccess script module through a test bridge. Each test registers the
 * module, sends script calls by method name, and checks three things: the resolved JSON, the
 * native stores the values reach, and the log. The fixture sets up the shared keychain and
 * defaults helpers with fixed names, puts a fake system keychain and a temporary home under them,
 * and runs every queue on manual time. ScriptedKeychain stands in for the module's keychain where
 * a test must hold keychain answers back and release them in its own order or from other threads.
 * TearDown drains the queues and turns every fault the settlement watch reports into a test
 * failure, so each test also checks how its promises settled.
 */
#include "modules/ov_device_storage_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "client/user_defaults_access_helper.h"
#include "modules/module_test_support.h"
#include "platform/bridge/bridge.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/test_support.h"
#include "platform/keychain/fake_keychain.h"

namespace {

using Json = OVDeviceStorageAccess::Json;
using platform::bridge::ModuleRegistry;
using platform::keychain::FakeKeychain;
using Operation = FakeKeychain::Operation;

// The name both the registry and calls_ use, so a script call sent by method name reaches this
// module.
constexpr const char* kStorageModule = "OVDeviceStorageAccess";
// Handed to the two shared helpers in the fixture's constructor, the same values for every test.
constexpr const char* kStoragePrefix = "R4W7N2K9TZ";
constexpr const char* kStorageBundleId = "com.orvanemotors.OrvaneApp";
// Also names the suite that the shared-defaults assertions open directly from its file.
constexpr const char* kStorageGroup = "group.com.orvanemotors.OrvaneApp";

// A keychain whose store answers the test gives, in any order and from any thread (or that
// answers them at once, stored); reads find nothing, deletes succeed.
class ScriptedKeychain final : public OVDeviceStorageAccess::Keychain {
 public:
  // With store_at_once set, each store is answered true at once on the calling thread and nothing
  // is held; otherwise stores wait in stores_ until the test takes them.
  explicit ScriptedKeychain(bool store_at_once = false) : store_at_once_(store_at_once) {}

  void storeItem(const std::string& identifier, const std::string& value, int32_t accessibility,
                 int32_t access_control, BoolHandler handler) override {
    // The at-once path never touches stores_, so pending() stays zero and Take would find nothing.
    if (store_at_once_) {
      handler(true);
      return;
    }
    // stores_ is reached from the module's side and from the test thread through Take and pending,
    // so every access locks.
    std::lock_guard<std::mutex> lock(mutex_);
    // A second store of the same identifier replaces the held one, and the earlier handler is
    // dropped without being called.
    stores_[identifier] = {value, accessibility, access_control, std::move(handler)};
  }
  void retrieveItemString(const std::string&, const std::optional<std::string>&,
                          StringHandler handler) override {
    // Counted so a test can tell whether the module asked the keychain at all. It answers at once
    // with two empty optionals, which the module reports as SECURE_STORAGE_ERROR_NO_VALUE.
    ++asked;
    handler(std::nullopt, std::nullopt);
  }
  void deleteItem(const std::string&, BoolHandler handler) override {
    // Deletes are counted with the reads in the same field and always succeed.
    ++asked;
    handler(true);
  }
  // Legacy reads find nothing, and legacy deletes report false.
  std::optional<std::string> retrieveLegacyItemSynchronous(const std::string&) override {
    return std::nullopt;
  }
  bool deleteLegacyItemSynchronous(const std::string&) override { return false; }

  // One held store: the value and the two access numbers as the module passed them, plus the
  // handler that finishes the item. The -1 defaults mark fields that were never set.
  struct Store {
    std::string value;
    int32_t accessibility = -1;
    int32_t access_control = -1;
    BoolHandler handler;
  };
  // The store of `identifier`, whose handler the test then calls.
  Store Take(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for an identifier with no held store, so taking an item twice or taking one
    // never stored ends the test. The move leaves a hollow entry, which the erase then removes.
    Store store = std::move(stores_.at(identifier));
    stores_.erase(identifier);
    return store;
  }
  // The number of items the module has handed over and still waits on.
  size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stores_.size();
  }

  // Reads and deletes asked for.
  std::atomic<int> asked{0};

 private:
  const bool store_at_once_;
  // mutable so that the const pending() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Store> stores_;
};

// The fixture's fields build the environment one layer at a time, and the shared helpers are set
// up again in each constructor.
class OVDeviceStorageAccessTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // The queues run first, so answers still in flight settle before the faults are read.
    // Otherwise a promise resolved by a last queued task would be reported as unsettled.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  OVDeviceStorageAccessTest() {
    // Both helpers are process-wide singletons. Setting them up with the same names in each test
    // keeps keys in the same keychain prefix and the same group suite.
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix(kStoragePrefix, kStorageBundleId);
    UserDefaultsAccessHelper::sharedInstance().setUpWithGroupID(kStorageGroup);
  }

  // Each call builds a fresh registry whose factory gives every module instance the given
  // keychain. The default is the shared helper's keychain, which sits over the fake system
  // keychain. The item-bound test calls this a second time to put a ScriptedKeychain under its
  // later calls.
  void StartBridge(std::shared_ptr<OVDeviceStorageAccess::Keychain> keychain =
                       OVDeviceStorageAccess::SharedKeychain()) {
    ModuleRegistry registry;
    registry.Add(kStorageModule,
                 [keychain] { return std::make_shared<OVDeviceStorageAccess>(keychain); });
    calls_.Start(registry);
  }

  // Send returns a handle on the answers at once, for tests that must act before the promise
  // settles. Call returns the settled answer. Both start the bridge with the shared keychain if no
  // test started it first.
  std::shared_ptr<modules_testing::Answers> Send(const char* method, Json args) {
    if (!calls_.started()) StartBridge();
    return calls_.Send(method, args);
  }
  Json Call(const char* method, Json args = Json::array()) {
    if (!calls_.started()) StartBridge();
    return calls_.Call(method, args);
  }

  // Secure results by identifier (the order is the order of arrival).
  static std::map<std::string, Json> ByIdentifier(const Json& results) {
    // A repeated identifier fails the EXPECT. So a map as large as the answer shows that each item
    // answered exactly once.
    std::map<std::string, Json> by_identifier;
    for (const Json& entry : results) {
      std::string identifier = entry.at("identifier");
      Json rest = entry;
      rest.erase("identifier");
      EXPECT_TRUE(by_identifier.emplace(identifier, rest).second) << identifier;
    }
    return by_identifier;
  }

  // The start of an answer's JSON text: enough to tell it, short enough for a failure message.
  static std::string Head(const Json& answer) { return answer.dump().substr(0, 120); }

  // Builds the part of an entry beside its identifier. "value" is added only when one is given,
  // matching entries that carry no "value" key at all.
  static Json Entry(const char* result, std::optional<std::string> value = std::nullopt) {
    Json entry = {{"result", result}};
    if (value) entry["value"] = *value;
    return entry;
  }

  // Stores a legacy keychain item: service "", the legacy access group.
  void StoreLegacy(const std::string& identifier, const std::string& value) {
    // The item is written straight through KeychainItem into the legacy access group, not through
    // the module. A non-false result from storeValue stops the test at the assertion.
    KeychainItem item(identifier, std::nullopt,
                      KeychainAccessHelper::sharedInstance().legacyAccessGroup());
    ASSERT_FALSE(item.storeValue(KeychainItem::Bytes(value.begin(), value.end()),
                                 platform::keychain::Accessibility::kAfterFirstUnlock, 0));
  }

  // Makes commits of the standard store (and the group suite) fail: a plain file where their
  // folder should be.
  void BreakPreferences(const std::filesystem::path& preferences) {
    // remove_all first, so a folder left by earlier commits cannot block writing a file in its
    // place.
    std::filesystem::remove_all(preferences);
    std::filesystem::create_directories(preferences.parent_path());
    // With a plain file where the folder should be, later writes that need a file under this path
    // cannot create it.
    ASSERT_TRUE(platform::foundation::WriteFileAtomically(preferences, "not a folder", 0600));
  }

  // Members are built in declaration order: manual time and the settlement watch, then the
  // temporary home, the fake keychain and its scope, and calls_ last. The bridge therefore only
  // ever runs against the swapped stores.
  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::foundation::ScopedTempHome home_;
  std::shared_ptr<FakeKeychain> fake_ = std::make_shared<FakeKeychain>();
  platform::keychain::ScopedKeychain keychain_scope_{fake_};
  modules_testing::ScriptCalls calls_{env_, kStorageModule};
};

// All three stores are held and answered out of order with one failure in the middle. Nothing may
// resolve before the last answer, and the array then follows arrival order.
TEST_F(OVDeviceStorageAccessTest, SecureAnswersOutOfOrderGiveOneEntryEachResolvedOnce) {
  auto keychain = std::make_shared<ScriptedKeychain>();
  StartBridge(keychain);
  auto answers = Send("storeSecureValues",
                      {{{"ACCOUNT_EMAIL", "a@example.com"}, {"APP_UUID", "u"}, {"TOKEN", "t"}}, 1});
  env_.RunUntilIdle();
  // All three items of one call reached the keychain together; turns hold back later calls, not
  // the items within a call.
  ASSERT_EQ(keychain->pending(), 3u);

  ScriptedKeychain::Store token = keychain->Take("TOKEN");
  EXPECT_EQ(token.value, "t");
  EXPECT_EQ(token.accessibility, 4);
  // The plain secure store passes no access-control options, so no user presence is asked.
  EXPECT_EQ(token.access_control, 0);
  token.handler(true);
  // A false answer fails only this item, as SECURE_STORAGE_ERROR_UNABLE_TO_CREATE; the other items
  // go on.
  keychain->Take("ACCOUNT_EMAIL").handler(false);
  env_.RunUntilIdle();
  // Two answers out of three: the answered count is still below the item count, so the promise
  // stays open.
  EXPECT_EQ(answers->Count(), 0u) << "resolved before every item answered";

  keychain->Take("APP_UUID").handler(true);
  env_.RunUntilIdle();
  const Json results = modules_testing::Resolved(*answers);
  ASSERT_EQ(results.size(), 3u);
  // In the order of arrival, matched by identifier.
  EXPECT_EQ(results[0]["identifier"], "TOKEN");
  EXPECT_EQ(results[1]["identifier"], "ACCOUNT_EMAIL");
  EXPECT_EQ(results[2]["identifier"], "APP_UUID");
  EXPECT_EQ(ByIdentifier(results),
            (std::map<std::string, Json>{
                {"TOKEN", Entry("SECURE_STORAGE_NO_ERROR")},
                {"ACCOUNT_EMAIL", Entry("SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                {"APP_UUID", Entry("SECURE_STORAGE_NO_ERROR")},
            }));
}

// Secure calls take turns in call order: a call asks the keychain only once the call before it
// has handed its answer on. So while answers are not taken (a script's side that does not read
// them), no further values are read for answers that would wait too; and a later call never
// overtakes an earlier one at the keychain.
TEST_F(OVDeviceStorageAccessTest, SecureCallsAskTheKeychainOnceTheCallBeforeHasAnswered) {
  auto keychain = std::make_shared<ScriptedKeychain>();
  StartBridge(keychain);
  auto store = Send("storeSecureValues", {{{"A", "a"}}, true});
  auto read = Send("retrieveSecureValues", {Json::array({"B"}), nullptr});
  auto remove = Send("deleteSecureValues", {Json::array({"C"}), true});
  env_.RunUntilIdle();
  // Only the store holds an answer. The read and the delete have not asked yet, because their
  // turns wait for the store's answer to be handed on.
  ASSERT_EQ(keychain->pending(), 1u);
  EXPECT_EQ(keychain->asked, 0) << "a later call asked before the store was answered";
  EXPECT_EQ(read->Count() + remove->Count(), 0u);

  // Answering A resolves the store. The read and the delete then take their turns, and
  // ScriptedKeychain answers both at once, so asked reaches 2 within one drain.
  keychain->Take("A").handler(true);
  env_.RunUntilIdle();
  EXPECT_EQ(keychain->asked, 2);
  EXPECT_EQ(modules_testing::Resolved(*store), Json::parse(R"([{"identifier": "A",
      "result": "SECURE_STORAGE_NO_ERROR"}])"));
  EXPECT_EQ(modules_testing::Resolved(*read)[0]["result"], "SECURE_STORAGE_ERROR_NO_VALUE");
  EXPECT_EQ(modules_testing::Resolved(*remove)[0]["result"], "SECURE_STORAGE_NO_ERROR");
}

// Sixteen biometric stores are held, then answered together from sixteen threads. Only the serial
// result queue stands between those answers and a race on the result array or a double resolve.
TEST_F(OVDeviceStorageAccessTest, AnswersFromManyThreadsAreCountedOnce) {
  auto keychain = std::make_shared<ScriptedKeychain>();
  StartBridge(keychain);
  Json values = Json::object();
  for (int i = 0; i < 16; ++i) values["K" + std::to_string(i)] = "v";
  auto answers = Send("storeSecureBiometricRestrictedValues", {values, 0});
  env_.RunUntilIdle();
  ASSERT_EQ(keychain->pending(), 16u);

  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    ScriptedKeychain::Store store = keychain->Take("K" + std::to_string(i));
    // The biometric form passes accessibility 6 and access control 3 for every item.
    EXPECT_EQ(store.accessibility, 6);
    EXPECT_EQ(store.access_control, 3);
    threads.emplace_back([handler = std::move(store.handler)]() mutable { handler(true); });
  }
  // Joining first ensures every handler has run before the test waits for the promise.
  for (std::thread& thread : threads) thread.join();
  calls_.Await(*answers);
  const Json results = modules_testing::Resolved(*answers);
  EXPECT_EQ(results.size(), 16u);
  // Sixteen distinct identifiers among sixteen entries: no answer was lost or counted twice.
  EXPECT_EQ(ByIdentifier(results).size(), 16u);
}

TEST_F(OVDeviceStorageAccessTest, EmptyInputResolvesAtOnceWithEmptyArray) {
  struct Case {
    const char* method;
    Json args;
  } cases[] = {
      {"storeSecureValues", {Json::object(), 1}},
      {"storeSecureBiometricRestrictedValues", {Json::object(), 1}},
      {"retrieveSecureValues", {Json::array(), Json::object()}},
      {"deleteSecureValues", {Json::array(), 1}},
      {"storeNonSecureValues", {Json::object(), 1}},
      {"retrieveNonSecureSharedValues", {Json::array()}},
      {"retrieveLegacyValues", {Json::array()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Per-item methods answer an empty list or object with an empty array, not with {"result"}.
    EXPECT_EQ(Call(c.method, c.args), Json::array());
  }
  // Neither an add nor a read reached the fake system keychain for any empty call.
  EXPECT_EQ(fake_->call_count(Operation::kAdd) + fake_->call_count(Operation::kCopyMatching), 0u);
}

TEST_F(OVDeviceStorageAccessTest, SecureValuesReachTheStoresTheNativeLayerReads) {
  platform::foundation::LogCapture log;
  // A number and null fail only their own items; the empty string is stored.
  const Json stored = Call("storeSecureValues", {{{"ACCOUNT_EMAIL", "owner@example.com"},
                                                  {"OWNERAPI_AUTH_TOKEN", "secret-token-123"},
                                                  {"EMPTY", ""},
                                                  {"NUMBER", 7},
                                                  {"NOTHING", nullptr}},
                                                 0});
  EXPECT_EQ(ByIdentifier(stored), (std::map<std::string, Json>{
                                      {"ACCOUNT_EMAIL", Entry("SECURE_STORAGE_NO_ERROR")},
                                      {"OWNERAPI_AUTH_TOKEN", Entry("SECURE_STORAGE_NO_ERROR")},
                                      {"EMPTY", Entry("SECURE_STORAGE_NO_ERROR")},
                                      {"NUMBER", Entry("SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                                      {"NOTHING", Entry("SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                                  }));
  // The native layer reads the same keychain keys, so values stored by the script come back
  // through OVClientNative's accessors.
  EXPECT_EQ(OVClientNative::ownerAPIAuthToken(), "secret-token-123");
  EXPECT_EQ(OVClientNative::accountEmail(), "owner@example.com");

  const Json read =
      Call("retrieveSecureValues", {{"OWNERAPI_AUTH_TOKEN", "EMPTY", "NEVER_STORED", 5}, nullptr});
  ASSERT_EQ(read.size(), 4u);
  std::map<std::string, Json> by_id;
  for (const Json& entry : read) by_id[entry["identifier"].dump()] = entry["result"];
  EXPECT_EQ(by_id["\"OWNERAPI_AUTH_TOKEN\""], "SECURE_STORAGE_NO_ERROR");
  // An empty stored value reads back as no value, just like an item that was never stored.
  EXPECT_EQ(by_id["\"EMPTY\""], "SECURE_STORAGE_ERROR_NO_VALUE");
  EXPECT_EQ(by_id["\"NEVER_STORED\""], "SECURE_STORAGE_ERROR_NO_VALUE");
  EXPECT_EQ(by_id["5"], "SECURE_STORAGE_ERROR_NO_VALUE");
  for (const Json& entry : read) {
    const bool token = entry["identifier"] == "OWNERAPI_AUTH_TOKEN";
    // Only the token's entry carries a value; every other entry has no "value" key.
    EXPECT_EQ(entry.value("value", Json()), token ? Json("secret-token-123") : Json()) << entry;
  }

  // A failed add gives UNABLE_TO_CREATE. Of the three deletes that follow, only the token's fails.
  // Deleting an identifier that was never stored still counts as success.
  fake_->FailNext(Operation::kAdd, platform::keychain::kIO);
  fake_->FailNext(Operation::kDelete, platform::keychain::kIO, 1);
  EXPECT_EQ(Call("storeSecureValues", {{{"APP_UUID", "u"}}, 1}),
            Json::array({{{"identifier", "APP_UUID"},
                          {"result", "SECURE_STORAGE_ERROR_UNABLE_TO_CREATE"}}}));
  EXPECT_EQ(
      Call("deleteSecureValues", {{"ACCOUNT_EMAIL"}, 1}),
      Json::array({{{"identifier", "ACCOUNT_EMAIL"}, {"result", "SECURE_STORAGE_NO_ERROR"}}}));
  EXPECT_EQ(Call("deleteSecureValues", {{"OWNERAPI_AUTH_TOKEN"}, 1}),
            Json::array({{{"identifier", "OWNERAPI_AUTH_TOKEN"},
                          {"result", "SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"}}}));
  EXPECT_EQ(Call("deleteSecureValues", {{"NEVER_STORED"}, 1}),
            Json::array({{{"identifier", "NEVER_STORED"}, {"result", "SECURE_STORAGE_NO_ERROR"}}}));
  // The e-mail deleted through the module is gone for the native layer too.
  EXPECT_FALSE(OVClientNative::accountEmail());

  // No log line from any call above holds the token or the e-mail.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("secret-token-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("owner@example.com"), std::string::npos) << line;
  }
}

TEST_F(OVDeviceStorageAccessTest, BiometricItemsThroughUserPresence) {
  // The item sits behind biometry, so every read below goes through the fake authenticator.
  ASSERT_EQ(Call("storeSecureBiometricRestrictedValues", {{{"PIN", "2468"}}, 1}),
            Json::array({{{"identifier", "PIN"}, {"result", "SECURE_STORAGE_NO_ERROR"}}}));
  auto& authenticator = fake_->authenticator();
  struct Case {
    const char* what;
    Json prompt_texts;
    std::optional<platform::biometrics::Status> answer;
    Json expected;
  } cases[] = {
      {"no prompt text: no sheet", Json::object(), std::nullopt,
       Entry("SECURE_STORAGE_ERROR_NO_VALUE")},
      {"null prompt texts: no sheet", nullptr, std::nullopt,
       Entry("SECURE_STORAGE_ERROR_NO_VALUE")},
      {"prompt for another item",
       {{"OTHER", "Unlock"}},
       std::nullopt,
       Entry("SECURE_STORAGE_ERROR_NO_VALUE")},
      {"cancelled",
       {{"PIN", "Read your PIN"}},
       platform::biometrics::kUserCancel,
       Entry("SECURE_STORAGE_ERROR_BIOMETRICS_CANCELLED")},
      {"failed",
       {{"PIN", "Read your PIN"}},
       platform::biometrics::kAuthenticationFailed,
       Entry("SECURE_STORAGE_ERROR_BIOMETRICS_UNAUTHORIZED")},
      {"granted",
       {{"PIN", "Read your PIN"}},
       platform::biometrics::kSuccess,
       Entry("SECURE_STORAGE_NO_ERROR", "2468")},
  };
  // With no prompt text for this item, no sheet is shown and the read gives NO_VALUE. With one,
  // the queued authenticator answer picks the result: cancelled, unauthorized, or the value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Evaluations are counted as a difference so the cases can share one authenticator. A case
    // with an answer expects exactly one evaluation, whose reason is the prompt text.
    const size_t asked_before = authenticator.evaluation_count();
    if (c.answer) authenticator.QueueAnswer(*c.answer);
    const Json read = Call("retrieveSecureValues", {{"PIN"}, c.prompt_texts});
    EXPECT_EQ(ByIdentifier(read), (std::map<std::string, Json>{{"PIN", c.expected}}));
    EXPECT_EQ(authenticator.evaluation_count() - asked_before, c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_EQ(authenticator.requests().back().reason, "Read your PIN");
    }
  }
}

TEST_F(OVDeviceStorageAccessTest, DefaultsStoreTable) {
  for (const char* method : {"storeNonSecureValues", "storeNonSecureSharedValues"}) {
    SCOPED_TRACE(method);
    const bool shared = std::string(method).find("Shared") != std::string::npos;
    const char* retrieve = shared ? "retrieveNonSecureSharedValues" : "retrieveNonSecureValues";
    // One of each JSON kind a script may send. On a store, only null is refused.
    const Json values = {{"TEXT", "x"},     {"FALSE", false}, {"EMPTY", ""},
                         {"NULL", nullptr}, {"NUMBER", 2.5},  {"LIST", {1, "a"}}};

    // Without commit: in memory only, readable at once.
    EXPECT_EQ(ByIdentifier(Call(method, {values, 0})),
              (std::map<std::string, Json>{
                  {"TEXT", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")},
                  {"FALSE", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")},
                  {"EMPTY", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")},
                  {"NULL", Entry("NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                  {"NUMBER", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")},
                  {"LIST", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")},
              }));
    // Values read back as text: false as "0", 2.5 as "2.5", the list as its JSON text. An empty
    // string reads as no value. Unlike the secure reads, these entries keep the order of the
    // identifiers.
    EXPECT_EQ(Call(retrieve, {{"TEXT", "FALSE", "EMPTY", "NULL", "NUMBER", "LIST", 3}}),
              Json::parse(R"([
                {"identifier": "TEXT", "result": "NON_SECURE_STORAGE_NO_ERROR", "value": "x"},
                {"identifier": "FALSE", "result": "NON_SECURE_STORAGE_NO_ERROR", "value": "0"},
                {"identifier": "EMPTY", "result": "NON_SECURE_STORAGE_ERROR_NO_VALUE"},
                {"identifier": "NULL", "result": "NON_SECURE_STORAGE_ERROR_NO_VALUE"},
                {"identifier": "NUMBER", "result": "NON_SECURE_STORAGE_NO_ERROR", "value": "2.5"},
                {"identifier": "LIST", "result": "NON_SECURE_STORAGE_NO_ERROR",
                 "value": "[1,\"a\"]"},
                {"identifier": 3, "result": "NON_SECURE_STORAGE_ERROR_NO_VALUE"}])"));

    // With commit: verified by reading back; "" cannot be told from nothing.
    EXPECT_EQ(ByIdentifier(Call(method, {values, 1})),
              (std::map<std::string, Json>{
                  {"TEXT", Entry("NON_SECURE_STORAGE_NO_ERROR")},
                  {"FALSE", Entry("NON_SECURE_STORAGE_NO_ERROR")},
                  {"EMPTY", Entry("NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                  {"NULL", Entry("NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                  {"NUMBER", Entry("NON_SECURE_STORAGE_NO_ERROR")},
                  {"LIST", Entry("NON_SECURE_STORAGE_NO_ERROR")},
              }));
  }
}

TEST_F(OVDeviceStorageAccessTest, CommittedValueSurvivesARestartUncommittedDoesNot) {
  // Two committed stores and one uncommitted, then the stores are opened afresh from their files.
  Call("storeNonSecureValues", {{{"COMMITTED", "kept"}}, true});
  Call("storeNonSecureSharedValues", {{{"CALENDAR_SYNC_ENABLED", true}}, true});
  Call("storeNonSecureValues", {{{"PENDING", "lost"}}, false});
  // Another process (the next launch, the widget) over the same files.
  platform::defaults::Defaults standard(platform::defaults::Defaults::Standard()->file());
  EXPECT_EQ(standard.Get("COMMITTED"), Json("kept"));
  // The uncommitted value lives only in the module's in-memory store, not in the file.
  EXPECT_FALSE(standard.Get("PENDING"));
  platform::defaults::Defaults group(platform::defaults::Defaults::Group(kStorageGroup)->file());
  EXPECT_EQ(group.Get("CALENDAR_SYNC_ENABLED"), Json(true));
  // The native layer reads this key from the group suite, where the committed store put it.
  EXPECT_TRUE(OVClientNative::calendarSyncEnabled());

  // The explicit commit also writes the value that was pending, so a fresh read of the file now
  // finds it.
  EXPECT_EQ(Call("commitDeviceStorageChanges"),
            Json({{"result", "DEVICE_STORAGE_COMMIT_NO_ERROR"}}));
  platform::defaults::Defaults after_commit(platform::defaults::Defaults::Standard()->file());
  EXPECT_EQ(after_commit.Get("PENDING"), Json("lost"));
}

TEST_F(OVDeviceStorageAccessTest, ValuesPastTheSettingsFileLimitAreRefused) {
  // A store that would take a suite's file past its limit fails whole and holds nothing of it;
  // what was stored before still reads back, and later stores go on.
  const std::string too_large(platform::defaults::Defaults::kMaxFileBytes, 'x');
  for (const char* method : {"storeNonSecureValues", "storeNonSecureSharedValues"}) {
    SCOPED_TRACE(method);
    const bool shared = std::string(method).find("Shared") != std::string::npos;
    const char* retrieve = shared ? "retrieveNonSecureSharedValues" : "retrieveNonSecureValues";
    Call(method, {{{"BEFORE", "b"}}, true});
    // BESIDE is small but shares the call, so it fails with LARGE: the store keeps all of a call's
    // values or none.
    EXPECT_EQ(ByIdentifier(Call(method, {{{"LARGE", too_large}, {"BESIDE", "s"}}, true})),
              (std::map<std::string, Json>{
                  {"LARGE", Entry("NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
                  {"BESIDE", Entry("NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE")},
              }));
    // Nothing of the refused call is held even in memory, and the earlier value is untouched.
    EXPECT_EQ(ByIdentifier(Call(retrieve, {{"LARGE", "BESIDE", "BEFORE"}})),
              (std::map<std::string, Json>{
                  {"LARGE", Entry("NON_SECURE_STORAGE_ERROR_NO_VALUE")},
                  {"BESIDE", Entry("NON_SECURE_STORAGE_ERROR_NO_VALUE")},
                  {"BEFORE", Entry("NON_SECURE_STORAGE_NO_ERROR", "b")},
              }));
    // A later small store commits normally, so the refusal left the suite usable.
    EXPECT_EQ(Call(method, {{{"AFTER", "a"}}, true}),
              Json::array({{{"identifier", "AFTER"}, {"result", "NON_SECURE_STORAGE_NO_ERROR"}}}));
  }
}

TEST_F(OVDeviceStorageAccessTest, DefaultsDeleteTable) {
  Call("storeNonSecureValues", {{{"A", "a"}, {"B", "b"}}, true});
  // Without a commit, every delete reports NOT_COMMITTED, even for a key never stored, yet the key
  // is gone from memory at once.
  EXPECT_EQ(ByIdentifier(Call("deleteNonSecureValues", {{"A", "NEVER"}, false})),
            (std::map<std::string, Json>{{"A", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")},
                                         {"NEVER", Entry("NON_SECURE_STORAGE_NOT_COMMITTED")}}));
  EXPECT_EQ(Call("retrieveNonSecureValues", {{"A"}})[0]["result"],
            "NON_SECURE_STORAGE_ERROR_NO_VALUE");
  // With a commit, deleting a key never stored succeeds, while an identifier that is not text
  // cannot be deleted.
  EXPECT_EQ(Call("deleteNonSecureValues", {{"B", "NEVER", 4}, true}), Json::parse(R"([
      {"identifier": "B", "result": "NON_SECURE_STORAGE_NO_ERROR"},
      {"identifier": "NEVER", "result": "NON_SECURE_STORAGE_NO_ERROR"},
      {"identifier": 4, "result": "NON_SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"}])"));
  // The shared suite answers the same way over its own store.
  const Json deleted = Call("deleteNonSecureSharedValues", {{"NEVER", 4}, true});
  EXPECT_EQ(deleted, Json::parse(R"([
      {"identifier": "NEVER", "result": "NON_SECURE_STORAGE_NO_ERROR"},
      {"identifier": 4, "result": "NON_SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"}])"));
  platform::defaults::Defaults standard(platform::defaults::Defaults::Standard()->file());
  // The committed delete reached the file.
  EXPECT_FALSE(standard.Get("B"));
}

TEST_F(OVDeviceStorageAccessTest, FailedCommitsAreReportedAsFailures) {
  Call("storeNonSecureValues", {{{"OLD", "o"}}, true});
  EXPECT_EQ(Call("commitDeviceStorageChanges"),
            Json({{"result", "DEVICE_STORAGE_COMMIT_NO_ERROR"}}));  // nothing to write
  // With the preferences folder replaced by a file, a commit with nothing pending still succeeds.
  // The error only shows once something must be written.
  BreakPreferences(platform::foundation::LibraryDirectory("Preferences"));
  EXPECT_EQ(Call("commitDeviceStorageChanges"),
            Json({{"result", "DEVICE_STORAGE_COMMIT_NO_ERROR"}}));  // still nothing to write

  // A pending change makes the next commit write, and that write fails.
  Call("storeNonSecureValues", {{{"PENDING", "p"}}, false});
  EXPECT_EQ(Call("commitDeviceStorageChanges"), Json({{"result", "DEVICE_STORAGE_COMMIT_ERROR"}}));
  // A committed store or delete is checked by its commit, so each fails on its item.
  EXPECT_EQ(Call("storeNonSecureValues", {{{"NEW", "n"}}, true}),
            Json::array({{{"identifier", "NEW"},
                          {"result", "NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE"}}}));
  EXPECT_EQ(Call("deleteNonSecureValues", {{"OLD"}, true}),
            Json::array({{{"identifier", "OLD"},
                          {"result", "NON_SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"}}}));
  // Even with no items, clearLegacyStorage commits the standard store, and that commit fails here
  // too.
  EXPECT_EQ(Call("clearLegacyStorage", {Json::array()}),
            Json({{"result", "LEGACY_STORAGE_ERROR_UNABLE_TO_DELETE"}}));
}

TEST_F(OVDeviceStorageAccessTest, LegacyTable) {
  // Two legacy keychain items go straight into the legacy group. The UserDefaults legacy item is a
  // plain committed standard-store value.
  StoreLegacy("OLD_TOKEN", "legacy-token");
  StoreLegacy("OLD_EMPTY", "");
  Call("storeNonSecureValues", {{{"UUIDKey", "legacy-uuid"}}, true});
  // A value of the current generation under the same name is not legacy.
  Call("storeSecureValues", {{{"CURRENT", "c"}}, true});

  // Malformed objects sit beside the valid ones: a missing identifier, an unknown or missing
  // location, a numeric identifier, and a bare string.
  const Json identifier_objects = Json::parse(R"([
      {"identifier": "OLD_TOKEN", "location": "Keychain"},
      {"identifier": "OLD_EMPTY", "location": "Keychain"},
      {"identifier": "UUIDKey", "location": "UserDefaults"},
      {"location": "Keychain"},
      {"identifier": "CURRENT", "location": "Keychain"},
      {"identifier": "UUIDKey", "location": "Cloud"},
      {"identifier": "UUIDKey"},
      {"identifier": 12, "location": "Keychain"},
      "OLD_TOKEN"])");
  // Only objects with a text identifier get entries, in input order. An unknown or missing
  // location gives NO_VALUE. An empty legacy value reads as NO_ERROR with "", unlike the secure
  // read. CURRENT is not found among the legacy items.
  EXPECT_EQ(Call("retrieveLegacyValues", Json::array({identifier_objects})), Json::parse(R"([
      {"identifier": "OLD_TOKEN", "result": "LEGACY_STORAGE_NO_ERROR", "value": "legacy-token"},
      {"identifier": "OLD_EMPTY", "result": "LEGACY_STORAGE_NO_ERROR", "value": ""},
      {"identifier": "UUIDKey", "result": "LEGACY_STORAGE_NO_ERROR", "value": "legacy-uuid"},
      {"identifier": "CURRENT", "result": "LEGACY_STORAGE_ERROR_NO_VALUE"},
      {"identifier": "UUIDKey", "result": "LEGACY_STORAGE_ERROR_NO_VALUE"},
      {"identifier": "UUIDKey", "result": "LEGACY_STORAGE_ERROR_NO_VALUE"}])"));

  // A legacy keychain delete that fails leaves the item readable: not cleared.
  fake_->FailNext(Operation::kDelete, platform::keychain::kIO);
  // The failed delete leaves OLD_TOKEN in place, the read-back finds it, and the whole clear
  // reports UNABLE_TO_DELETE.
  EXPECT_EQ(Call("clearLegacyStorage", Json::array({identifier_objects})),
            Json({{"result", "LEGACY_STORAGE_ERROR_UNABLE_TO_DELETE"}}));
  EXPECT_EQ(KeychainAccessHelper::sharedInstance().retrieveLegacyItemSynchronous("OLD_TOKEN"),
            "legacy-token");

  // With no injected failure, every delete goes through and the read-back finds nothing.
  EXPECT_EQ(Call("clearLegacyStorage", Json::array({identifier_objects})),
            Json({{"result", "LEGACY_STORAGE_NO_ERROR"}}));
  EXPECT_EQ(Call("retrieveLegacyValues", Json::array({identifier_objects}))[0]["result"],
            "LEGACY_STORAGE_ERROR_NO_VALUE");
  // The native check for earlier-generation data now finds none.
  EXPECT_FALSE(OVClientNative::hasV2LegacyData());
  // The current-generation item of the same name survives the clear.
  EXPECT_EQ(KeychainAccessHelper::sharedInstance().retrieveItemStringSynchronous("CURRENT"), "c");
  // Clearing items that are already gone is no failure.
  EXPECT_EQ(Call("clearLegacyStorage", Json::array({identifier_objects})),
            Json({{"result", "LEGACY_STORAGE_NO_ERROR"}}));
}

// Every per-item method: a list one item past the bound is refused whole, with the code the
// method gives an item it cannot serve, before anything is stored or deleted; a list at the bound
// is answered item by item as ever.
TEST_F(OVDeviceStorageAccessTest, ListsPastTheItemBoundAreRefusedWhole) {
  constexpr size_t kMax = OVDeviceStorageAccess::kMaxItemsPerCall;
  // Items "K0", "K1", ...: identifiers, value objects, or legacy identifier objects.
  enum class Shape { kIdentifiers, kValueObjects, kLegacyObjects };
  // Builds count items of one shape under the keys K0, K1, and so on. Value objects map each key
  // to "new"; legacy objects point at UserDefaults.
  const auto items = [](Shape shape, size_t count) {
    Json list = shape == Shape::kValueObjects ? Json::object() : Json::array();
    for (size_t i = 0; i < count; ++i) {
      const std::string key = "K" + std::to_string(i);
      if (shape == Shape::kIdentifiers) list.push_back(key);
      if (shape == Shape::kValueObjects) list[key] = "new";
      if (shape == Shape::kLegacyObjects)
        list.push_back({{"identifier", key}, {"location", "UserDefaults"}});
    }
    return list;
  };
  // What K0 holds in each store.
  const auto k0 = [] {
    // Reads K0 straight from the three stores through the helpers, not through the module under
    // test.
    return std::vector<std::optional<std::string>>{
        KeychainAccessHelper::sharedInstance().retrieveItemStringSynchronous("K0"),
        UserDefaultsAccessHelper::standardValueForIdentifier("K0"),
        UserDefaultsAccessHelper::sharedInstance().sharedValueForIdentifier("K0")};
  };
  // K0 holds "kept" everywhere, while every refused call names K0 to overwrite or delete it. Any
  // write before the refusal would show in k0().
  Call("storeSecureValues", {{{"K0", "kept"}}, 1});
  Call("storeNonSecureValues", {{{"K0", "kept"}}, 1});
  Call("storeNonSecureSharedValues", {{{"K0", "kept"}}, 1});
  const std::vector<std::optional<std::string>> stored = k0();
  ASSERT_EQ(stored, std::vector<std::optional<std::string>>(3, "kept"));

  struct Case {
    const char* method;
    Shape shape;
    std::vector<Json> trailing;  // the arguments after the list
    const char* refused;
  } cases[] = {
      {"storeSecureValues", Shape::kValueObjects, {1}, "SECURE_STORAGE_ERROR_UNABLE_TO_CREATE"},
      {"storeSecureBiometricRestrictedValues",
       Shape::kValueObjects,
       {1},
       "SECURE_STORAGE_ERROR_UNABLE_TO_CREATE"},
      {"retrieveSecureValues", Shape::kIdentifiers, {nullptr}, "SECURE_STORAGE_ERROR_NO_VALUE"},
      {"deleteSecureValues", Shape::kIdentifiers, {1}, "SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"},
      {"storeNonSecureValues",
       Shape::kValueObjects,
       {1},
       "NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE"},
      {"storeNonSecureSharedValues",
       Shape::kValueObjects,
       {0},
       "NON_SECURE_STORAGE_ERROR_UNABLE_TO_CREATE"},
      {"retrieveNonSecureValues", Shape::kIdentifiers, {}, "NON_SECURE_STORAGE_ERROR_NO_VALUE"},
      {"retrieveNonSecureSharedValues",
       Shape::kIdentifiers,
       {},
       "NON_SECURE_STORAGE_ERROR_NO_VALUE"},
      {"deleteNonSecureValues",
       Shape::kIdentifiers,
       {1},
       "NON_SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"},
      {"deleteNonSecureSharedValues",
       Shape::kIdentifiers,
       {0},
       "NON_SECURE_STORAGE_ERROR_UNABLE_TO_DELETE"},
      {"retrieveLegacyValues", Shape::kLegacyObjects, {}, "LEGACY_STORAGE_ERROR_NO_VALUE"},
  };
  // Puts the list first, then the method's trailing arguments, such as the commit flag or the
  // prompt texts.
  const auto args = [&](const Case& c, size_t count) {
    Json call = Json::array({items(c.shape, count)});
    for (const Json& arg : c.trailing) call.push_back(arg);
    return call;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    platform::foundation::LogCapture log;
    // At 1,025 items the whole answer is the short {"result": code} object, so its Head equals
    // that object's full text.
    EXPECT_EQ(Head(Call(c.method, args(c, kMax + 1))), Json({{"result", c.refused}}).dump());
    // Exactly one log line names the method and both counts.
    EXPECT_EQ(log.Count(std::string(c.method) + ": 1025 items, more than 1024"), 1u);
    EXPECT_EQ(k0(), stored) << "a refused call changed what was stored";
  }
  // At the bound: one entry per item. The keychain answers at once: what is counted here is the
  // module's entries, not the keychain's work.
  StartBridge(std::make_shared<ScriptedKeychain>(/*store_at_once=*/true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Json answered = Call(c.method, args(c, kMax));
    ASSERT_TRUE(answered.is_array()) << Head(answered);
    // 1,024 distinct identifiers in the answer: the bound itself is still allowed.
    EXPECT_EQ(ByIdentifier(answered).size(), kMax);
  }
}

// A read that names one large value again and again: refused whole once the answer's values
// would pass the bound, answered in full below it. (The shared suite's read is the standard
// store's code over another store.)
TEST_F(OVDeviceStorageAccessTest, ReadsPastTheValueBoundAreRefusedWhole) {
  // Eight of these pass the bound, seven do not. One fits in a settings file, which holds 1 MiB.
  const std::string big(OVDeviceStorageAccess::kMaxAnswerValueBytes / 8 + 1, 'x');
  // The same large value goes into the keychain, the standard store, and the legacy keychain
  // group. Each store holds it once.
  Call("storeSecureValues", {{{"BIG", big}}, 1});
  Call("storeNonSecureValues", {{{"BIG", big}}, 1});
  StoreLegacy("BIG", big);
  struct Case {
    const char* method;
    Json item;
    std::vector<Json> trailing;  // the arguments after the list
    const char* ok;
    const char* refused;
  } cases[] = {
      {"retrieveSecureValues",
       "BIG",
       {nullptr},
       "SECURE_STORAGE_NO_ERROR",
       "SECURE_STORAGE_ERROR_NO_VALUE"},
      {"retrieveNonSecureValues",
       "BIG",
       {},
       "NON_SECURE_STORAGE_NO_ERROR",
       "NON_SECURE_STORAGE_ERROR_NO_VALUE"},
      {"retrieveLegacyValues",
       {{"identifier", "BIG"}, {"location", "Keychain"}},
       {},
       "LEGACY_STORAGE_NO_ERROR",
       "LEGACY_STORAGE_ERROR_NO_VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto args = [&](size_t copies) {
      // A list of copies entries naming the same item.
      Json call = Json::array({Json(Json::array_t(copies, c.item))});
      for (const Json& arg : c.trailing) call.push_back(arg);
      return call;
    };
    // Seven copies come to 7 × 524,289 = 3,670,023 bytes, under the 4,194,304 bound, so every
    // entry carries the whole value.
    const Json answered = Call(c.method, args(7));
    ASSERT_TRUE(answered.is_array() && answered.size() == 7) << Head(answered);
    for (const Json& entry : answered) {
      EXPECT_EQ(entry["result"], c.ok);
      // Compared with == rather than EXPECT_EQ, so a failure prints only the entry's head instead
      // of half a megabyte.
      EXPECT_TRUE(entry["value"] == big) << Head(entry);
    }
    platform::foundation::LogCapture log;
    // Eight copies come to 8 × 524,289 = 4,194,312 bytes, eight past the bound. The read is
    // refused whole with the method's no-value code and one log line.
    EXPECT_EQ(Head(Call(c.method, args(8))), Json({{"result", c.refused}}).dump());
    EXPECT_EQ(log.Count(std::string(c.method) + ": the values of the answer pass 4194304 bytes"),
              1u);
  }
}

// Arguments of the wrong JSON kind never reach the module: the bridge refuses the call with a
// message instead of an answer.
TEST_F(OVDeviceStorageAccessTest, ArgumentsOfTheWrongKindAreRefused) {
  StartBridge();
  for (const auto& [method, args] :
       std::vector<std::pair<const char*, Json>>{{"storeSecureValues", {"not an object", 1}},
                                                 {"storeNonSecureValues", {nullptr, 1}},
                                                 {"retrieveSecureValues", {{"A"}, "not an object"}},
                                                 {"clearLegacyStorage", {Json::object()}}}) {
    SCOPED_TRACE(method);
    // A nonempty refusal message is what shows the call was turned down rather than answered.
    EXPECT_NE(calls_.Refusal(method, args), "");
  }
}

}  // namespace
