/*
 * Answers the script's request for the owner's contact list. It first checks contacts
 * authorization, then asks the contacts helper for the formatter's full-name fields plus given
 * name, e-mail addresses and phone numbers. Each fetched contact becomes a record, and contacts
 * without a full name or without any phone number or e-mail address are dropped.
 */
#include "modules/ov_contacts.h"

#include <optional>
#include <string>
#include <utility>

#include "client/contacts_helper.h"

using platform::contacts::Contact;
using platform::contacts::ContactFormatter;

void OVContacts::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("retrieveContactList:rejecter:", this, &OVContacts::retrieveContactList);
}

// Every outcome resolves the promise with a "result" code, errors included, so the script always
// gets an object and never a rejection.
void OVContacts::retrieveContactList(Resolver resolve, Rejecter /*reject*/) {
  // Any status other than authorized returns here, before the helper is asked for contacts.
  if (ContactsHelper::contactsPermissionStatus() != platform::contacts::kAuthorized) {
    resolve(Json{{"result", "CONTACTS_PERMISSION_ERROR"}});
    return;
  }
  // These keys are the fields that formattedContactList reads: the formatter's full-name fields,
  // the given name, e-mail addresses and phone numbers.
  std::vector<std::string> keys = ContactFormatter::FullNameKeys();
  keys.emplace_back(platform::contacts::kGivenNameKey);
  keys.emplace_back(platform::contacts::kEmailAddressesKey);
  keys.emplace_back(platform::contacts::kPhoneNumbersKey);
  ContactsHelper::retrieveContactList(
      std::move(keys),
      [resolve](std::vector<Contact> contacts, std::optional<platform::contacts::Error> error) {
        // An error discards any contacts delivered with it, so a partly read store never yields a
        // partial list.
        if (error) {
          resolve(Json{{"result", "CONTACTS_UNKNOWN_ERROR"}});
          return;
        }
        resolve(Json{{"result", "CONTACTS_NO_ERROR"}, {"value", formattedContactList(contacts)}});
      });
}

// Keeps the store's order and skips a contact when the formatter gives no full name, or when both
// its phone and e-mail lists are empty.
OVContacts::Json OVContacts::formattedContactList(const std::vector<Contact>& contacts) {
  Json list = Json::array();
  for (const Contact& contact : contacts) {
    std::optional<std::string> display_name = ContactFormatter::FullName(contact);
    if (!display_name) continue;
    if (contact.phone_numbers.empty() && contact.email_addresses.empty()) continue;
    list.push_back({{"display_name", *display_name},
                    {"first_name", contact.given_name},
                    {"phone_numbers", contact.phone_numbers},
                    {"email_addresses", contact.email_addresses}});
  }
  return list;
}
