// Test helper: runs the real kelbo binary and collects what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::testbin {

struct Outcome {
  int status;
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string ShellQuote(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fresh file name of its own: tests run in parallel processes.
inline std::string UniqueFile(const std::string& stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) close(fd);
  return path;
}

// Runs the binary with the arguments, standard input from `input` (a file).
inline Outcome Kelbo(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  std::string cmd = KELBO_BINARY;
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  const std::string out = UniqueFile("kelbo-out"), err = UniqueFile("kelbo-err");
  int rc = std::system((cmd + " >" + out + " 2>" + err + " <" + ShellQuote(input)).c_str());
  Outcome o{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return o;
}

}  // namespace kelbo::testbin
