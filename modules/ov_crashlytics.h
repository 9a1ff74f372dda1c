#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bridge/module.h"

// Script module "OVCrashlytics": the script's user name, log lines and errors to the crash kit.
class OVCrashlytics : public platform::bridge::Module {
 public:
  using Json = platform::bridge::Json;

  static constexpr const char* kUnknownDomain = "JS: Unknown";
  static constexpr int64_t kUnknownCode = 100;

  void ExportMethods(platform::bridge::MethodTable& methods) override;

  void setSessionUsername(const std::string& sessionUsername);
  // One breadcrumb "%s line %d $ %@" naming this operation and line 23.
  void logToCrashlytics(const std::string& logLine);
  // Records an error: a null domain is "JS: Unknown", a missing code 100; a userInfo that is
  // not a dictionary is left out.
  void logError(const std::optional<std::string>& errorDomain,
                const std::optional<int64_t>& errorCode, const Json& userInfo);
};
