/*
 * Forwards three script calls to the crash kit: the session user name, one log line as a
 * breadcrumb, and an error record whose missing parts fall back to the class defaults.
 */
#include "modules/ov_crashlytics.h"

#include "platform/crashkit/crashkit.h"

void OVCrashlytics::ExportMethods(platform::bridge::MethodTable& methods) {
  methods.Export("setSessionUsername:", this, &OVCrashlytics::setSessionUsername);
  methods.Export("logToCrashlytics:", this, &OVCrashlytics::logToCrashlytics);
  methods.Export("logError:errorCode:userInfo:", this, &OVCrashlytics::logError);
}

void OVCrashlytics::setSessionUsername(const std::string& sessionUsername) {
  platform::crashkit::SetUserName(sessionUsername);
}

void OVCrashlytics::logToCrashlytics(const std::string& logLine) {
  // The fixed method name and line number label every breadcrumb in the same way, whichever script
  // line sent it.
  platform::crashkit::Log("-[OVCrashlytics logToCrashlytics:]", 23, logLine);
}

void OVCrashlytics::logError(const std::optional<std::string>& errorDomain,
                             const std::optional<int64_t>& errorCode, const Json& userInfo) {
  // A null domain or code takes kUnknownDomain or kUnknownCode, and a userInfo that is not an
  // object is replaced by a null Json.
  platform::crashkit::RecordError(errorDomain.value_or(kUnknownDomain),
                                  errorCode.value_or(kUnknownCode),
                                  userInfo.is_object() ? userInfo : Json());
}
