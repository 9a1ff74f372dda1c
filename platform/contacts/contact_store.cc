/*
 * Holds the rules every contact store shares and the device store that reads the device profile.
 * EnumerateContacts checks authorization through the virtual CurrentAuthorizationStatus, takes the
 * whole list from the virtual ReadContacts, trims each contact to the requested keys and passes
 * them to the block one at a time. A process-wide slot, whose factory makes a DeviceContactStore,
 * holds the installed store. The device store parses leniently: missing or wrongly typed fields
 * become empty, and only a record that is not an object is an error.
 */
#include "platform/contacts/contact_store.h"

#include <algorithm>
#include <mutex>

#include "platform/application/device_profile.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/foundation/service_slot.h"

namespace platform::contacts {
namespace {

using foundation::Json;

foundation::ServiceSlot<ContactStore>& Slot() {
  // Allocated once and never freed, so the slot outlives any static destructor that still calls
  // Shared() or Install().
  static auto* const slot = new foundation::ServiceSlot<ContactStore>(
      [] { return std::shared_ptr<ContactStore>(std::make_shared<DeviceContactStore>()); });
  return *slot;
}

std::string TextEntry(const Json& object, const char* key) {
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_string()) return std::string();
  return entry->get<std::string>();
}

std::vector<std::string> TextListEntry(const Json& object, const char* key) {
  std::vector<std::string> texts;
  auto entry = object.find(key);
  if (entry == object.end() || !entry->is_array()) return texts;
  for (const Json& item : *entry) {
    // Non-string items are skipped, so {"+44 1", 7, "+44 2"} yields two numbers.
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

Contact WithKeys(const Contact& contact, const std::vector<std::string>& keys) {
  // A field is copied only when its key was requested, and the identifier always is. The search is
  // linear, so repeated keys are harmless.
  auto wanted = [&](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  Contact fetched;
  fetched.identifier = contact.identifier;
  if (wanted(kGivenNameKey)) fetched.given_name = contact.given_name;
  if (wanted(kFamilyNameKey)) fetched.family_name = contact.family_name;
  if (wanted(kPhoneNumbersKey)) fetched.phone_numbers = contact.phone_numbers;
  if (wanted(kEmailAddressesKey)) fetched.email_addresses = contact.email_addresses;
  return fetched;
}

}  // namespace

std::vector<std::string> ContactFormatter::FullNameKeys() {
  return {std::string(kGivenNameKey), std::string(kFamilyNameKey)};
}

std::optional<std::string> ContactFormatter::FullName(const Contact& contact) {
  if (contact.given_name.empty() && contact.family_name.empty()) return std::nullopt;
  if (contact.given_name.empty()) return contact.family_name;
  if (contact.family_name.empty()) return contact.given_name;
  return contact.given_name + " " + contact.family_name;
}

std::shared_ptr<ContactStore> ContactStore::Shared() { return Slot().Get(); }

std::shared_ptr<ContactStore> ContactStore::Install(std::shared_ptr<ContactStore> store) {
  return Slot().Install(std::move(store));
}

std::optional<Error> ContactStore::EnumerateContacts(const FetchRequest& request,
                                                     const EnumerationBlock& block) const {
  // Checked before anything is read, so an unauthorized caller gets no contacts and the block is
  // never called.
  if (CurrentAuthorizationStatus() != kAuthorized) {
    return Error{kErrorAuthorizationDenied, "access to contacts is not authorized"};
  }
  // The whole list is read before the first callback. A read error is held back until the contacts
  // read before it have been delivered.
  auto [contacts, error] = ReadContacts();
  for (const Contact& contact : contacts) {
    bool stop = false;
    // A null block still walks the list and still returns the read error.
    if (block) block(WithKeys(contact, request.keys_to_fetch), &stop);
    // Stopping early returns nullopt even when the read failed further on.
    if (stop) return std::nullopt;
  }
  return error;
}

AuthorizationStatus DeviceContactStore::CurrentAuthorizationStatus() const {
  return application::DevicePermissionStatus("contacts", kAuthorized);
}

void DeviceContactStore::RequestAccess(AccessCompletion completion) {
  if (completion.name().empty()) completion.set_name("ContactStore.RequestAccess");
  // The prompt runs synchronously on the calling thread. Only the completion is deferred, and it
  // never carries an error.
  bool granted =
      application::PromptForDevicePermission("contacts", kAuthorized).status == kAuthorized;
  dispatch::DispatchQueue::Global()->Async([completion = std::move(completion), granted]() mutable {
    if (completion) completion(granted, std::nullopt);
  });
}

std::pair<std::vector<Contact>, std::optional<Error>> DeviceContactStore::ReadContacts() const {
  std::vector<Contact> contacts;
  Json profile = application::ReadDeviceProfile();
  auto entries = profile.find("contacts");
  // A profile without a contacts array is an empty store, not an error.
  if (entries == profile.end() || !entries->is_array()) return {contacts, std::nullopt};
  for (size_t i = 0; i < entries->size(); ++i) {
    const Json& entry = (*entries)[i];
    if (!entry.is_object()) {
      // Records after an unreadable one are never parsed. The contacts parsed so far go back
      // together with the error.
      return {contacts, Error{kErrorRecordUnreadable,
                              "contact record " + std::to_string(i) + " is unreadable"}};
    }
    Contact contact;
    contact.identifier = TextEntry(entry, "identifier");
    // A record without a string identifier is named after its array position, so the first entry
    // becomes "contact-0".
    if (contact.identifier.empty()) contact.identifier = "contact-" + std::to_string(i);
    contact.given_name = TextEntry(entry, "given_name");
    contact.family_name = TextEntry(entry, "family_name");
    contact.phone_numbers = TextListEntry(entry, "phone_numbers");
    contact.email_addresses = TextListEntry(entry, "email_addresses");
    contacts.push_back(std::move(contact));
  }
  return {contacts, std::nullopt};
}

}  // namespace platform::contacts
