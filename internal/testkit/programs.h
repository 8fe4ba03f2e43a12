// Where the end-to-end tests find the programs they run and the source tree
// they read: beside the running test binary, at run time. The build writes
// the source tree's path into "kelbo-source-dir" next to the test binary; no
// path is compiled in, so that a clone in another folder builds the same
// objects and hits the compiler cache.
//
// The command line's test target defines KELBO_BINARY, KELBO_NEXT_BINARY and
// KELBO_SOURCE_DIR as calls of these. Any thread; each value is read once.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kelbo::testkit {

// The folder of the running executable, without the final '/'.
inline const std::string& SelfDir() {
  static const std::string dir = [] {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) std::abort();  // no /proc: nothing here could run
    path.resize(static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
  }();
  return dir;
}

// The program under test, built beside the test binary.
inline const char* ProgramPath() {
  static const std::string path = SelfDir() + "/kelbo";
  return path.c_str();
}

// The same program with a higher version, for the update tests.
inline const char* NextProgramPath() {
  static const std::string path = SelfDir() + "/kelbo_next";
  return path.c_str();
}

// The source tree, as the build wrote it beside the test binary.
inline const char* SourceDir() {
  static const std::string dir = [] {
    std::ifstream in(SelfDir() + "/kelbo-source-dir");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return dir.c_str();
}

}  // namespace kelbo::testkit
