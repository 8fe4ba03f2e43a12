// kelbo: host protection for web-hosting servers. The command table lives
// here; each command word hands over to its own component.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kVersion = KELBO_VERSION;

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "kelbo %.*s\n"
               "Upotreba: kelbo [-c konfiguracija] <komanda> [argumenti]\n"
               "\n"
               "Komande:\n"
               "  version    ispiše verziju\n",
               static_cast<int>(kVersion.size()), kVersion.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stdout);
    return 2;
  }
  std::string_view word = argv[1];
  if (word == "version" || word == "--version") {
    std::printf("kelbo %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    PrintUsage(stdout);
    return 0;
  }
  std::fprintf(stderr, "nepoznata komanda %.*s\n", static_cast<int>(word.size()), word.data());
  PrintUsage(stderr);
  return 2;
}
