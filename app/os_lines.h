#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_delegate.h"
#include "platform/foundation/json.h"
#include "platform/ui/view.h"

// The operating system's side of the host: lines with an "os" member (docs/host-protocol.md)
// that report what a phone's system reports to the application, handed to the delegate on the
// main queue, and their outcomes as output lines.
//
//   {"os": "didBecomeActive" | "willResignActive" | "didEnterBackground" |
//          "willEnterForeground" | "terminate"}
//   {"os": "backgroundFetch", "id": ID}                       ->
//   {"type":"fetchResult","id","result"}
//   {"os": "remoteNotification", "id": ID, "payload": {...}}  ->
//   {"type":"fetchResult","id","result"}
//   {"os": "deviceToken", "token": HEX} | {"os": "registrationFailed", "error": TEXT}
//   {"os": "notificationSettings", "settings": {...}} | {"os": "localNotification", "notification":
//   {...}}
//   {"os": "willPresent", "id": ID, "userInfo": {...}}        ->
//   {"type":"presentationOptions","id","options"}
//   {"os": "notificationResponse", "id": ID, "userInfo": {...}} -> {"type":"responseHandled","id"}
//   {"os": "openURL", "id": ID, "url": TEXT, ["sourceApplication": TEXT], ["annotation": any]}
//                                                             ->
//                                                             {"type":"openURLResult","id","handled"}
//   {"os": "calendarChanged"}
//   {"os": "touch", "phase": "began", "tag": TAG, "x": X, "y": Y}   a finger comes down on the
//       script's view TAG at (X, Y) of its own coordinates; "moved", "ended" (with "x", "y") and
//       "cancelled" (without) follow that finger
//   {"os": "tap", "tag": TAG, "x": X, "y": Y}                        down and up at one point
//
// Each outcome line carries the line's "id" exactly as the line wrote it. A malformed line gets
// {"type":"error","id","message"} and nothing else happens.
class OsLines {
 public:
  using Json = platform::foundation::Json;
  // Writes one output line about the line being handled: its type, the line's "id", then its
  // members in order (platform::bridge::JsonLinesFrontEnd's reply to a host line).
  using LineWriter =
      std::function<void(std::string_view type, const std::vector<std::pair<std::string, Json>>&)>;

  // The script's view under a tag, or nullptr (on the main queue).
  using ViewLookup = std::function<std::shared_ptr<platform::ui::View>(int64_t tag)>;

  explicit OsLines(std::shared_ptr<AppDelegate> delegate, ViewLookup views = nullptr);

  // On the reading thread; `reply` writes the line's outcome (any thread); `answered` runs once
  // the outcome is written (or, for a line without one, once the report has reached the
  // delegate).
  void Handle(const Json& line, const LineWriter& reply, std::function<void()> answered);

  // The fetch handler of a background fetch or a remote notification: writes the result line.
  static platform::application::FetchHandler ResultWriter(LineWriter reply,
                                                          std::function<void()> answered);

  // The host stops: every background fetch and remote notification whose handler has not been
  // called gets its result line now, 2 (failed). Call it once nothing else can call them (the
  // dispatch work has ended).
  void SettleUnanswered();

 private:
  // A handler handed on: kept until SettleUnanswered (those called already are let go).
  platform::application::FetchHandler Keep(platform::application::FetchHandler handler);

  static void Refuse(const LineWriter& reply, const std::string& message,
                     const std::function<void()>& answered);
  // "touch" and "tap": true when the line was one of them (handled or refused).
  bool HandleTouch(const std::string& report, const Json& line, const LineWriter& reply,
                   const std::function<void()>& answered);

  std::shared_ptr<AppDelegate> delegate_;
  ViewLookup views_;
  std::mutex fetches_mutex_;
  std::vector<platform::application::FetchHandler> fetches_;  // guarded by fetches_mutex_
};
