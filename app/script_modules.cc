#include "app/script_modules.h"

#include "ble/ble_helper.h"
#include "ble/ble_logic.h"
#include "ble/dadod.h"
#include "modules/ov_client.h"
#include "modules/ov_device_storage_access.h"
#include "platform/notifications/push_notification_module.h"

void RegisterScriptModules(platform::bridge::ModuleRegistry& registry,
                           const ScriptModuleContext& context) {
  // The phone key.
  registry.Add("DADOD", [transport = context.phone_key_transport,
                         logic = context.phone_key_logic] { return DADOD::Create(transport, logic); });
  // The script framework's push notifications.
  registry.Add<platform::notifications::PushNotificationModule>("PushNotificationModule");
  // The client package's modules.
  registry.Add<OVDeviceStorageAccess>("OVDeviceStorageAccess");
  registry.Add<OVClient>("OVClient");
  // The device modules, the analytics modules and the map's view manager are registered here as
  // they are built.
}
