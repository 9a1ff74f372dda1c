#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/completion.h"
#include "platform/foundation/authorization_status.h"

namespace platform::contacts {

// The application's permission to read the owner's contacts.
using AuthorizationStatus = foundation::AuthorizationStatus;
inline constexpr AuthorizationStatus kNotDetermined = 0;
inline constexpr AuthorizationStatus kRestricted = 1;
inline constexpr AuthorizationStatus kDenied = 2;
inline constexpr AuthorizationStatus kAuthorized = 3;

inline constexpr int kErrorAuthorizationDenied = 100;
inline constexpr int kErrorRecordUnreadable = 200;

struct Error {
  int code = 0;
  std::string message;  // says what failed; carries no contact data
};

// The keys a fetch asks for; a fetched contact has only these fields filled (and its identifier).
inline constexpr std::string_view kGivenNameKey = "givenName";
inline constexpr std::string_view kFamilyNameKey = "familyName";
inline constexpr std::string_view kPhoneNumbersKey = "phoneNumbers";
inline constexpr std::string_view kEmailAddressesKey = "emailAddresses";

struct Contact {
  std::string identifier;
  std::string given_name;
  std::string family_name;
  std::vector<std::string> phone_numbers;
  std::vector<std::string> email_addresses;
};

// Formats names as the platform shows them.
struct ContactFormatter {
  // The keys that FullName reads.
  static std::vector<std::string> FullNameKeys();
  // "Given Family", either part alone when the other is empty; nullopt when both are empty.
  static std::optional<std::string> FullName(const Contact& contact);
};

struct FetchRequest {
  std::vector<std::string> keys_to_fetch;
};

// The owner's contacts. The stores differ only in where the contacts come from; the rules
// (authorization, the fetched keys, enumeration) are here. One store is installed for the
// process (the device's unless a test installed a fake). Thread-safe.
class ContactStore {
 public:
  // Called exactly once, on the global queue.
  using AccessCompletion = dispatch::Completion<void(bool granted, std::optional<Error> error)>;
  // Called for each contact; setting *stop ends the enumeration after it.
  using EnumerationBlock = std::function<void(const Contact& contact, bool* stop)>;

  virtual ~ContactStore() = default;

  static std::shared_ptr<ContactStore> Shared();
  // Installs `store` (nullptr: the device's). Returns the one installed before.
  static std::shared_ptr<ContactStore> Install(std::shared_ptr<ContactStore> store);

  virtual AuthorizationStatus CurrentAuthorizationStatus() const = 0;
  // Asks the owner for access when the status is not determined. `completion` runs exactly once,
  // on the global queue, with whether access is granted.
  virtual void RequestAccess(AccessCompletion completion) = 0;

  // Calls `block` for each contact in the store's order, with the requested keys filled, on the
  // calling thread. Returns the error that ended the enumeration early (the contacts before it
  // were delivered), or nullopt. Without authorization: kErrorAuthorizationDenied and no contact.
  std::optional<Error> EnumerateContacts(const FetchRequest& request,
                                         const EnumerationBlock& block) const;

 protected:
  // Every contact that can be read, in order, and the error that stopped the reading, if any.
  virtual std::pair<std::vector<Contact>, std::optional<Error>> ReadContacts() const = 0;
};

// The Linux device: the device profile (platform/application/device_profile.h) holds the
// permission under "permissions"/"contacts" (0..3), the owner's answer to a request under
// "permission_answers"/"contacts", and the contacts under "contacts" (see README.md). An entry
// that is not an object is an unreadable record: the enumeration stops there with
// kErrorRecordUnreadable.
class DeviceContactStore : public ContactStore {
 public:
  AuthorizationStatus CurrentAuthorizationStatus() const override;
  void RequestAccess(AccessCompletion completion) override;

 protected:
  std::pair<std::vector<Contact>, std::optional<Error>> ReadContacts() const override;
};

}  // namespace platform::contacts
