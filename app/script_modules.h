#pragma once

#include <memory>

#include "platform/bridge/module.h"

class BLEHelper;
class BLELogic;

// What the script modules are made of: the services start-up has set up.
struct ScriptModuleContext {
  std::shared_ptr<BLEHelper> phone_key_transport;
  std::shared_ptr<BLELogic> phone_key_logic;
};

// Registers every script module of the application with the bridge that start-up's root view
// starts. New modules are added here, in app/script_modules.cc.
void RegisterScriptModules(platform::bridge::ModuleRegistry& registry,
                           const ScriptModuleContext& context);
