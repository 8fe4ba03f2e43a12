// Module changes through the daemon's real reload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/load.h"
#include "daemon/daemon.h"
#include "daemon/status.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "fw/switch.h"
#include "modules/change.h"
#include "modules/host.h"
#include "testkit/testkit.h"

namespace kelbo::daemon {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// comparisons as different content.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Gives an empty list when there is no backup directory, since directory_iterator would throw on a
// missing path. The names are sorted because the iterator's order is unspecified.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir + "/backup")) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/backup")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Module changes through the daemon's own reload: a daemon record over a
// real engine on the in-memory firewall, running the configuration file in
// a directory of its own.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before chmod and Load reach it.
    std::ofstream(path_) << "# keep me\n{\n  \"mode\": \"log\",\n  \"state_dir\": \"\",\n  \"event_log\": \"\",\n"
                            "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
    ::chmod(path_.c_str(), 0640);
    Result<config::Config> c = config::Load(path_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    sw_ = std::make_unique<fw::Switch>(std::make_unique<fw::Dry>());
    // Built from *c, so this has to come before the end of SetUp, where the configuration is moved
    // into the daemon record.
    eng_ = std::make_unique<engine::Engine>(*c, *sw_, nullptr, log_.logger());
    ASSERT_TRUE(eng_->Start().has_value());
    d_.cfg_path = path_;
    d_.log = &log_.logger();
    d_.fwsw = sw_.get();
    d_.eng = eng_.get();
    d_.cfg.store(std::make_shared<const config::Config>(std::move(*c)));
  }
  void TearDown() override { eng_->Stop(); }

  // Declaration order matters here: dir_ and path_ are initialized from tmp_, and eng_ is
  // destroyed before the sw_ and log_ it was built on.
  testkit::TempDir tmp_{"kelbo-change"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/kelbo.conf";
  testkit::CapturedLog log_;
  std::unique_ptr<fw::Switch> sw_;
  std::unique_ptr<engine::Engine> eng_;
  Daemon d_;
  // The reload callback calls Reload itself rather than AskReload, so the reload runs on the
  // calling thread and needs no main loop.
  modules::Host host_{.cfg_path = path_,
                      .log = &log_.logger(),
                      .config = [this] { return d_.Config(); },
                      .reload = [this] { return Reload(d_); },
                      .status = [this] { return Status(d_); }};
};

TEST_F(ChangeTest, ChangeBacksUpAndReloads) {
  const std::string before = Slurp(path_);
  modules::Steps steps;
  std::optional<Error> err = modules::ModuleSet(host_, {.module = "mode", .on = true}, "web/ana", "", &steps);
  ASSERT_FALSE(err.has_value()) << err->message();
  ASSERT_EQ(steps.list.size(), 1u);
  EXPECT_TRUE(steps.list[0].ok);
  EXPECT_EQ(steps.list[0].name, "Režim");
  EXPECT_EQ(steps.list[0].msg, "kelbo.conf je izmenjen i ponovo učitan");
  // Only the value of mode differs from what SetUp wrote: the comment line, the spacing and the
  // order of the keys must survive the edit.
  EXPECT_EQ(Slurp(path_), "# keep me\n{\n  \"mode\": \"enforce\",\n  \"state_dir\": \"\",\n  \"event_log\": \"\",\n"
                          "  \"firewall\": {\"backend\": \"dry\"}\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  EXPECT_EQ(d_.Config()->mode, "enforce") << "reloaded";
  // Reload stores this time only after the engine has accepted the new configuration and the parts
  // were given it, so a failed reload would leave it untouched.
  EXPECT_NE(d_.last_reload_ok_ns.load(), 0);
  const std::vector<std::string> backups = Backups(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("kelbo.conf.20")) << backups[0];
  EXPECT_EQ(Slurp(dir_ + "/backup/" + backups[0]), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.kelbo.conf.edit"));
  EXPECT_EQ(log_.Count("msg=\"konfiguracija izmenjena\" ko=web/ana izmene=\"mode = \\\"enforce\\\"\" prethodna=" +
                       dir_ + "/backup/kelbo.conf."),
            1u)
      << log_.Text();

  // The same switch again changes nothing: no backup, no reload.
  steps = {};
  // Kept for the comparison below: each successful reload stores the current time, so an equal
  // value means that no second one ran.
  const int64_t reloaded = d_.last_reload_ok_ns.load();
  ASSERT_FALSE(modules::ModuleSet(host_, {.module = "mode", .on = true}, "cli", "", &steps).has_value());
  EXPECT_EQ(steps.list[0].msg, "bez promene");
  EXPECT_EQ(Backups(dir_).size(), 1u);
  EXPECT_EQ(d_.last_reload_ok_ns.load(), reloaded);
}

TEST_F(ChangeTest, RefusalsChangeNothing) {
  const std::string before = Slurp(path_);
  struct Row {
    modules::ModuleChange change;
    std::string err;
  };
  // Each row is refused for a different reason: an unknown module, an option value outside the
  // accepted words, a number where text is expected, and an unknown item.
  const std::vector<Row> rows = {
      {{.module = "nope", .on = true}, "nepoznat modul \"nope\""},
      {{.module = "waf", .on = true, .options = {{"engine", boost::json::value("x")}}}, "engine: detect ili block"},
      {{.module = "captcha", .options = {{"contact", boost::json::value(5)}}}, "contact: očekujem tekst"},
      {{.module = "feeds", .items = {{"abuseipdb", true}}}, "nepoznata stavka \"abuseipdb\""},
  };
  for (const Row& r : rows) {
    modules::Steps steps;
    std::optional<Error> err = modules::ModuleSet(host_, r.change, "cli", "", &steps);
    ASSERT_TRUE(err.has_value()) << r.err;
    EXPECT_EQ(err->message(), r.err);
    EXPECT_TRUE(steps.list.empty()) << r.err;
  }
  EXPECT_EQ(Slurp(path_), before);
  EXPECT_TRUE(Backups(dir_).empty());
}

TEST_F(ChangeTest, InvalidResultIsNotInstalled) {
  const std::string before = Slurp(path_);
  // The edit puts text where the loader rejects it. The error names .kelbo.conf.edit, which shows
  // that the edited copy is loaded under that name before the real file is replaced.
  Result<bool> r = modules::ChangeConfig(host_, "cli", {{confedit::P("network", "syn_rate"), "mnogo"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("nova konfiguracija nije ispravna, ništa nije promenjeno: " + dir_ +
                                              "/.kelbo.conf.edit: "))
      << r.error().message();
  EXPECT_EQ(Slurp(path_), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.kelbo.conf.edit"));
  EXPECT_TRUE(Backups(dir_).empty());
  // value_or(true) turns an error into true, so only a real result of false passes.
  EXPECT_EQ(modules::ChangeConfig(host_, "cli", {}).value_or(true), false) << "no edits: nothing happens";
}

TEST_F(ChangeTest, SecretsStayOutOfTheLog) {
  // Two edits go into one call, so the single log line must list both, with the key's value masked
  // and the ordinary one shown.
  ASSERT_TRUE(modules::ChangeConfig(host_, "cli",
                           {{confedit::P("master", "Key"), "tajni"}, {confedit::P("network", "enabled"), false}})
                  .value_or(false));
  EXPECT_EQ(log_.Count("izmene=\"master.Key = (tajna); network.enabled = false\""), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("tajni"), 0u);
}

}  // namespace
}  // namespace kelbo::daemon
