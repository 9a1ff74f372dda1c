/*
 * Fills the bridge's module registry with every script module of the application, each under a
 * name given as text. Most entries use the registry's typed Add with only a name. The DADOD entry
 * instead gives a factory that captures both phone-key services from the context, so every DADOD
 * it makes shares the same transport and logic objects. This function creates no module itself; it
 * only records the names and how each module is made.
 */
#include "app/script_modules.h"

#include "analytics/jsb_google_analytics_bridge.h"
#include "analytics/jsb_google_tag_manager_bridge.h"
#include "ble/ble_helper.h"
#include "ble/ble_logic.h"
#include "ble/dadod.h"
#include "modules/ov_biometric_authentication.h"
#include "modules/ov_calendar_sync.h"
#include "modules/ov_client.h"
#include "modules/ov_color_blending_image_view_manager.h"
#include "modules/ov_contacts.h"
#include "modules/ov_crashlytics.h"
#include "modules/ov_device_storage_access.h"
#include "modules/ov_native_location_utils.h"
#include "modules/ov_proximity_sensor_notifier.h"
#include "modules/ov_shake_handler.h"
#include "modules/ov_view_snapshotter.h"
#include "navmaps/nav_map_manager.h"
#include "navmaps/nav_map_marker_manager.h"
#include "navmaps/nav_map_overlay_managers.h"
#include "platform/notifications/push_notification_module.h"

void RegisterScriptModules(platform::bridge::ModuleRegistry& registry,
                           const ScriptModuleContext& context) {
  // The phone key.
  registry.Add("DADOD", [transport = context.phone_key_transport, logic = context.phone_key_logic] {
    // The shared pointers were copied into the lambda at registration, so the context may be
    // destroyed once RegisterScriptModules returns.
    return DADOD::Create(transport, logic);
  });
  // The script framework's push notifications.
  registry.Add<platform::notifications::PushNotificationModule>("PushNotificationModule");
  // The client package's modules.
  registry.Add<OVDeviceStorageAccess>("OVDeviceStorageAccess");
  registry.Add<OVClient>("OVClient");
  // The device modules.
  registry.Add<OVContacts>("OVContacts");
  registry.Add<OVCalendarSync>("OVCalendarSync");
  registry.Add<OVProximitySensorNotifier>("OVProximitySensorNotifier");
  registry.Add<OVNativeLocationUtils>("OVNativeLocationUtils");
  registry.Add<OVBiometricAuthentication>("OVBiometricAuthentication");
  // The analytics modules.
  registry.Add<JSBGoogleAnalyticsBridge>("JSBGoogleAnalyticsBridge");
  registry.Add<JSBGoogleTagManagerBridge>("JSBGoogleTagManagerBridge");
  // The views, and the shake, snapshot and crash-report modules.
  registry.Add<OVColorBlendingImageViewManager>("OVColorBlendingImageViewManager");
  registry.Add<OVShakeHandler>("OVShakeHandler");
  registry.Add<OVViewSnapshotter>("OVViewSnapshotter");
  registry.Add<OVCrashlytics>("OVCrashlytics");
  // The map and the components placed inside it.
  registry.Add<NAVMapManager>("NAVMapManager");
  registry.Add<NAVMapMarkerManager>("NAVMapMarkerManager");
  registry.Add<NAVMapPolygonManager>("NAVMapPolygonManager");
  registry.Add<NAVMapPolylineManager>("NAVMapPolylineManager");
  registry.Add<NAVMapCircleManager>("NAVMapCircleManager");
  registry.Add<NAVMapCalloutManager>("NAVMapCalloutManager");
}
