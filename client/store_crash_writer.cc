// The crash test's writer: writes the stores in a loop until it is killed.
//
//   store_crash_writer HOME FIRST REPORT_FD
//
// Step n (from 1) stores the crypto counter FIRST + n, one of four key pairs made at start (the
// n-th modulo 4) and the group value CRASH_COUNTER = FIRST + n, committed. After each of these
// writes it reports how many writes are done, as 4 bytes on REPORT_FD.

#include "client/store_crash_writer.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/config_data_v3.h"
#include "client/keychain_access_helper.h"
#include "client/user_defaults_access_helper.h"
#include "platform/foundation/paths.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  platform::foundation::SetHomeDirectory(argv[1]);
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int report = std::atoi(argv[3]);

  KeychainAccessHelper& keychain = KeychainAccessHelper::sharedInstance();
  keychain.setUpWithAppPrefix(store_crash::kAppPrefix, store_crash::kBundleIdentifier);
  UserDefaultsAccessHelper& defaults = UserDefaultsAccessHelper::sharedInstance();
  defaults.setUpWithGroupID(store_crash::kGroup);
  for (int i = 0; i < store_crash::kGroupFillers; ++i) {
    defaults.storeSharedValue(std::string(100, static_cast<char>('a' + i % 26)),
                              "FILLER_" + std::to_string(i), false);
  }

  std::array<KeychainAccessHelper::KeyRef, 4> public_keys, private_keys;
  for (size_t i = 0; i < public_keys.size(); ++i) {
    if (keychain.generateKeyPair(&public_keys[i], &private_keys[i])) return 70;
  }
  uint32_t done = 0;
  auto reported = [&](bool written) {
    ++done;
    return written && ::write(report, &done, sizeof done) == static_cast<ssize_t>(sizeof done);
  };
  for (uint32_t n = 1;; ++n) {
    const uint32_t value = first + n;
    const size_t pair = n % public_keys.size();
    if (!reported(ConfigDataV3::setCryptoCounter(value, store_crash::kVin, store_crash::kEmail)) ||
        !reported(keychain.storeKeyPairSynchronous(store_crash::kKeyPair, public_keys[pair],
                                                   private_keys[pair], 1, 0)) ||
        !reported(defaults.storeSharedValue(std::to_string(value), store_crash::kGroupKey, true))) {
      return 74;
    }
  }
}
