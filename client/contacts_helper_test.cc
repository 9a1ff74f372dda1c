/*
 * Tests ContactsHelper against a fake contact store and a manual time environment. Retrieve starts
 * a list request, runs the queues until idle, and returns what the handler saw: how often it was
 * called, the contacts, the error, and the name of the queue it ran on.
 */
#include "client/contacts_helper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/fake_contact_store.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/manual_time.h"

namespace {

using platform::contacts::Contact;
using ContactsError = platform::contacts::Error;

class ContactsHelperTest : public testing::Test {
 protected:
  struct Answer {
    int calls = 0;
    std::vector<Contact> contacts;
    std::optional<ContactsError> error;
    std::string queue;
  };

  Answer Retrieve(std::vector<std::string> keys) {
    Answer answer;
    ContactsHelper::retrieveContactList(
        std::move(keys), [&](std::vector<Contact> contacts, std::optional<ContactsError> error) {
          ++answer.calls;
          answer.contacts = std::move(contacts);
          answer.error = std::move(error);
          auto* queue = platform::dispatch::CurrentQueue();
          // The queue name is recorded to check that the handler ran on "contacts_queue"; it stays
          // empty when no queue is current.
          answer.queue = queue ? queue->name() : "";
        });
    env_.RunUntilIdle();
    return answer;
  }

  platform::dispatch::ManualTimeEnvironment env_;
  platform::contacts::ScopedFakeContactStore store_;
};

TEST_F(ContactsHelperTest, StatusIsPassedThrough) {
  // Statuses 0 to 3 must come back unchanged from the store.
  for (platform::contacts::AuthorizationStatus status = 0; status <= 3; ++status) {
    SCOPED_TRACE(status);
    store_->SetAuthorizationStatus(status);
    EXPECT_EQ(ContactsHelper::contactsPermissionStatus(), status);
  }
}

TEST_F(ContactsHelperTest, RequestIsAnsweredOnceByTheStore) {
  store_->SetAccessAnswer(false, ContactsError{1, "prompt failed"});
  int calls = 0;
  ContactsHelper::requestContactsPermission(
      [&](bool granted, const std::optional<ContactsError>& error) {
        ++calls;
        EXPECT_FALSE(granted);
        EXPECT_TRUE(error);
      });
  env_.RunUntilIdle();
  EXPECT_EQ(calls, 1);
  // The store is asked once, and the callback is called once, with the store's refusal and error.
  EXPECT_EQ(store_->access_request_count(), 1);
}

TEST_F(ContactsHelperTest, ListKeepsTheContactsReadBeforeAFailure) {
  store_->SetAuthorizationStatus(platform::contacts::kAuthorized);
  std::vector<Contact> contacts(3);
  const char* names[] = {"Ada", "Charles", "Grace"};
  for (size_t i = 0; i < 3; ++i) {
    contacts[i].identifier = std::to_string(i);
    contacts[i].given_name = names[i];
    // Phone numbers are set on every contact but are not among the requested keys, so the results
    // must come back without them.
    contacts[i].phone_numbers = {"+1 555 010" + std::to_string(i)};
  }
  store_->SetContacts(contacts);

  Answer all = Retrieve({std::string(platform::contacts::kGivenNameKey)});
  EXPECT_EQ(all.calls, 1);
  EXPECT_EQ(all.queue, "contacts_queue");
  EXPECT_FALSE(all.error);
  ASSERT_EQ(all.contacts.size(), 3u);
  EXPECT_EQ(all.contacts[2].given_name, "Grace");
  EXPECT_TRUE(all.contacts[2].phone_numbers.empty()) << "not asked for";

  // The fake hands out two contacts and then fails with code 7; the handler still gets those two
  // contacts along with the error.
  store_->FailEnumerationAfter(2, ContactsError{7, "store busy"});
  Answer partial = Retrieve({});
  EXPECT_EQ(partial.calls, 1);
  ASSERT_EQ(partial.contacts.size(), 2u);
  EXPECT_EQ(partial.contacts[1].identifier, "1");
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.error->code, 7);
}

}  // namespace
