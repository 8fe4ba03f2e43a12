// For the package's tests: a configuration file of the test's own with
// rules and feeds to switch, and a Host over it whose reload loads that
// file (as the daemon's does), with a fixed host environment and counters
// of what the change asked of the daemon.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/load.h"
#include "modules/host.h"
#include "sync/mutex.h"
#include "testkit/testkit.h"

namespace kelbo::modules::testhost {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(secure_) << "";  // the ssh rule's log exists, the mail rule's does not
    Write(Text(""));
  }

  // The file with extra members (each line ending in ",\n") in front.
  std::string Text(const std::string& extra) const {
    return "# keep me\n{\n" + extra + "  \"mode\": \"log\",\n  \"state_dir\": \"" + state_ +
           "\",\n  \"event_log\": \"\",\n  \"nginx_socket\": \"\",\n  \"firewall\": {\"backend\": \"dry\"},\n"
           "  \"http_rules\": [\n"
           "    {\"name\": \"wp_login\", \"enabled\": false, \"path\": \"^/wp-login\", \"key\": \"ip\", "
           "\"limit\": 10, \"window\": \"1m\", \"action\": \"block\", \"duration\": \"1h\"}\n  ],\n"
           "  \"log_rules\": [\n"
           "    {\"name\": \"ssh\", \"file\": \"" + secure_ + "\", \"pattern\": \"from (?P<ip>\\\\S+)\", "
           "\"limit\": 5, \"window\": \"10m\", \"action\": \"block\", \"duration\": \"1h\"},\n"
           "    {\"name\": \"mail\", \"enabled\": false, \"file\": \"" + tmp_.Path("nema/maillog") +
           "\", \"pattern\": \"from (?P<ip>\\\\S+)\", \"limit\": 5, \"window\": \"10m\", \"action\": \"block\", "
           "\"duration\": \"1h\"}\n  ],\n"
           "  \"feeds\": [\n"
           "    {\"name\": \"spamhaus-drop\", \"enabled\": false, \"url\": \"https://127.0.0.1/drop.txt\", "
           "\"action\": \"block\"},\n"
           "    {\"name\": \"abuseipdb\", \"enabled\": false, \"type\": \"abuseipdb\", \"url\": "
           "\"https://127.0.0.1/abuse\", \"api_key\": \"\", \"action\": \"grey\"}\n  ]\n}\n";
  }

  // Writes the file and puts it in force.
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), 0640);
    Result<void> r = Load();
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  Result<void> Load() {
    Result<config::Config> c = config::Load(path_);
    if (!c) return Fail(c.error());
    c->waf.enabled = c->waf.enabled || waf_on_;
    sync::MutexLock lock(mu_);
    cfg_ = std::make_shared<const config::Config>(std::move(*c));
    return Ok();
  }

  std::shared_ptr<const config::Config> Running() {
    sync::MutexLock lock(mu_);
    return cfg_;
  }

  // The file as the change left it, unvalidated.
  config::Config Raw() {
    Result<config::Config> c = config::LoadRaw(path_);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : config::Config{};
  }

  size_t Backups() const {
    const std::string dir = tmp_.Path("backup");
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  testkit::TempDir tmp_{"kelbo-modules"};
  const std::string path_ = tmp_.Path("kelbo.conf");
  const std::string state_ = tmp_.Path("state");
  const std::string secure_ = tmp_.Path("secure");
  testkit::CapturedLog log_;
  bool waf_on_ = false;  // the running WAF as if the file switched it on
  integrate::Env env_;
  std::atomic<int> reloads_{0}, forgets_{0}, probes_{0};
  sync::Mutex mu_;
  std::shared_ptr<const config::Config> cfg_ KELBO_GUARDED_BY(mu_);
  Host host_{.cfg_path = path_,
             .log = &log_.logger(),
             .config = [this] { return Running(); },
             .reload =
                 [this] {
                   ++reloads_;
                   return Load();
                 },
             .status = [] { return Result<status::Data>(status::Data{}); },
             .environment =
                 [this](bool force) {
                   probes_ += force ? 1 : 0;
                   return env_;
                 },
             .forget_environment = [this] { ++forgets_; },
             // No web server here: the switches must never reach the host's.
             .system = [this](const config::Config&) {
               return integrate::System{
                   .root = tmp_.Path("root"),
                   .run = [](const std::vector<std::string>&) { return waf::Ran{.out = "", .status = 127}; },
                   .running = [](const std::vector<std::string>&) { return false; }};
             }};
};

}  // namespace kelbo::modules::testhost
