/*
 * Pins the wait for control words and the fallback rules for the socket path, both as tables. The
 * path cases write real files into a temporary directory and read them through SocketFromConfig.
 */
#include "control/deadline.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::control {
namespace {

using namespace std::chrono_literals;

TEST(Timeout, PerWord) {
  struct Row {
    const char* word;
    std::chrono::milliseconds want;
  };
  // The bare prefixes "waf_" and "update_" expect the long waits, yet "waf_status", "waf_rules"
  // and "waf_events" expect 30 s. "WAF_apply" and "reload2" expect the default: case counts, and
  // "reload" does not match as a prefix.
  const Row rows[] = {
      {"reload", 1200s},      {"module_set", 1200s},    {"setup_apply", 1200s}, {"waf_apply", 1200s},
      {"waf_exclude", 1200s}, {"waf_", 1200s},          {"waf_status", 30s},    {"waf_rules", 30s},
      {"waf_events", 30s},    {"update_check", 180s},   {"update_install", 180s}, {"update_", 180s},
      {"status", 30s},        {"block", 30s},           {"", 30s},              {"WAF_apply", 30s},
      {"reload2", 30s},
  };
  for (const Row& r : rows) EXPECT_EQ(Timeout(r.word), r.want) << r.word;
}

TEST(SocketFromConfig, LenientWithFallback) {
  const testkit::TempDir tmp("kelbo-cli");
  const std::string dir = tmp.path() + "/";
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(dir + name) << text;
    return dir + name;
  };
  struct Row {
    std::string name, path, want;
  };
  // In d.conf the socket itself is good, but the wrong type of "mode" fails the whole decoding, so
  // the fallback wins.
  const std::vector<Row> rows = {
      {"missing file", dir + "nema.conf", "/run/kelbo/http.sock"},
      {"member set, unknown keys ignored",
       write("a.conf", "# k\n{\"http_socket\": \"/tmp/h.sock\", \"nesto_novo\": 1}\n"), "/tmp/h.sock"},
      {"empty member", write("b.conf", "{\"http_socket\": \"\"}"), "/run/kelbo/http.sock"},
      {"broken JSON", write("c.conf", "{\"http_socket\": "), "/run/kelbo/http.sock"},
      {"wrong type elsewhere", write("d.conf", "{\"http_socket\": \"/tmp/h.sock\", \"mode\": 5}"),
       "/run/kelbo/http.sock"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SocketFromConfig(r.path, &config::Config::http_socket, "/run/kelbo/http.sock"), r.want) << r.name;
  }
}

}  // namespace
}  // namespace kelbo::control
