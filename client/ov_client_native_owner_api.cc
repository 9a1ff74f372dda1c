// The owner-service requests of OVClientNative: request building, answer judgement, vehicle data,
// calendar sync, vehicle commands and cancel.

#include <algorithm>
#include <memory>
#include <utility>

#include "client/background_operations_helper.h"
#include "client/calendar_helper.h"
#include "client/exponential_backoff.h"
#include "client/ov_client_native.h"
#include "client/owner_api_answer.h"
#include "client/web_services_helper.h"
#include "platform/application/application.h"
#include "platform/application/background_refresh.h"
#include "platform/calendar/event_store.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/log.h"
#include "platform/http/session.h"

namespace {

using platform::foundation::Json;
using Text = OVClientNative::Text;
using BackoffError = ExponentialBackoffFunction::Error;
using BackoffResult = ExponentialBackoffFunction::Result;
using Reply = platform::dispatch::Completion<void(OwnerAPIAnswer)>;

// Replaced everywhere in an endpoint's URI by the vehicle ID in decimal, so
// "/vehicles/{vehicle_id}/data" with ID 42 becomes "/vehicles/42/data".
constexpr std::string_view kVehicleIDPlaceholder = "{vehicle_id}";
// Why an endpoint has no URL (the code of EndpointURL's error).
constexpr int kEndpointWithoutBaseURL = 1;
constexpr int kEndpointNotConfigured = 2;
// The section that, when it is the only one asked for, selects the VEHICLE_SUMMARY endpoint
// instead of VEHICLE_DATA.
constexpr char kVehicleSummary[] = "vehicle_summary";

// Initial and maximum delays between runs, in milliseconds.
constexpr ExponentialBackoffStrategy kVehicleDataBackoff{1000, 2000};
// Calendar sync starts with a shorter wait. The tests expect waits of 500, 1000, 2000, 2000 ms
// between five calendar runs and 1000, 2000, 2000 ms for vehicle data, so each wait doubles until
// the maximum holds it.
constexpr ExponentialBackoffStrategy kCalendarSyncBackoff{500, 2000};
// Repeats after transport failures that one vehicle-data call allows in all.
constexpr int kMaxTransportRepeats = 2;

// The endpoint's entry of the table when it is an object.
const Json* EndpointEntry(const Json& table, const std::string& endpoint) {
  // A table that is not an object, a missing endpoint, or an entry of another type all give null,
  // and EndpointURL reports each of them as not configured.
  if (!table.is_object()) return nullptr;
  auto entry = table.find(endpoint);
  return entry != table.end() && entry->is_object() ? &*entry : nullptr;
}

// Gives nullopt both when the key is absent and when it holds a non-string such as a number or a
// boolean.
Text EntryText(const Json& entry, const char* key) {
  auto value = entry.find(key);
  if (value == entry.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  // Each search resumes after the text just inserted, so a replacement that itself contains `from`
  // is not replaced again and the loop still ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `url` without its query and fragment.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Changes only the bytes a to z, without a locale; every other byte passes through unchanged. The
// calendar body uses it on the stored application UUID, so "6f1c-ab" is sent as "6F1C-AB".
std::string AsciiUpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

// The truth value of a command answer's "result": true, or a number other than zero.
bool IsTrue(const Json& value) {
  // For example true, 1 and 0.5 count as true, while false, 0, the string "true", null and objects
  // count as false.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

// Each call gets a fresh runner, so no retry state is shared between calls. `allowable_retries`
// counts repeats after the first run: the tests expect two retries to give three runs and zero
// retries to give one.
std::shared_ptr<ExponentialBackoffFunction> MakeRunner(int64_t allowable_retries,
                                                       const ExponentialBackoffStrategy& bounds) {
  auto runner = ExponentialBackoffFunction::Create();
  runner->setAllowableRetries(allowable_retries);
  runner->setStrategy(std::make_shared<ExponentialBackoffStrategy>(bounds));
  return runner;
}

}  // namespace

const std::vector<std::string>& OVClientNative::DefaultVehicleDataSections() {
  // Allocated once and never destroyed, so the returned reference stays valid for the whole
  // program, including static destruction.
  static const std::vector<std::string>* const sections = new std::vector<std::string>{
      kVehicleSummary, "charge_state",  "climate_state",  "drive_state",
      "gui_settings",  "vehicle_state", "vehicle_config",
  };
  return *sections;
}

WebServicesHelper& OVClientNative::webServicesHelper() const {
  // Loaded atomically. A helper set on this client (the tests set their own) takes precedence;
  // without one, requests go through the shared helper.
  WebServicesHelper* helper = web_services_helper_.load();
  return helper ? *helper : WebServicesHelper::sharedInstance();
}

platform::foundation::Result<std::string> OVClientNative::EndpointURL(const std::string& endpoint,
                                                                      uint64_t vehicle_id) const {
  // This check runs before the table is consulted, so a missing base URL takes precedence over an
  // unknown endpoint. The tests show that an empty base URL also counts as missing.
  if (!hasOwnerAPIBaseURL()) {
    return platform::foundation::Error{kEndpointWithoutBaseURL, "no base URL is configured"};
  }
  const Json* entry = EndpointEntry(owner_api_commands_, endpoint);
  Text uri = entry ? EntryText(*entry, "URI") : std::nullopt;
  if (!uri) {
    return platform::foundation::Error{kEndpointNotConfigured, "the endpoint is not configured"};
  }
  return *owner_api_base_url_ + ReplaceAll(*uri, kVehicleIDPlaceholder, std::to_string(vehicle_id));
}

std::string OVClientNative::OwnerAPIUserAgent() {
  // The git hash is cached on first use. The result joins the short version and the build version
  // with a dash, then the hash, the literal "ios" and the system version with slashes. An absent
  // version or hash leaves its part empty but keeps the separators.
  if (!gitHash()) setGitHash(appGitHash());
  return "OrvaneApp/" + bundle_->ShortVersion().value_or(std::string()) + "-" +
         bundle_->Version().value_or(std::string()) + "/" + gitHash().value_or(std::string()) +
         "/ios/" + platform::application::Application::Shared()->SystemVersion();
}

void OVClientNative::sendOwnerAPIRequest(const Json& dataObject, uint64_t vehicleID,
                                         const std::string& endpoint,
                                         OwnerAPISuccessHandler completionHandler,
                                         OwnerAPIFailureHandler failureHandler) {
  // Adapts the single-answer Reply to the two public handlers. Exactly one outcome is chosen, and
  // a handler that is unset simply drops that outcome.
  SendOwnerAPIRequest(dataObject, vehicleID, endpoint,
                      Reply("OVClientNative.sendOwnerAPIRequest " + endpoint,
                            [completion = std::move(completionHandler),
                             failure = std::move(failureHandler)](OwnerAPIAnswer answer) {
                              if (answer.error) {
                                if (failure) failure(*answer.error);
                              } else if (completion) {
                                completion(answer.result);
                              }
                            }));
}

void OVClientNative::SendOwnerAPIRequest(const Json& data_object, uint64_t vehicle_id,
                                         const std::string& endpoint, Reply done) {
  // Resolved once, so the unsent path and the real send use the same helper and its callback
  // queue.
  WebServicesHelper& sender = webServicesHelper();
  // Takes `done` by reference and moves it into the posted task, so every path that calls this
  // must return right after. The failure always arrives later on the callback queue and never
  // inside the caller's call. The log line names the endpoint and the reason, but never the token
  // or the body.
  const auto fail_unsent = [&](const std::string& why) {
    platform::foundation::SystemLogf("[OVClientNative] Owner-service request to %s not sent: %s",
                                     endpoint.c_str(), why.c_str());
    sender.callbackQueue()->Async([done = std::move(done)]() mutable {
      done(OwnerAPIAnswer{std::string(OwnerAPIErrorCode::kRequestFailedError), Json()});
    });
  };

  platform::foundation::Result<std::string> url = EndpointURL(endpoint, vehicle_id);
  if (!url) return fail_unsent(url.error().message);
  // EndpointURL succeeded only because this entry exists and is an object, so the entry can be
  // dereferenced without a further check.
  const Json& entry = *EndpointEntry(owner_api_commands_, endpoint);
  // The HTTP method comes from "TYPE". An entry without it is never sent, even though it has a
  // URI.
  Text method = EntryText(entry, "TYPE");
  if (!method) return fail_unsent("the endpoint has no method");

  WebServicesHelper::Headers headers;
  // Only a boolean true under AUTH asks for the token; the string "true" or the number 1 does not.
  // With no token, or an empty one, the request still goes out without an Authorization header,
  // and the server's answer decides the outcome.
  auto auth = entry.find("AUTH");
  if (auth != entry.end() && auth->is_boolean() && auth->get<bool>()) {
    Text token = ownerAPIAuthToken();
    if (token && !token->empty()) {
      // Checked only when a token is actually attached, so endpoints that send none may use any
      // URL. The failure text states the rule and never includes the token.
      if (!platform::http::MayCarryCredentials(*url)) {
        return fail_unsent("the access token goes only over https or to a loopback host");
      }
      headers["Authorization"] = "Bearer " + *token;
    }
  }
  headers["X-Orvane-User-Agent"] = OwnerAPIUserAgent();

  // Read before `done` is moved into the handler's lambda. The order in which arguments are
  // evaluated is unspecified, so the move could otherwise happen before the name is taken.
  std::string name = done.name();
  sender.sendRequest(
      *method, *url, headers, data_object, /*should_compress=*/true,
      WebServicesHelper::ResultHandler(
          std::move(name), [done = std::move(done)](const platform::http::Result& result) mutable {
            // A transport failure (timeout, cancel, a connection closed unanswered) never reaches
            // the answer judgement. The tests show its code becoming TIMEOUT or
            // REQUEST_FAILED_ERROR.
            if (!result.ok()) {
              done(OwnerAPIAnswer{
                  std::string(OwnerAPIErrorCode::ForTransportError(result.error().code)), Json()});
              return;
            }
            // Every HTTP status goes to the judgement, which turns the status and the body into
            // either an error code or a result.
            done(JudgeOwnerAPIAnswer(result->status_code, result->body));
          }));
}

void OVClientNative::retrieveVehicleData(const std::optional<std::vector<std::string>>& sections,
                                         uint64_t vehicleID, int64_t allowableRetries,
                                         VehicleDataHandler completionHandler,
                                         OwnerAPIFailureHandler failureHandler) {
  // Only a list holding just "vehicle_summary" uses VEHICLE_SUMMARY, with an empty data object.
  // Two or more sections, or any list without the summary (the empty list included), use
  // VEHICLE_DATA with one empty-string key per section, and duplicate sections collapse into one
  // key. For example, {"vehicle_summary","drive_state"} goes to VEHICLE_DATA with both keys.
  const std::vector<std::string>& wanted = sections ? *sections : DefaultVehicleDataSections();
  std::string endpoint = "VEHICLE_SUMMARY";
  Json data_object = Json::object();
  if (wanted.size() >= 2 ||
      std::find(wanted.begin(), wanted.end(), kVehicleSummary) == wanted.end()) {
    endpoint = "VEHICLE_DATA";
    for (const std::string& section : wanted) data_object[section] = "";
  }

  auto runner = MakeRunner(allowableRetries, kVehicleDataBackoff);
  // Every run resends the same endpoint and data object. Only a JSON object result becomes a
  // snapshot; anything else fails the run with BAD_RESPONSE, so the retry rule may repeat it.
  runner->setRunFunction(
      [this, endpoint, data_object, vehicleID](ExponentialBackoffFunction::PassCallback pass) {
        SendOwnerAPIRequest(
            data_object, vehicleID, endpoint,
            Reply("OVClientNative.retrieveVehicleData",
                  [pass = std::move(pass), vehicleID](OwnerAPIAnswer answer) mutable {
                    if (answer.error) {
                      pass(*answer.error, BackoffResult());
                    } else if (!answer.result.is_object()) {
                      pass(std::string(OwnerAPIErrorCode::kBadResponse), BackoffResult());
                    } else {
                      pass(std::nullopt, SharedVehicleData::initWithFullVehicleDataResponse(
                                             answer.result, vehicleID));
                    }
                  }));
      });
  auto transport_repeats = std::make_shared<int>(0);  // passes report one at a time
  // Final codes stop at once. Transport codes share one budget of kMaxTransportRepeats across the
  // whole call, so transport, 500, transport, transport runs four times and ends on the third
  // transport failure. Any other failure without a result is repeated for as long as the runner's
  // allowable retries last.
  runner->setRetryIfFunction([transport_repeats](ExponentialBackoffFunction& /*runner*/,
                                                 const BackoffError& error,
                                                 const BackoffResult& result) {
    if (error && OwnerAPIErrorCode::IsFinal(*error)) return false;
    if (error && OwnerAPIErrorCode::IsTransport(*error)) {
      if (*transport_repeats >= kMaxTransportRepeats) return false;
      ++*transport_repeats;
      return true;
    }
    return !result.has_value();
  });
  // An error takes precedence over a result. A success hands over the snapshot that the run
  // function stored as the result.
  runner->setCompletionHandler(
      [completion = std::move(completionHandler), failure = std::move(failureHandler)](
          ExponentialBackoffFunction& /*runner*/, const BackoffError& error,
          const BackoffResult& result) {
        if (error) {
          if (failure) failure(*error);
        } else if (completion && result.has_value()) {
          completion(std::any_cast<const SharedVehicleData&>(result));
        }
      });
  runner->start();
}

void OVClientNative::retrieveCalendarSyncData(const Text& reason,
                                              CalendarSyncDataHandler completionHandler) {
  // The body is built on the global queue, and the completion runs there rather than on the
  // caller's thread.
  platform::dispatch::DispatchQueue::Global()->Async([this, reason,
                                                      completion = std::move(completionHandler)] {
    // Read once, so the access flag and the choice between the short and the full form always
    // agree.
    const bool sync_enabled = calendarSyncEnabled();
    const auto application = platform::application::Application::Shared();
    // Each flag is 1 when its feature is off and 0 when it is on.
    Json calendar_data = {
        {"access_disabled", sync_enabled ? 0 : 1},
        {"phone_name", application->DeviceName()},
        {"notification_disabled", application->IsRegisteredForRemoteNotifications() ? 0 : 1},
        {"background_disabled", BackgroundOperationsHelper::backgroundRefreshPermissionStatus() ==
                                        platform::application::kBackgroundRefreshAvailable
                                    ? 0
                                    : 1},
    };
    if (reason) calendar_data["reason"] = *reason;
    if (Text uuid = appUUID()) calendar_data["uuid"] = AsciiUpperCase(*uuid);

    Json body = Json::object();
    CalendarHelper& calendars = CalendarHelper::sharedInstance();
    // The full form needs both stored sync consent and calendar authorization. Sync enabled with
    // access denied still gives the short form, with access_disabled set to 0.
    if (sync_enabled && calendars.calendarPermissionStatus() == platform::calendar::kAuthorized) {
      Json entries = calendars.calendarData();
      if (entries.is_object()) {
        // The helper's entries are merged into calendar_data. An entry whose key matches a flag or
        // the reason replaces it.
        for (auto& [key, value] : entries.items()) calendar_data[key] = std::move(value);
      }
      // Device type and push token sit at the top level of the body, beside calendar_data, and
      // only in the full form.
      if (remote_notification_device_type_) body["device_type"] = *remote_notification_device_type_;
      if (Text token = remoteNotificationToken()) body["device_token"] = *token;
    }
    body["calendar_data"] = std::move(calendar_data);
    if (completion) completion(std::move(body));
  });
}

void OVClientNative::sendCalendarSyncRequest(const Text& reason, uint64_t vehicleID,
                                             int64_t allowableRetries,
                                             CalendarSyncHandler completionHandler,
                                             OwnerAPIFailureHandler failureHandler) {
  // The body is built once and moved into the run function, so every retry resends exactly the
  // same body, even if settings change in between.
  retrieveCalendarSyncData(reason, [this, vehicleID, allowableRetries,
                                    completion = std::move(completionHandler),
                                    failure = std::move(failureHandler)](Json body) {
    auto runner = MakeRunner(allowableRetries, kCalendarSyncBackoff);
    runner->setRunFunction(
        [this, vehicleID, body = std::move(body)](ExponentialBackoffFunction::PassCallback pass) {
          SendOwnerAPIRequest(body, vehicleID, "CALENDAR_SYNC",
                              Reply("OVClientNative.sendCalendarSyncRequest",
                                    [pass = std::move(pass)](OwnerAPIAnswer answer) mutable {
                                      if (answer.error) {
                                        pass(*answer.error, BackoffResult());
                                      } else {
                                        pass(std::nullopt, std::move(answer.result));
                                      }
                                    }));
        });
    // Unlike vehicle data, calendar sync has no separate transport budget. Any non-final failure
    // is repeated until the allowable retries run out.
    runner->setRetryIfFunction([](ExponentialBackoffFunction& /*runner*/, const BackoffError& error,
                                  const BackoffResult& result) {
      if (error && OwnerAPIErrorCode::IsFinal(*error)) return false;
      return !result.has_value();
    });
    runner->setCompletionHandler([completion, failure](ExponentialBackoffFunction& self,
                                                       const BackoffError& error,
                                                       const BackoffResult& result) {
      if (error) {
        if (failure) failure(*error);
      } else if (completion && result.has_value()) {
        // Reports how many repeats came before the success: success on the first run gives 0, and
        // success after three failed runs gives 3.
        completion(self.currentRunNumber() - 1);
      }
    });
    runner->start();
  });
}

void OVClientNative::sendCommandToEndpoint(const std::string& endpoint, uint64_t vehicleID,
                                           const Json& dataObject,
                                           CommandSuccessHandler completionHandler,
                                           CommandFailureHandler failureHandler) {
  // A command succeeds only with an object answer whose "result" IsTrue accepts. Otherwise the
  // failure handler gets the answer's "reason" string, or nullopt when there is none. A request
  // error passes its error code as the reason, so the reason's type alone does not tell a code
  // from a vehicle reason.
  SendOwnerAPIRequest(dataObject, vehicleID, endpoint,
                      Reply("OVClientNative.sendCommandToEndpoint " + endpoint,
                            [completion = std::move(completionHandler),
                             failure = std::move(failureHandler)](OwnerAPIAnswer reply) {
                              if (reply.error) {
                                if (failure) failure(*reply.error);
                                return;
                              }
                              const Json& answer = reply.result;
                              const bool ok = answer.is_object() && answer.contains("result") &&
                                              IsTrue(answer["result"]);
                              if (ok) {
                                if (completion) completion();
                                return;
                              }
                              // Without a failure handler there is nothing to report, so the
                              // answer's reason is not looked up.
                              if (!failure) return;
                              Text reason;
                              if (answer.is_object()) {
                                auto found = answer.find("reason");
                                if (found != answer.end() && found->is_string())
                                  reason = found->get<std::string>();
                              }
                              failure(reason);
                            }));
}

void OVClientNative::sendHonkHornCommand(uint64_t vehicleID,
                                         CommandSuccessHandler completionHandler,
                                         CommandFailureHandler failureHandler) {
  // Each command sends a null data object. The tests see it arrive at the server as "{}".
  sendCommandToEndpoint("HONK_HORN", vehicleID, Json(), std::move(completionHandler),
                        std::move(failureHandler));
}

void OVClientNative::sendFlashLightsCommand(uint64_t vehicleID,
                                            CommandSuccessHandler completionHandler,
                                            CommandFailureHandler failureHandler) {
  sendCommandToEndpoint("FLASH_LIGHTS", vehicleID, Json(), std::move(completionHandler),
                        std::move(failureHandler));
}

void OVClientNative::sendUnlockCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                                       CommandFailureHandler failureHandler) {
  sendCommandToEndpoint("UNLOCK", vehicleID, Json(), std::move(completionHandler),
                        std::move(failureHandler));
}

void OVClientNative::sendLockCommand(uint64_t vehicleID, CommandSuccessHandler completionHandler,
                                     CommandFailureHandler failureHandler) {
  sendCommandToEndpoint("LOCK", vehicleID, Json(), std::move(completionHandler),
                        std::move(failureHandler));
}

void OVClientNative::sendClimateOnCommand(uint64_t vehicleID,
                                          CommandSuccessHandler completionHandler,
                                          CommandFailureHandler failureHandler) {
  sendCommandToEndpoint("CLIMATE_ON", vehicleID, Json(), std::move(completionHandler),
                        std::move(failureHandler));
}

void OVClientNative::sendClimateOffCommand(uint64_t vehicleID,
                                           CommandSuccessHandler completionHandler,
                                           CommandFailureHandler failureHandler) {
  sendCommandToEndpoint("CLIMATE_OFF", vehicleID, Json(), std::move(completionHandler),
                        std::move(failureHandler));
}

void OVClientNative::cancelOwnerAPIRequestWithVehicleID(uint64_t vehicleID,
                                                        const std::string& endpoint) {
  // Rebuilds the URL the request was sent to, so an unknown endpoint or a missing base URL cancels
  // nothing.
  platform::foundation::Result<std::string> url = EndpointURL(endpoint, vehicleID);
  if (!url) return;
  // The comparison ignores the query, because VEHICLE_DATA carries its sections there; any section
  // list therefore matches. Only the first unfinished task that matches is cancelled. The tests
  // show the cancelled call reporting REQUEST_FAILED_ERROR.
  for (const auto& task : webServicesHelper().pendingRequestTasks()) {
    if (task->state() != platform::http::DataTask::State::kCompleted &&
        WithoutQuery(task->request().url) == *url) {
      task->Cancel();
      return;
    }
  }
}
