#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/contact_store.h"

// Contacts permission and the contact list. Platform status values are returned unchanged.
struct ContactsHelper {
  using PermissionCallback =
      std::function<void(bool granted, std::optional<platform::contacts::Error> error)>;
  using ContactListHandler = std::function<void(std::vector<platform::contacts::Contact> contacts,
                                                std::optional<platform::contacts::Error> error)>;

  // 0 not determined, 1 restricted, 2 denied, 3 authorized.
  static platform::contacts::AuthorizationStatus contactsPermissionStatus();
  // Asks the contact store for access; the platform calls `callback` once, on its queue.
  static void requestContactsPermission(PermissionCallback callback);
  // On a new serial queue "contacts_queue": enumerates every contact with `keys` fetched, in the
  // store's order, then calls `completionHandler` once, there, with the contacts collected and the
  // error that ended the enumeration (the contacts before a failure are kept).
  static void retrieveContactList(std::vector<std::string> keys,
                                  ContactListHandler completionHandler);
};
