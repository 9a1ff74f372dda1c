// The floor under the host's start-up: a trivial C++ program that prints one line.
// startup_bench runs it interleaved with the host.

#include <iostream>

int main() {
  std::cout << R"({"type":"rootView"})" << std::endl;
  return 0;
}
