/*
 * Tests the name formatter, the device store against device profiles the tests write, and the fake
 * store's scripted failure and early stop. Each test builds its input, enumerates through the
 * shared EnumerateContacts rules, and checks both the delivered contacts and the returned error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/application/device_profile.h"
#include "platform/contacts/contact_store.h"
#include "platform/contacts/fake_contact_store.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/json.h"
#include "platform/foundation/test_support.h"

namespace platform::contacts {
namespace {

using foundation::Json;

struct Enumeration {
  std::vector<Contact> contacts;
  std::optional<Error> error;
};

// Collects every delivered contact and never sets stop, so the result shows exactly where the
// store itself ended the enumeration.
Enumeration Enumerate(const ContactStore& store, std::vector<std::string> keys) {
  Enumeration result;
  result.error = store.EnumerateContacts({std::move(keys)}, [&](const Contact& contact, bool*) {
    result.contacts.push_back(contact);
  });
  return result;
}

TEST(ContactFormatterTest, FullName) {
  struct Case {
    const char* given;
    const char* family;
    std::optional<std::string> expected;
  } cases[] = {{"Ada", "Lovelace", "Ada Lovelace"},
               {"Ada", "", "Ada"},
               {"", "Lovelace", "Lovelace"},
               {"", "", std::nullopt}};
  for (const Case& c : cases) {
    // Labels a failure with its row, for example "Ada|" for the row with only a given name.
    SCOPED_TRACE(std::string(c.given) + "|" + c.family);
    Contact contact;
    contact.given_name = c.given;
    contact.family_name = c.family;
    EXPECT_EQ(ContactFormatter::FullName(contact), c.expected);
  }
}

class DeviceContactStoreTest : public testing::Test {
 protected:
  dispatch::ManualTimeEnvironment env_;
  foundation::ScopedTempHome home_;
  // Declared last, so it is built after the time environment and temporary home and destroyed
  // before them.
  DeviceContactStore store_;
};

TEST_F(DeviceContactStoreTest, EnumeratesTheProfileWithTheRequestedKeysOnly) {
  // Four records. The first lacks an identifier and has a non-string phone number. The third is
  // not an object, so the fourth must never be parsed.
  Json profile = {{"contacts", Json::array({{{"given_name", "Ada"},
                                             {"family_name", "Lovelace"},
                                             {"phone_numbers", {"+44 1", 7, "+44 2"}},
                                             {"email_addresses", {"ada@example.com"}}},
                                            {{"identifier", "b"}, {"family_name", "Babbage"}},
                                            "unreadable",
                                            {{"given_name", "never reached"}}})}};
  ASSERT_TRUE(application::WriteDeviceProfile(profile));
  // There is no permissions entry yet, and the enumeration is expected to be refused with no
  // contact delivered.
  Enumeration denied = Enumerate(store_, {std::string(kGivenNameKey)});
  EXPECT_TRUE(denied.contacts.empty());
  ASSERT_TRUE(denied.error);
  EXPECT_EQ(denied.error->code, kErrorAuthorizationDenied);

  profile["permissions"]["contacts"] = kAuthorized;
  ASSERT_TRUE(application::WriteDeviceProfile(profile));
  // With permission, the two records before the unreadable one are delivered, and then its error
  // is reported.
  Enumeration partial =
      Enumerate(store_, {std::string(kGivenNameKey), std::string(kPhoneNumbersKey)});
  ASSERT_EQ(partial.contacts.size(), 2u);
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.error->code, kErrorRecordUnreadable);
  // The first record had no identifier, so it is named after position 0. The number 7 was dropped
  // from its phones.
  EXPECT_EQ(partial.contacts[0].identifier, "contact-0");
  EXPECT_EQ(partial.contacts[0].given_name, "Ada");
  EXPECT_EQ(partial.contacts[0].family_name, "") << "not requested";
  EXPECT_EQ(partial.contacts[0].phone_numbers, (std::vector<std::string>{"+44 1", "+44 2"}));
  EXPECT_TRUE(partial.contacts[0].email_addresses.empty()) << "not requested";
  EXPECT_EQ(partial.contacts[1].identifier, "b");
}

TEST_F(DeviceContactStoreTest, NoContactsEntryIsAnEmptyStore) {
  // 3 is kAuthorized. The profile has no contacts key at all.
  ASSERT_TRUE(application::WriteDeviceProfile({{"permissions", {{"contacts", 3}}}}));
  Enumeration result = Enumerate(store_, ContactFormatter::FullNameKeys());
  EXPECT_TRUE(result.contacts.empty());
  EXPECT_FALSE(result.error);
}

TEST(FakeContactStoreTest, FailsAfterTheScriptedNumberAndStopsWhenAsked) {
  FakeContactStore store;
  store.SetAuthorizationStatus(kAuthorized);
  std::vector<Contact> contacts(3);
  for (size_t i = 0; i < contacts.size(); ++i) contacts[i].identifier = std::to_string(i);
  store.SetContacts(contacts);

  int seen = 0;
  // Stop is set on the second of three contacts, so seen ends at 2 and no error comes back.
  EXPECT_FALSE(
      store.EnumerateContacts({}, [&](const Contact&, bool* stop) { *stop = ++seen == 2; }));
  EXPECT_EQ(seen, 2);

  // Only contact "0" comes before the scripted failure, and code 7 must come back as the
  // enumeration's error.
  store.FailEnumerationAfter(1, Error{7, "store busy"});
  Enumeration result = Enumerate(store, {});
  ASSERT_EQ(result.contacts.size(), 1u);
  EXPECT_EQ(result.contacts[0].identifier, "0");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, 7);
}

}  // namespace
}  // namespace platform::contacts
