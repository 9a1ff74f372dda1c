#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "platform/bridge/bridge.h"

namespace platform::bridge {

// The script's side of the bridge as JSON lines (docs/host-protocol.md): reads one call per line
// from `in` and writes one answer or event per line to `out`, each line whole, in the order they
// happen, from whichever thread they happen on.
//
//   in:  {"id": 7, "module": "DADOD", "method": "commandUnlock", "args": []}
//   out: {"type":"ready","modules":{...},"components":{...}}
//        {"type":"resolve","id":7,"value":{"success":true}}
//        {"type":"reject","id":7,"code":"E_...","message":"..."}
//        {"type":"callback","id":7,"args":[...]}
//        {"type":"event","name":"status","body":{...}}
//        {"type":"view_event","tag":3,"name":"onPress","body":{...}}
//        {"type":"error","id":7,"message":"..."}
class JsonLinesFrontEnd {
 public:
  // `in` and `out` must outlive Run.
  JsonLinesFrontEnd(std::shared_ptr<Bridge> bridge, std::istream& in, std::ostream& out);
  ~JsonLinesFrontEnd();
  JsonLinesFrontEnd(const JsonLinesFrontEnd&) = delete;
  JsonLinesFrontEnd& operator=(const JsonLinesFrontEnd&) = delete;

  // Writes the ready line and from then on the bridge's events; serves calls until the end of
  // input; waits for the queued calls (Bridge::WaitForQueuedCalls) and returns. After it returns
  // nothing more is written: answers and events that come later are dropped. Call it once, from
  // a thread other than the main run loop's (or in a test, under manual time).
  void Run();

 private:
  class Writer;
  class Listener;

  void HandleLine(const std::string& line);
  Replies RepliesFor(const Json& id) const;

  std::shared_ptr<Bridge> bridge_;
  std::istream& in_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace platform::bridge
