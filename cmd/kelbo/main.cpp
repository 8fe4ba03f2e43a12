// kelbo: host protection for web-hosting servers.
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelbo::cli::Main(args);
}
