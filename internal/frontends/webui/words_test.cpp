// The control words as the panel sees them: what the page scripts send is
// allowed, and a word declared once reaches the daemon from the command
// line's builder and from the panel alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "control/client.h"
#include "control/deadline.h"
#include "control/route.h"
#include "control/server.h"
#include "control/words.h"
#include "jsonr/decode.h"
#include "testkit/programs.h"
#include "testkit/testkit.h"
#include "webui/http.h"

namespace kelbo::webui {
namespace {

// A word no part of the program has: declared here only, as a new word is
// declared in the table.
constexpr control::Descriptor kProbe{.word = "probe_echo",
                                     .changes = true,
                                     .panel = true,
                                     .timeout = std::chrono::seconds(7),
                                     .build = control::build::Target};
const bool kProbeRegistered = (control::RegisterWord(kProbe), true);

// What the daemon's side of the probe saw.
struct Echo {
  std::string cmd, subject, duration, reason, client, by;
};
BOOST_DESCRIBE_STRUCT(Echo, (), (cmd, subject, duration, reason, client, by))

Echo Decode(std::string_view data) {
  Echo e;
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(data);
  EXPECT_TRUE(tree) << data;
  if (!tree) return e;
  Result<Echo> r = jsonr::Decode<Echo>(tree->root(), "");
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : e;
}

// Every word a page script sends through api() or act() is one the panel
// lets through: a word missing from the table fails here, not as "Nepoznata
// komanda." in an operator's browser. Every script under assets is read, so
// a new module is covered without a line here.
TEST(PanelWords, EveryWordThePageScriptsSendIsAllowed) {
  const std::filesystem::path dir = std::filesystem::path(testkit::SourceDir()) / "internal/frontends/webui/assets";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const std::regex call(R"(\b(?:api|act)\(\s*["']([A-Za-z0-9_]+)["'])");
  std::set<std::string> sent;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator m(s.begin(), s.end(), call), end; m != end; ++m) {
      const std::string word = (*m)[1];
      sent.insert(word);
      EXPECT_TRUE(control::PanelAllowed(word)) << entry.path().filename() << " sends " << word;
    }
  }
  // The scan itself works: the dashboard's, a decision's and the wizard's
  // words are among those found.
  for (const char* word : {"overview", "block", "setup_apply", "waf_exclude"}) {
    EXPECT_TRUE(sent.contains(word)) << word;
  }
}

class PanelWordsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProbeRegistered);
    // The daemon's dispatcher in small: the probe's row bound to a handler
    // that answers with what it received.
    routes_.push_back({kProbe.AsWord(), [](const control::Request& r) -> Result<control::Value> {
                         return control::Value(Echo{r.cmd, r.subject, r.duration, r.reason, r.client, r.by});
                       }});
    Result<std::unique_ptr<control::Listener>> l = control::Serve(
        socket_,
        [this](const control::Request& r) -> Result<control::Value> {
          const control::Route* route = control::FindServing(std::span<const control::Route>(routes_), r.cmd);
          if (route == nullptr) return Error("nepoznata komanda");
          return route->handle(r);
        },
        log_.logger());
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  testkit::TempDir tmp_{"kelbo-words"};
  const std::string socket_ = tmp_.path() + "/control.sock";
  testkit::CapturedLog log_;
  std::vector<control::Route> routes_;
  std::unique_ptr<control::Listener> listener_;
};

TEST_F(PanelWordsSocket, ADeclaredWordTravelsFromTheCommandLineAndThePanel) {
  EXPECT_EQ(control::Timeout("probe_echo"), std::chrono::seconds(7));

  // The command line: the descriptor's builder, then the socket.
  const std::vector<std::string> args = {"192.0.2.7", "1h", "sa", "konzole"};
  Result<control::Request> req = control::BuildFor("probe_echo", args, "203.0.113.9 52814 22");
  ASSERT_TRUE(req) << req.error().message();
  Result<std::string> data = control::CallWord(socket_, *req);
  ASSERT_TRUE(data) << data.error().message();
  const Echo cli = Decode(*data);
  EXPECT_EQ(cli.cmd, "probe_echo");
  EXPECT_EQ(cli.subject, "192.0.2.7");
  EXPECT_EQ(cli.duration, "1h");
  EXPECT_EQ(cli.reason, "sa konzole");
  EXPECT_EQ(cli.client, "203.0.113.9");

  // The panel: allowed by the descriptor's flag, the body's members sent on
  // as they are, the actor and the address set by the panel, not the body.
  UserHandler forward = [&](const std::string&, const control::Request& r) -> Result<control::Value> {
    Result<std::string> answer = control::CallWord(socket_, r);
    if (!answer) return answer.error();
    return control::Value(control::RawJson{*answer});
  };
  Request http;
  http.method = boost::beast::http::verb::post;
  http.headers = {{"X-CSRF-Token", "tok"}};
  http.body = R"({"subject":"192.0.2.8","duration":"1d","reason":"iz panela","by":"cli","client":"10.0.0.1"})";
  Response ok = RunAPI(http, "probe_echo", "ana", "tok", "198.51.100.4", forward);
  ASSERT_EQ(ok.status, 200) << ok.body;
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(ok.body);
  ASSERT_TRUE(tree) << ok.body;
  const std::optional<jsonr::Value> answered = tree->root().Find("ok"), echoed = tree->root().Find("data");
  ASSERT_TRUE(answered && answered->boolean() && echoed) << ok.body;
  const Echo panel = Decode(echoed->bytes());
  EXPECT_EQ(panel.cmd, "probe_echo");
  EXPECT_EQ(panel.subject, "192.0.2.8");
  EXPECT_EQ(panel.duration, "1d");
  EXPECT_EQ(panel.reason, "iz panela");
  EXPECT_EQ(panel.client, "198.51.100.4");
  EXPECT_EQ(panel.by, "");

  // A word without a descriptor never reaches the handler.
  bool called = false;
  UserHandler never = [&](const std::string&, const control::Request&) -> Result<control::Value> {
    called = true;
    return control::Value();
  };
  Response unknown = RunAPI(http, "probe_echoes", "ana", "tok", "198.51.100.4", never);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_NE(unknown.body.find("Nepoznata komanda."), std::string::npos) << unknown.body;
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kelbo::webui
