/*
 * Wraps the shared ContactStore for permission and contact-list requests. The status and the
 * access request are forwarded as they are. The list is built on a new background queue and handed
 * to the caller there, together with any error from the enumeration.
 */
#include "client/contacts_helper.h"

#include <memory>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

using platform::contacts::Contact;
using platform::contacts::ContactStore;

platform::contacts::AuthorizationStatus ContactsHelper::contactsPermissionStatus() {
  return ContactStore::Shared()->CurrentAuthorizationStatus();
}

void ContactsHelper::requestContactsPermission(PermissionCallback callback) {
  ContactStore::Shared()->RequestAccess(std::move(callback));
}

void ContactsHelper::retrieveContactList(std::vector<std::string> keys,
                                         ContactListHandler completionHandler) {
  // The queue lives while it has the block to run.
  platform::dispatch::DispatchQueue::Create("contacts_queue")
      ->Async([keys = std::move(keys), completionHandler = std::move(completionHandler)] {
        std::vector<Contact> contacts;
        std::optional<platform::contacts::Error> error = ContactStore::Shared()->EnumerateContacts(
            {keys}, [&](const Contact& contact, bool* /*stop*/) { contacts.push_back(contact); });
        // An empty handler is skipped; the enumeration still runs.
        if (completionHandler) completionHandler(std::move(contacts), std::move(error));
      });
}
