/*
 * Bridges the script's promise calls to the analytics SDK. An open stores the promise pair and
 * asks the shared container opener to open, passing the module itself as the notifier. The SDK
 * answers through containerAvailable, which posts onto the module's method queue, where
 * ContainerArrived settles the stored pair and keeps the container. The read and push calls go
 * through OpenContainer, which rejects with the not-opened code when no container is kept, so each
 * of these calls is settled exactly once.
 */
#include "analytics/jsb_google_tag_manager_bridge.h"

#include <utility>

#include "platform/foundation/log.h"

namespace {

using platform::analytics_sdk::Container;
using platform::analytics_sdk::ContainerOpener;
using platform::analytics_sdk::TagManager;

constexpr const char* kContainerAlreadyOpenMessage = "The container is already open.";
constexpr const char* kOngoingOpenOperationMessage =
    "Container open-operation already in progress.";
constexpr const char* kContainerNotOpenedMessage =
    "The container has not been opened. You must call openContainerWithId(..)";
constexpr const char* kPushEventFailedMessage =
    "Validation error, data must have a key \"event\" with valid event name";

}  // namespace

void JSBGoogleTagManagerBridge::ExportMethods(platform::bridge::MethodTable& methods) {
  using M = JSBGoogleTagManagerBridge;
  methods.Export("openContainerWithId:resolver:rejecter:", this, &M::openContainerWithId);
  methods.Export("stringForKey:resolver:rejecter:", this, &M::stringForKey);
  methods.Export("booleanForKey:resolver:rejecter:", this, &M::booleanForKey);
  methods.Export("doubleForKey:resolver:rejecter:", this, &M::doubleForKey);
  methods.Export("pushDataLayerEvent:resolver:rejecter:", this, &M::pushDataLayerEvent);
}

void JSBGoogleTagManagerBridge::openContainerWithId(std::string containerId, Resolver resolve,
                                                    Rejecter reject) {
  if (container_) {
    reject(kContainerAlreadyOpen, kContainerAlreadyOpenMessage);
    return;
  }
  // An open is in progress while the promise pair is kept. ContainerArrived clears it, so a failed
  // open does not block a later retry.
  if (openContainerResolver_) {
    reject(kOngoingOpenOperation, kOngoingOpenOperationMessage);
    return;
  }
  // Fetched on the first open only. container_ can only be set after this, so pushDataLayerEvent
  // may use tagManager_ once OpenContainer returns a container.
  if (!tagManager_) tagManager_ = TagManager::Instance();
  // Kept before the opener is called, so an open request that arrives while the SDK works finds
  // this slot filled and is rejected as in progress.
  openContainerResolver_ = PendingOpen{std::move(resolve), std::move(reject)};
  ContainerOpener::Shared()->OpenContainer(containerId, tagManager_, kOpenType, std::nullopt,
                                           shared_from_this());
}

void JSBGoogleTagManagerBridge::containerAvailable(std::shared_ptr<const Container> container) {
  std::shared_ptr<platform::dispatch::DispatchQueue> queue = method_queue();
  if (!queue) {
    platform::foundation::SystemLog("[GoogleTagManagerBridge] container answer without a queue");
    return;
  }
  // The captured shared pointer keeps the module alive until the task runs, and every state change
  // then happens on the module's queue.
  queue->Async([self = shared_from_this(), container = std::move(container)]() mutable {
    self->ContainerArrived(std::move(container));
  });
}

void JSBGoogleTagManagerBridge::ContainerArrived(std::shared_ptr<const Container> container) {
  // Taking the pair out first ends the open in every outcome, so a later open passes the
  // in-progress check. The pair can be empty, and a container that arrives is still kept.
  std::optional<PendingOpen> pending = std::exchange(openContainerResolver_, std::nullopt);
  if (!container) {
    // Nothing opened: the open is over, and the script may try again.
    if (pending) pending->reject(kContainerNotOpened, kContainerNotOpenedMessage);
    return;
  }
  container_ = std::move(container);
  if (pending) pending->resolve(true);
}

// Rejects and returns null together, so callers resolve only on a non-null result.
std::shared_ptr<const Container> JSBGoogleTagManagerBridge::OpenContainer(
    const Rejecter& reject) const {
  if (!container_) reject(kContainerNotOpened, kContainerNotOpenedMessage);
  return container_;
}

void JSBGoogleTagManagerBridge::stringForKey(std::string key, Resolver resolve, Rejecter reject) {
  if (auto container = OpenContainer(reject)) resolve(container->StringForKey(key));
}

void JSBGoogleTagManagerBridge::booleanForKey(std::string key, Resolver resolve, Rejecter reject) {
  if (auto container = OpenContainer(reject)) resolve(container->BooleanForKey(key));
}

void JSBGoogleTagManagerBridge::doubleForKey(std::string key, Resolver resolve, Rejecter reject) {
  if (auto container = OpenContainer(reject)) resolve(container->DoubleForKey(key));
}

void JSBGoogleTagManagerBridge::pushDataLayerEvent(platform::bridge::Dictionary dictionary,
                                                   Resolver resolve, Rejecter reject) {
  if (!OpenContainer(reject)) return;
  // Only the key's presence is checked: {"screen": "Home"} is rejected, while any value under
  // "event" passes.
  if (dictionary.find("event") == dictionary.end()) {
    reject(kPushEventFailed, kPushEventFailedMessage);
    return;
  }
  tagManager_->PushToDataLayer(platform::bridge::Json(std::move(dictionary)));
  tagManager_->Dispatch();
  resolve(true);
}
