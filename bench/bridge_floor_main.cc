// The floor under the host's script bridge: reads the same JSON lines with the same JSON library
// and writes an answer line for each, with nothing in between (no modules, queues or threads).
// bridge_bench runs it beside the host.

#include <iostream>
#include <string>

#include "platform/foundation/json.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<platform::foundation::Json> call = platform::foundation::ParseJson(line);
    if (!call || !call->is_object()) continue;
    const platform::foundation::Json value = {{"result", true}};
    std::cout << R"({"type":"resolve","id":)" << platform::foundation::ToJsonText((*call)["id"])
              << R"(,"value":)" << platform::foundation::ToJsonText(value) << "}\n"
              << std::flush;
  }
  return 0;
}
