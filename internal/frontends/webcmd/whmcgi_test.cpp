/*
 * Tests the plug-in's key file and its bridge to the daemon. The key tests prepare a state
 * directory in a temporary place, call WhmKey and look at the result and the files left behind.
 * The bridge test runs against a real control server started by the Daemon fixture, whose handler
 * records each request under mu and answers by command name. WhmCGI itself is not called here.
 */
#include "webcmd/whmcgi.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "control/server.h"
#include "testkit/testkit.h"

namespace kelbo::webcmd {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with 0600 or 0700.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WhmKey, KeptWhenLongEnoughElseNew) {
  struct Row {
    const char* name;
    int have;  // bytes in whm.key before; -1: no file
    bool kept;
    mode_t mode = 0600;
  } rows[] = {{"missing", -1, false},
              {"31 bytes", 31, false},
              {"32 bytes", 32, true},
              {"40 bytes", 40, true},
              {"32 bytes others may read", 32, false, 0644}};
  for (const Row& r : rows) {
    testkit::TempDir dir;
    const std::string state = dir.Path("state");
    const std::string before(r.have < 0 ? 0 : static_cast<size_t>(r.have), 'k');
    // With -1 the state directory is missing too, so that row also covers its creation by WhmKey.
    if (r.have >= 0) {
      ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
      std::ofstream(state + "/whm.key", std::ios::binary) << before;
      // Set explicitly because the mode of a file made by ofstream depends on the umask of whoever
      // runs the test.
      ASSERT_EQ(::chmod((state + "/whm.key").c_str(), r.mode), 0);
    }
    Result<std::string> key = WhmKey(state);
    ASSERT_TRUE(key) << r.name << ": " << key.error().message();
    if (r.kept) {
      EXPECT_EQ(*key, before) << r.name;
      continue;
    }
    EXPECT_EQ(key->size(), 32u) << r.name;
    // The old content was all 'k', so one other byte proves a new key; 32 random bytes all being
    // 'k' has a chance of 1 in 256^32.
    EXPECT_NE(key->find_first_not_of('k'), std::string::npos) << r.name;  // random, not the old bytes
    EXPECT_EQ(Read(state + "/whm.key"), *key) << r.name;
    EXPECT_EQ(Mode(state + "/whm.key"), 0600u) << r.name;
    EXPECT_EQ(Mode(state), 0700u) << r.name;
    EXPECT_FALSE(std::filesystem::exists(state + "/whm.key.tmp")) << r.name;
    // A second call must find the stored key and return it, not make another.
    Result<std::string> again = WhmKey(state);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key) << r.name;
  }
}

TEST(WhmKey, AStateDirThatCannotBeMadeIsAnError) {
  testkit::TempDir dir;
  std::ofstream(dir.Path("file")) << "x";
  // A regular file stands where the parent directory should be, so making the directory fails even
  // for root, which a permission bit would not ensure.
  EXPECT_FALSE(WhmKey(dir.Path("file") + "/state"));
}

// A daemon of the test's own on a control socket: what it received, and
// the raw data it answers with.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = control::Serve(
        socket, [this](const control::Request& r) -> Result<control::Value> {
          // The handler may run on a thread of the server, so got is touched under mu here and in
          // the test body.
          std::lock_guard g(mu);
          got.push_back(r);
          if (r.cmd == "unblock") return Fail(Error("192.0.2.9 nije blokiran"));
          if (r.cmd == "reload") return control::Value();
          // The integer is 2^53 + 1, which a double cannot hold: parsed as one it would come back
          // as 9007199254740992.
          return control::Value(control::RawJson{R"({"n":9007199254740993,"t":"završen"})"});
        },
        log.logger());
    ASSERT_TRUE(l) << l.error().message();
    listener = std::move(*l);
  }
  testkit::TempDir dir;
  // Must stay below dir: members are initialized in order of declaration and this one calls
  // dir.Path.
  const std::string socket = dir.Path("control.sock");
  testkit::CapturedLog log;
  std::unique_ptr<control::Listener> listener;
  std::mutex mu;
  std::vector<control::Request> got;
};

TEST_F(Daemon, BridgeMarksTheActorAndPassesTheDataOn) {
  const webui::UserHandler bridge = WhmBridge(socket);
  struct Row {
    const char* cmd;
    const char* reason;
    const char* sent;
  } rows[] = {{"block", "test", "whm/admin: test"},
              {"grey", "  ", "whm/admin"},
              {"allow", " moj ip ", "whm/admin: moj ip"},
              {"status", "ne menja se", "ne menja se"}};
  for (const Row& r : rows) {
    // The by given here is a decoy; the check below expects whm/admin in its place.
    Result<control::Value> v = bridge("admin", control::Request{.cmd = r.cmd, .reason = r.reason, .by = "web/x"});
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ(*v->Encode(), R"({"n":9007199254740993,"t":"završen"})");  // unparsed: the integer as sent
    std::lock_guard g(mu);
    EXPECT_EQ(got.back().reason, r.sent) << r.cmd;
    EXPECT_EQ(got.back().by, "whm/admin") << r.cmd;
  }
  // The daemon answers reload with no data, which must arrive as a success without a value, not as
  // an error.
  Result<control::Value> none = bridge("root", control::Request{.cmd = "reload"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Result<control::Value> refused = bridge("root", control::Request{.cmd = "unblock"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "192.0.2.9 nije blokiran");

  // With the listener closed the same bridge still works as a function, but its call must fail
  // with an error naming the socket.
  listener->Close();
  Result<control::Value> gone = bridge("root", control::Request{.cmd = "status"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("daemon nije dostupan na " + socket)) << gone.error().message();
}

}  // namespace
}  // namespace kelbo::webcmd
