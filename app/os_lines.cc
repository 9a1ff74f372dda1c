/*
 * Turns each host line with an "os" member into work on the main dispatch queue and writes the
 * outcome lines through the caller's LineWriter. The work can be a life-cycle change, a delegate
 * callback, a notification-center delivery, a sensor or motion report, or a touch. Handle checks
 * the line's members on the reading thread and refuses a malformed line at once with an error
 * line; a valid line is queued with `answered` chained after its work, so the caller learns when
 * that line is done. Background fetches and remote notifications get a handler from ResultWriter,
 * which Keep records under fetches_mutex_ so SettleUnanswered can fail any that were never called.
 * HandleTouch is the last step of Handle's chain of report names.
 */
#include "app/os_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/application/application.h"
#include "platform/application/motion.h"
#include "platform/application/proximity.h"
#include "platform/calendar/event_store.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/notification_center.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/result.h"
#include "platform/mapkit/gesture.h"
#include "platform/notifications/user_notification_center.h"

namespace {

using platform::application::Application;
using platform::dispatch::DispatchQueue;
using platform::foundation::Json;

// A line that says what it reports in a form the host cannot take.
constexpr int kMalformedOsLine = 1;

// The member `key` of `line` when it is an object; absent: an empty object. Otherwise the error
// that the line's outcome carries.
platform::foundation::Result<Json> ObjectMember(const Json& line, const char* key) {
  auto member = line.find(key);
  // A missing key is not an error: the caller gets an empty object, so {"os":"remoteNotification"}
  // reaches the delegate with a payload of {}.
  if (member == line.end()) return Json::object();
  // Any present value that is not an object, null included, is refused; for example "payload": [1]
  // gives code kMalformedOsLine with a message naming the key.
  if (!member->is_object()) {
    return platform::foundation::Error{
        kMalformedOsLine, std::string("malformed os line: \"") + key + "\" must be an object"};
  }
  return *member;
}

}  // namespace

OsLines::OsLines(std::shared_ptr<AppDelegate> delegate, ViewLookup views)
    : delegate_(std::move(delegate)), views_(std::move(views)) {}

platform::application::FetchHandler OsLines::ResultWriter(LineWriter reply,
                                                          std::function<void()> answered) {
  // Whichever thread calls the handler with a fetch result writes exactly one fetchResult line
  // through its own copy of `reply`, then runs `answered`.
  return platform::application::FetchCompletionHandler::Create(
      [reply = std::move(reply),
       answered = std::move(answered)](platform::application::BackgroundFetchResult result) {
        reply("fetchResult", {{"result", result}});
        // `answered` may be empty here, so it is tested before the call.
        if (answered) answered();
      });
}

platform::application::FetchHandler OsLines::Keep(platform::application::FetchHandler handler) {
  std::lock_guard<std::mutex> lock(fetches_mutex_);
  // Handlers that have already been called are pruned before the new one is added, so fetches_
  // holds only outstanding handlers plus the newest one.
  fetches_.erase(std::remove_if(fetches_.begin(), fetches_.end(),
                                [](const auto& kept) { return kept->called(); }),
                 fetches_.end());
  fetches_.push_back(handler);
  return handler;
}

void OsLines::SettleUnanswered() {
  std::vector<platform::application::FetchHandler> fetches;
  {
    std::lock_guard<std::mutex> lock(fetches_mutex_);
    // The vector is swapped out under the lock and the handlers are called after it is released,
    // so a handler writing its reply never runs with fetches_mutex_ held. A Keep racing with this
    // lands in the now empty fetches_.
    fetches.swap(fetches_);
  }
  for (const auto& handler : fetches) {
    // Only uncalled handlers are invoked, each with the failed result, so each still writes its
    // single fetchResult line.
    if (!handler->called()) (*handler)(platform::application::kBackgroundFetchResultFailed);
  }
}

void OsLines::Refuse(const LineWriter& reply, const std::string& message,
                     const std::function<void()>& answered) {
  // A refused line has nothing queued, so it counts as answered at once, on the calling thread.
  reply("error", {{"message", message}});
  answered();
}

void OsLines::Handle(const Json& line, const LineWriter& reply, std::function<void()> answered) {
  const Json id = line.value("id", Json());
  // An absent id reads as null. Null, numbers and text pass; objects, arrays and booleans are
  // refused before "os" is looked at.
  if (!id.is_null() && !id.is_number() && !id.is_string()) {
    return Refuse(reply, "malformed os line: \"id\" must be a number or text", answered);
  }
  const Json& os = line["os"];
  if (!os.is_string()) return Refuse(reply, "malformed os line: \"os\" must be text", answered);
  const std::string& report = os.get_ref<const std::string&>();
  // The queued work captures this copy, so the delegate stays alive for every pending call.
  std::shared_ptr<AppDelegate> delegate = delegate_;
  std::shared_ptr<DispatchQueue> main = DispatchQueue::Main();
  // Runs `report` on the main queue, then counts the line as answered.
  auto on_main = [&](std::function<void()> work) {
    // on_main captures by reference and is only called before Handle returns; the queued block
    // holds its own copies of `work` and `answered`.
    main->Async([work = std::move(work), answered] {
      work();
      answered();
    });
  };

  using LifeCycle = void (Application::*)();
  // A matching name calls that member on the shared Application from the main queue; no reply line
  // is written, only `answered` runs.
  const std::pair<const char*, LifeCycle> life_cycle[] = {
      {"didBecomeActive", &Application::BecomeActive},
      {"willResignActive", &Application::ResignActive},
      {"didEnterBackground", &Application::EnterBackground},
      {"willEnterForeground", &Application::EnterForeground},
      {"terminate", &Application::Terminate},
  };
  for (const auto& [name, change] : life_cycle) {
    if (report == name) {
      return on_main([change = change] { (Application::Shared().get()->*change)(); });
    }
  }

  if (report == "backgroundFetch") {
    // The handler is kept before the delegate sees it, so SettleUnanswered can still fail it. For
    // this line `answered` runs only from the handler, after its fetchResult line.
    platform::application::FetchHandler handler = Keep(ResultWriter(reply, answered));
    main->Async([delegate, handler] { delegate->performFetchWithCompletionHandler(handler); });
    return;
  }
  if (report == "remoteNotification") {
    platform::foundation::Result<Json> payload = ObjectMember(line, "payload");
    // A malformed payload is refused before anything is kept, so no handler is left outstanding
    // for it.
    if (!payload) return Refuse(reply, payload.error().message, answered);
    platform::application::FetchHandler handler = Keep(ResultWriter(reply, answered));
    main->Async([delegate, handler, payload = std::move(*payload)] {
      delegate->didReceiveRemoteNotification(payload, handler);
    });
    return;
  }
  if (report == "deviceToken") {
    auto token = line.find("token");
    std::optional<std::vector<uint8_t>> bytes;
    if (token != line.end() && token->is_string()) {
      bytes = platform::foundation::HexDecode(token->get_ref<const std::string&>());
    }
    // These are all refused: a missing token, a token that is not text, text that HexDecode
    // rejects, and a token that decodes to no bytes.
    if (!bytes || bytes->empty()) {
      return Refuse(reply, "malformed os line: \"token\" must be hexadecimal text", answered);
    }
    return on_main([delegate, bytes = std::move(*bytes)] {
      delegate->didRegisterForRemoteNotificationsWithDeviceToken(bytes);
    });
  }
  if (report == "registrationFailed") {
    // "error" defaults to the text "registration failed". Text passes as it is; any other value
    // passes as its dump, so {"code":3} reaches the delegate as the string {"code":3}.
    const Json error = line.value("error", Json("registration failed"));
    return on_main([delegate, error = error.is_string() ? error.get<std::string>() : error.dump()] {
      delegate->didFailToRegisterForRemoteNotificationsWithError(error);
    });
  }
  if (report == "notificationSettings" || report == "localNotification") {
    // One flag picks both the member that is read and the delegate method the value goes to.
    const bool settings = report == "notificationSettings";
    const char* key = settings ? "settings" : "notification";
    platform::foundation::Result<Json> value = ObjectMember(line, key);
    if (!value) return Refuse(reply, value.error().message, answered);
    return on_main([delegate, settings, value = std::move(*value)] {
      if (settings) {
        delegate->didRegisterUserNotificationSettings(value);
      } else {
        delegate->didReceiveLocalNotification(value);
      }
    });
  }
  if (report == "willPresent" || report == "notificationResponse") {
    platform::foundation::Result<Json> user_info = ObjectMember(line, "userInfo");
    if (!user_info) return Refuse(reply, user_info.error().message, answered);
    // The identifier is the line's id: text as it is, anything else as its dump. So id 7 becomes
    // "7" and an absent id becomes "null".
    platform::notifications::Notification notification{
        id.is_string() ? id.get<std::string>() : id.dump(), std::move(*user_info)};
    // Both branches write their outcome and run `answered` only from the notification center's
    // callback, so the line is not answered until that callback has run.
    if (report == "willPresent") {
      main->Async([notification, reply, answered] {
        platform::notifications::UserNotificationCenter::Current()->PresentNotification(
            notification, [reply, answered](int64_t options) {
              reply("presentationOptions", {{"options", options}});
              answered();
            });
      });
    } else {
      main->Async([notification, reply, answered] {
        platform::notifications::UserNotificationCenter::Current()->DeliverResponse(
            {notification}, [reply, answered] {
              reply("responseHandled", {});
              answered();
            });
      });
    }
    return;
  }
  if (report == "openURL") {
    auto url = line.find("url");
    auto source = line.find("sourceApplication");
    if (url == line.end() || !url->is_string()) {
      return Refuse(reply, "malformed os line: \"url\" must be text", answered);
    }
    // "sourceApplication" is optional: when absent or null, source_application keeps its default
    // value.
    if (source != line.end() && !source->is_string() && !source->is_null()) {
      return Refuse(reply, "malformed os line: \"sourceApplication\" must be text", answered);
    }
    AppDelegate::Text source_application;
    if (source != line.end() && source->is_string())
      source_application = source->get<std::string>();
    main->Async([delegate, reply, answered, url = url->get<std::string>(), source_application,
                 annotation = line.value("annotation", Json())] {
      const bool handled = delegate->openURL(url, source_application, annotation);
      reply("openURLResult", {{"handled", handled}});
      answered();
    });
    return;
  }
  if (report == "calendarChanged") {
    // No reply line: the event store's change notification is posted on the default center, then
    // `answered` runs.
    return on_main([] {
      platform::dispatch::NotificationCenter::Default().Post(
          std::string(platform::calendar::EventStore::kChangedNotification));
    });
  }
  if (report == "proximity") {
    auto near = line.find("near");
    if (near == line.end() || !near->is_boolean()) {
      return Refuse(reply, "malformed os line: \"near\" must be true or false", answered);
    }
    // The boolean is read here on the reading thread and captured by value for the main queue.
    return on_main([near = near->get<bool>()] {
      platform::application::ProximitySensor::Shared()->ReportProximityState(near);
    });
  }
  // The motion reports hand on to the main queue once more (the window's motion handling, the
  // motion managers' updates): such a line counts as answered once that has run too, so that
  // awaited motion lines keep their order.
  auto on_main_and_after = [&](std::function<void()> work) {
    main->Async([main, work = std::move(work), answered] {
      work();
      // `answered` is queued behind whatever `work` queued while it ran, so it comes after that
      // follow-up work.
      main->Async(answered);
    });
  };
  if (report == "motionBegan" || report == "motionEnded") {
    const Json subtype = line.value("subtype", Json(platform::application::kMotionSubtypeShake));
    // "subtype" defaults to the shake subtype. It must be an integer from 0 to the int maximum, so
    // the later cast cannot overflow: -1 and 2147483648 are both refused.
    if (!subtype.is_number_integer() || subtype.get<int64_t>() < 0 ||
        subtype.get<int64_t>() > std::numeric_limits<int>::max()) {
      return Refuse(reply, "malformed os line: \"subtype\" must be a whole number", answered);
    }
    const auto phase = report == "motionBegan" ? platform::application::MotionPhase::kBegan
                                               : platform::application::MotionPhase::kEnded;
    return on_main_and_after([phase, subtype = static_cast<int>(subtype.get<int64_t>())] {
      platform::application::DeliverMotionEvent(phase, subtype);
    });
  }
  if (report == "deviceMotion") {
    platform::application::DeviceMotion motion;
    double* const axes[] = {&motion.user_acceleration.x, &motion.user_acceleration.y,
                            &motion.user_acceleration.z};
    const char* const names[] = {"x", "y", "z"};
    // x, y and z are each required and must be numbers; the first bad one is named in the error
    // and no motion is reported.
    for (size_t i = 0; i < 3; ++i) {
      auto axis = line.find(names[i]);
      if (axis == line.end() || !axis->is_number()) {
        return Refuse(reply,
                      std::string("malformed os line: \"") + names[i] + "\" must be a number",
                      answered);
      }
      *axes[i] = axis->get<double>();
    }
    return on_main_and_after([motion] { platform::application::ReportDeviceMotion(motion); });
  }
  // Touch and tap are tried last; any other name is refused with the name quoted in the message.
  if (HandleTouch(report, line, reply, answered)) return;
  Refuse(reply, "unknown os report \"" + report + "\"", answered);
}

bool OsLines::HandleTouch(const std::string& report, const Json& line, const LineWriter& reply,
                          const std::function<void()>& answered) {
  // Returns false only for other report names, which leaves Handle to refuse them as unknown.
  if (report != "touch" && report != "tap") return false;
  // For "tap" the phase is always tap, whatever "phase" says. For "touch", a missing or non-text
  // phase becomes "" and is refused below.
  const std::string phase = report == "tap" ? "tap"
                            : line.value("phase", Json()).is_string()
                                ? line["phase"].get<std::string>()
                                : "";
  if (phase != "tap" && phase != "began" && phase != "moved" && phase != "ended" &&
      phase != "cancelled") {
    Refuse(reply, "malformed os line: \"phase\" must be began, moved, ended or cancelled",
           answered);
    return true;
  }
  platform::graphics::Point location;
  // "cancelled" needs no coordinates, so location keeps its default value.
  if (phase != "cancelled") {
    double* const axes[] = {&location.x, &location.y};
    const char* const names[] = {"x", "y"};
    for (size_t i = 0; i < 2; ++i) {
      auto axis = line.find(names[i]);
      // A coordinate must be a finite number: NaN and infinity are refused, just like a missing
      // value.
      if (axis == line.end() || !axis->is_number() || !std::isfinite(axis->get<double>())) {
        Refuse(reply, std::string("malformed os line: \"") + names[i] + "\" must be a number",
               answered);
        return true;
      }
      *axes[i] = axis->get<double>();
    }
  }
  int64_t tag = 0;
  // A tag is needed only where a finger comes down; the later phases carry no view.
  if (phase == "tap" || phase == "began") {
    auto given = line.find("tag");
    if (given == line.end() || !given->is_number_integer()) {
      Refuse(reply, "malformed os line: \"tag\" must be a whole number", answered);
      return true;
    }
    tag = given->get<int64_t>();
  }
  // On the main queue, where views live; a tag that names no view is refused there.
  ViewLookup views = views_;
  // views_ is copied into a local, so the queued work captures copies rather than this object.
  std::shared_ptr<DispatchQueue> main = DispatchQueue::Main();
  main->Async([=] {
    using platform::mapkit::DeliverTouch;
    using platform::mapkit::TouchPhase;
    if (phase == "moved") {
      // The later phases pass no view, only the phase and the location.
      DeliverTouch(nullptr, TouchPhase::kMoved, location);
    } else if (phase == "ended") {
      DeliverTouch(nullptr, TouchPhase::kEnded, location);
    } else if (phase == "cancelled") {
      DeliverTouch(nullptr, TouchPhase::kCancelled, location);
    } else {
      // With no lookup installed, or a tag that names no view, the error line is written on the
      // main queue and `answered` runs at once, with no touch delivered.
      std::shared_ptr<platform::ui::View> root = views ? views(tag) : nullptr;
      if (!root) {
        reply("error", {{"message", "os line: no view has tag " + std::to_string(tag)}});
        answered();
        return;
      }
      DeliverTouch(root, TouchPhase::kBegan, location);
      // A tap is down and up at one point.
      if (phase == "tap") DeliverTouch(root, TouchPhase::kEnded, location);
    }
    // What the touch set off on the main queue runs before the line counts as answered.
    main->Async(answered);
  });
  return true;
}
