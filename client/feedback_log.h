#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/json.h"

// The context of one feedback report: which report, where it came from, when, and on which
// application build, installation, device and operating system. A plain record: every field
// starts empty and holds what it is given.
class FeedbackLog {
 public:
  using Text = std::optional<std::string>;
  using Date = std::optional<std::chrono::system_clock::time_point>;

  const Text& reportID() const { return report_id_; }
  void setReportID(Text value) { report_id_ = std::move(value); }
  const Text& origin() const { return origin_; }
  void setOrigin(Text value) { origin_ = std::move(value); }
  const Date& timestamp() const { return timestamp_; }
  void setTimestamp(Date value) { timestamp_ = value; }
  const Text& appVersion() const { return app_version_; }
  void setAppVersion(Text value) { app_version_ = std::move(value); }
  const Text& buildNumber() const { return build_number_; }
  void setBuildNumber(Text value) { build_number_ = std::move(value); }
  // Any value; JSON null when empty.
  const platform::foundation::Json& appUUID() const { return app_uuid_; }
  void setAppUUID(platform::foundation::Json value) { app_uuid_ = std::move(value); }
  const Text& deviceType() const { return device_type_; }
  void setDeviceType(Text value) { device_type_ = std::move(value); }
  const Text& osName() const { return os_name_; }
  void setOsName(Text value) { os_name_ = std::move(value); }
  const Text& osVersion() const { return os_version_; }
  void setOsVersion(Text value) { os_version_ = std::move(value); }

 private:
  Text report_id_;
  Text origin_;
  Date timestamp_;
  Text app_version_;
  Text build_number_;
  platform::foundation::Json app_uuid_;
  Text device_type_;
  Text os_name_;
  Text os_version_;
};
