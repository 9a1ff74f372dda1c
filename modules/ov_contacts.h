#pragma once

#include <vector>

#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"
#include "platform/contacts/contact_store.h"

// The contacts script module "OVContacts": the owner's contacts that have a name and a phone
// number or e-mail address. Contact details never reach a log.
class OVContacts final : public platform::bridge::Module {
 public:
  using Json = platform::bridge::Json;
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // {"result": "CONTACTS_NO_ERROR", "value": [contact record, ...]}; "CONTACTS_PERMISSION_ERROR"
  // without authorization (nothing is asked and the store is not read); "CONTACTS_UNKNOWN_ERROR"
  // when the enumeration failed, even part way. Resolves on "contacts_queue".
  void retrieveContactList(Resolver resolve, Rejecter reject);

  // The records of the contacts that have a full name and a phone number or e-mail address, in
  // order: {"display_name", "first_name" ("" without one), "phone_numbers", "email_addresses"}.
  static Json formattedContactList(const std::vector<platform::contacts::Contact>& contacts);
};
