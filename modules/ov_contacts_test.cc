/*
 * Tests OVContacts through a module harness on a manual-time dispatch environment, a fake contact
 * store and a log capture. Each test sets the store's authorization and contacts, invokes
 * retrieveContactList, drains the queues and compares the single resolved value with the expected
 * JSON. TearDown drains the queues again and fails the test for every fault the settlement watch
 * reports.
 */
#include "modules/ov_contacts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/testing.h"
#include "platform/contacts/fake_contact_store.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace {

using platform::bridge::ModuleRegistry;
using platform::bridge::testing::ModuleHarness;
using platform::bridge::testing::ResolvedValue;
using platform::contacts::Contact;
using platform::foundation::Json;

class OVContactsTest : public ::testing::Test {
 protected:
  // Runs what the queues still hold, then checks that everything settled.
  void TearDown() override {
    // Draining first lets late answers settle before the faults are read.
    env_.RunUntilIdle();
    for (const std::string& fault : settlement_.Faults()) ADD_FAILURE() << fault;
  }

  OVContactsTest() {
    ModuleRegistry registry;
    registry.Add<OVContacts>("OVContacts");
    // The harness is built only after the registry holds OVContacts, so that Invoke can find the
    // module by its script name.
    harness_.emplace(registry);
  }

  // Invokes the method, runs the queues until idle so the answer posted from the helper's callback
  // arrives, and returns the one resolved value.
  Json Retrieve() {
    ModuleHarness::Call call = harness_->Invoke("OVContacts", "retrieveContactList");
    EXPECT_TRUE(call.accepted.ok());
    env_.RunUntilIdle();
    // A missing or repeated resolve yields a plain string, which never equals an expected object,
    // so the comparison fails.
    return ResolvedValue(call.answers->Take()).value_or("no single resolve");
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::bridge::testing::SettlementWatch settlement_;
  platform::contacts::ScopedFakeContactStore store_;
  platform::foundation::LogCapture log_;
  std::optional<ModuleHarness> harness_;
};

// Contact 1 lacks a name and contact 2 has neither phone nor mail, so both are dropped. Contact 3
// shows the display name falling back to the family name with an empty first name.
TEST_F(OVContactsTest, ListsOnlyNamedContactsWithAPhoneNumberOrMail) {
  store_->SetAuthorizationStatus(platform::contacts::kAuthorized);
  store_->SetContacts({
      {"1", "", "", {"+47 555 0001"}, {}},          // no name
      {"2", "Ann", "Lee", {}, {}},                  // neither phone nor mail
      {"3", "", "Berg", {"+47 555 0003"}, {}},      // no given name
      {"4", "Cato", "", {}, {"cato@example.com"}},  // mail only
      {"5", "Dina", "Moe", {"+1 555 0005", "+1 555 0006"}, {"d@example.com", "dm@example.com"}},
  });
  // The records keep the store's order, and empty phone or mail lists stay as empty arrays.
  const Json expected = {{"result", "CONTACTS_NO_ERROR"},
                         {"value",
                          {{{"display_name", "Berg"},
                            {"first_name", ""},
                            {"phone_numbers", {"+47 555 0003"}},
                            {"email_addresses", Json::array()}},
                           {{"display_name", "Cato"},
                            {"first_name", "Cato"},
                            {"phone_numbers", Json::array()},
                            {"email_addresses", {"cato@example.com"}}},
                           {{"display_name", "Dina Moe"},
                            {"first_name", "Dina"},
                            {"phone_numbers", {"+1 555 0005", "+1 555 0006"}},
                            {"email_addresses", {"d@example.com", "dm@example.com"}}}}}};
  EXPECT_EQ(Retrieve(), expected);

  // A store whose only contact is unusable still gives CONTACTS_NO_ERROR with an empty array.
  store_->SetContacts({{"2", "Ann", "Lee", {}, {}}});
  EXPECT_EQ(Retrieve(), Json({{"result", "CONTACTS_NO_ERROR"}, {"value", Json::array()}}));

  // None of the names, numbers or mail domains in the records may appear in the captured log.
  for (const char* detail : {"Dina", "Berg", "555", "example.com"}) {
    EXPECT_FALSE(log_.Contains(detail)) << detail;
  }
}

// Even with the fake set to grant access, a status that is not authorized must give the permission
// error without prompting.
TEST_F(OVContactsTest, WithoutAuthorizationNothingIsAskedOrRead) {
  store_->SetContacts({{"5", "Dina", "Moe", {"+1 555 0005"}, {}}});
  store_->SetAccessAnswer(true);
  for (auto status : {platform::contacts::kNotDetermined, platform::contacts::kRestricted,
                      platform::contacts::kDenied}) {
    SCOPED_TRACE(status);
    store_->SetAuthorizationStatus(status);
    EXPECT_EQ(Retrieve(), Json({{"result", "CONTACTS_PERMISSION_ERROR"}}));
  }
  EXPECT_EQ(store_->access_request_count(), 0) << "no permission prompt";
  // The status stays at the last one set, kDenied, which shows the module never changed it.
  EXPECT_EQ(store_->CurrentAuthorizationStatus(), platform::contacts::kDenied);
}

TEST_F(OVContactsTest, AnEnumerationErrorGivesUnknownErrorEvenAfterSomeContacts) {
  store_->SetAuthorizationStatus(platform::contacts::kAuthorized);
  store_->SetContacts({{"5", "Dina", "Moe", {"+1 555 0005"}, {}}, {"6", "Eli", "", {"1"}, {}}});
  // The failure comes after one contact has been read, which checks that the partial result is
  // discarded.
  store_->FailEnumerationAfter(1, {platform::contacts::kErrorRecordUnreadable, "unreadable"});
  EXPECT_EQ(Retrieve(), Json({{"result", "CONTACTS_UNKNOWN_ERROR"}}));
}

}  // namespace
