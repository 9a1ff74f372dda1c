#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/analytics_sdk/tag_manager.h"
#include "platform/bridge/module.h"
#include "platform/bridge/promise.h"
#include "platform/bridge/values.h"

// The tag-manager script module "GoogleTagManagerBridge": opens one container, reads text,
// boolean and number values from it and pushes events onto the SDK manager's data layer. It is
// the only module that rejects (codes below).
//
// States: no container, opening (an open's promise is kept), open (for the module's life).
// `container_`, the kept promise and `tagManager_` are touched only on the module's queue: the
// SDK's answer (containerAvailable, on a thread of the SDK's) hops there first.
class JSBGoogleTagManagerBridge final
    : public platform::bridge::Module,
      public platform::analytics_sdk::ContainerOpenerNotifier,
      public std::enable_shared_from_this<JSBGoogleTagManagerBridge> {
 public:
  using Resolver = platform::bridge::Resolver;
  using Rejecter = platform::bridge::Rejecter;

  static constexpr const char* kContainerAlreadyOpen = "E_CONTAINER_ALREADY_OPEN";
  static constexpr const char* kOngoingOpenOperation = "E_ONGOING_OPEN_OPERATION";
  static constexpr const char* kContainerNotOpened = "E_CONTAINER_NOT_OPENED";
  static constexpr const char* kPushEventFailed = "E_PUSH_EVENT_FAILED";
  // The open type the module asks the SDK for.
  static constexpr int kOpenType = 1;

  // ---- Module ----
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // ---- Exported (promises) ----
  // Rejects kContainerAlreadyOpen once a container is open and kOngoingOpenOperation while an
  // open is under way; otherwise starts the open and resolves true when the container arrives.
  // An open that ends without a container rejects kContainerNotOpened, and a later call may try
  // again.
  void openContainerWithId(std::string containerId, Resolver resolve, Rejecter reject);
  // The open container's value for the key; kContainerNotOpened before.
  void stringForKey(std::string key, Resolver resolve, Rejecter reject);
  void booleanForKey(std::string key, Resolver resolve, Rejecter reject);
  void doubleForKey(std::string key, Resolver resolve, Rejecter reject);
  // Pushes the dictionary onto the data layer and asks the manager to dispatch, then resolves
  // true; kContainerNotOpened before the container is open, kPushEventFailed without the key
  // "event".
  void pushDataLayerEvent(platform::bridge::Dictionary dictionary, Resolver resolve,
                          Rejecter reject);

  // ---- ContainerOpenerNotifier (any thread) ----
  void containerAvailable(
      std::shared_ptr<const platform::analytics_sdk::Container> container) override;

 private:
  struct PendingOpen {
    Resolver resolve;
    Rejecter reject;
  };

  // On the module's queue: the open container, or rejects kContainerNotOpened.
  std::shared_ptr<const platform::analytics_sdk::Container> OpenContainer(
      const Rejecter& reject) const;
  void ContainerArrived(std::shared_ptr<const platform::analytics_sdk::Container> container);

  std::shared_ptr<platform::analytics_sdk::TagManager> tagManager_;
  std::shared_ptr<const platform::analytics_sdk::Container> container_;
  std::optional<PendingOpen> openContainerResolver_;
};
