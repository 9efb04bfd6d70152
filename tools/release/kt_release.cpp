// kt-release: the vendor's release tool (tools/release/release_command.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/release/release_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return RunReleaseTool(args, std::cout, std::cerr);
}
