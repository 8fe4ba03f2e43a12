// The command line against a running daemon (dry firewall): --json on
// every command word, whose answer is JSON (and says what was done) or a
// refusal of the flag as a usage error, with the usage text naming exactly
// the words that answer; and the small answers that name what they are
// about.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "usage.h"
#include "version/version.h"

namespace kelbo::cli {
namespace {

// Runs the built kelbo client against a live daemon that each test starts for itself in its own
// temporary directory, with a dry firewall. SetUp writes the config and then spawns the daemon on
// it, and the tests pass the same config to the client, so both ends agree on the control socket.
// One test walks a table of command words with the flag added and compares the words that answered
// with the usage text; the others check exact answers of single commands.
class ClientOnDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // fw-off runs this stand-in rather than touching the host's nftables.
    const std::string nft = dir_ + "/nft";
    // The script reads its input to the end before it exits, so a caller that pipes a ruleset into
    // it does not hit a closed pipe. The temporary stream closes at the end of the statement, so
    // the file is complete before anything executes it.
    std::ofstream(nft) << "#!/bin/sh\ncat >/dev/null\nexit 0\n";
    ::chmod(nft.c_str(), 0755);
    // Each path given here, sockets included, lies under the test's own directory, so two tests
    // running at once do not share state or collide on a socket.
    std::ofstream(conf_) << "{\n"
                         << "  \"mode\": \"enforce\",\n"
                         << "  \"state_dir\": \"" << dir_ << "/state\",\n"
                         << "  \"event_log\": \"" << dir_ << "/events.log\",\n"
                         << "  \"control_socket\": \"" << dir_ << "/control.sock\",\n"
                         << "  \"http_socket\": \"" << dir_ << "/http.sock\",\n"
                         << "  \"nginx_socket\": \"\",\n"
                         << "  \"access_logs\": {\"mode\": \"off\"},\n"
                         << "  \"web\": {\"listen\": \"\", \"users_file\": \"" << dir_ << "/web-users\"},\n"
                         << "  \"challenge\": {\"enabled\": false},\n"
                         << "  \"bot_verify\": {\"enabled\": false},\n"
                         << "  \"update\": {\"url\": \"\"},\n"
                         << "  \"firewall\": {\"backend\": \"dry\", \"nft_binary\": \"" << nft << "\"}\n}\n";
    daemon_ = testbin::Process(testbin::SpawnDaemon({.conf = conf_, .log = log_}));
    // A command sent while the daemon is still starting could fail for that reason alone. The
    // ASSERT keeps the test body from running after a failed start and prints the daemon's log.
    ASSERT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(log_).find("kelbo radi") != std::string::npos; }))
        << testbin::Slurp(log_);
  }

  // Members are initialised in this order: dir_ reads tmp_, and conf_ and log_ read dir_, so tmp_
  // must stay first. daemon_ stays last, so it is destroyed before the directory object.
  testkit::TempDir tmp_{"kelbo-json"};
  const std::string dir_ = tmp_.path();
  const std::string conf_ = dir_ + "/kelbo.conf";
  const std::string log_ = dir_ + "/daemon.log";
  testbin::Process daemon_;
};

TEST_F(ClientOnDaemon, EveryCommandAnswersInJsonOrRefusesTheFlag) {
  enum Want { kJson, kRefused };
  struct Row {
    std::vector<std::string> args;
    Want want;
    std::string key;  // for kJson: a member the answer must hold ("" for any JSON)
  };
  const std::vector<Row> rows = {
      {{"daemon"}, kRefused, ""},
      {{"logpipe"}, kRefused, ""},
      {{"status"}, kJson, "engine"},
      {{"block", "192.0.2.7", "1h", "proba"}, kJson, "subject"},
      {{"grey", "192.0.2.8"}, kJson, "subject"},
      {{"list"}, kJson, ""},
      {{"check", "192.0.2.7"}, kJson, "addr"},
      {{"unblock", "192.0.2.7"}, kJson, ""},
      {{"allow", "192.0.2.9", "1h", "kancelarija"}, kJson, "allowed"},
      {{"allowlist"}, kJson, "runtime"},
      {{"unallow", "192.0.2.9"}, kJson, "unallowed"},
      {{"reload"}, kJson, "reloaded"},
      {{"events"}, kJson, ""},
      {{"stats"}, kJson, ""},
      {{"setup-link"}, kRefused, ""},
      {{"setup-done"}, kRefused, ""},
      {{"web-user", "list"}, kRefused, ""},
      {{"web-info"}, kRefused, ""},
      {{"module"}, kJson, ""},
      {{"modules"}, kJson, ""},
      {{"module", "mode", "off"}, kJson, "steps"},
      {{"mode", "enforce"}, kJson, "steps"},
      {{"waf", "status"}, kJson, ""},
      {{"waf", "rules"}, kJson, ""},
      {{"waf", "events"}, kJson, ""},
      {{"waf", "enable"}, kRefused, ""},
      {{"waf", "generate"}, kRefused, ""},
      {{"waf", "probe"}, kRefused, ""},
      {{"update"}, kJson, ""},
      {{"update", "start"}, kRefused, ""},
      {{"update", "install"}, kRefused, ""},
      {{"master"}, kRefused, ""},
      {{"master-node", "list"}, kRefused, ""},
      {{"config-test"}, kRefused, ""},
      {{"config-migrate"}, kRefused, ""},
      {{"probe"}, kRefused, ""},
      {{"replay", dir_ + "/access.log"}, kRefused, ""},
      {{"fw-off", "--force"}, kJson, "removed"},
      {{"whm-cgi"}, kRefused, ""},
      {{"version"}, kRefused, ""},
      {{"help"}, kRefused, ""},
  };
  // Both sets hold only the first word of a row. waf has three rows that answer and three that
  // refuse, so it still counts as answering.
  std::set<std::string> covered, answering;
  for (const Row& r : rows) {
    std::vector<std::string> args = {"-c", conf_};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back("--json");
    std::string name;
    for (const std::string& a : r.args) name += " " + a;
    SCOPED_TRACE("kelbo" + name + " --json");
    covered.insert(r.args[0]);
    const testbin::Outcome o = testbin::Kelbo(args);
    if (r.want == kRefused) {
      EXPECT_EQ(o.status, 2) << o.out << o.err;
      // A script that reads standard output must not get half an answer along with the refusal.
      EXPECT_EQ(o.out, "");
      // For daemon only the exit status and the empty output are checked, not the wording of its
      // error.
      if (r.args[0] != "daemon") {
        EXPECT_NE(o.err.find("--json"), std::string::npos) << o.err;
      }
      continue;
    }
    answering.insert(r.args[0]);
    EXPECT_EQ(o.status, 0) << o.err;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(o.out, ec);
    // This ASSERT ends the whole test, so later rows do not run; the trace set above tells which
    // command failed.
    ASSERT_FALSE(ec) << o.out;
    // A bare null parses without error, so it has to be ruled out separately.
    EXPECT_FALSE(v.is_null()) << "says what it did";
    if (!r.key.empty()) {
      // as_object throws on an array or a scalar, so the kind is asserted first.
      ASSERT_TRUE(v.is_object()) << o.out;
      EXPECT_TRUE(v.as_object().contains(r.key)) << o.out;
    }
  }
  // Every word of the table has its row, so a new one cannot slip by.
  for (const Command& c : Commands()) {
    // Table entries without a run function need no row.
    if (c.run != nullptr) {
      EXPECT_TRUE(covered.contains(std::string(c.word))) << c.word;
    }
  }
  // The usage text names exactly the words that answered (modules is not
  // in it).
  answering.erase("modules");
  const std::string usage = UsageText(kVersion);
  const size_t from = usage.find("--json posle komande daje mašinski izlaz:");
  ASSERT_NE(from, std::string::npos) << usage;
  // The search starts at the heading, so an earlier "(ne " in the usage text cannot end the list
  // too soon.
  const size_t to = usage.find("(ne ", from);
  ASSERT_NE(to, std::string::npos) << usage;
  std::set<std::string> named;
  std::string word;
  // Splits the text between heading and bracket at commas, spaces and line breaks. A comma
  // followed by a space leaves word empty at the second separator, and the empty word is skipped:
  // "status, block" gives status and block.
  for (const char ch : usage.substr(from + std::string("--json posle komande daje mašinski izlaz:").size(),
                                    to - from - std::string("--json posle komande daje mašinski izlaz:").size())) {
    if (ch == ',' || ch == ' ' || ch == '\n') {
      if (!word.empty()) named.insert(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  // Keeps the last word when no separator comes before the bracket.
  if (!word.empty()) named.insert(word);
  // Set equality fails both ways: for a word that answers but is not named, and for one named that
  // has no answering row.
  EXPECT_EQ(named, answering);
}

// What allow, unallow and reload did, read back through the daemon.
TEST_F(ClientOnDaemon, AllowAnswersWhatItDid) {
  // The words after the duration are joined with a space into one comment, here "ured Beograd".
  const testbin::Outcome o = testbin::Kelbo({"-c", conf_, "allow", "192.0.2.0/24", "2h", "ured", "Beograd", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Parsed values are compared, so spacing and member order do not matter, but an extra or absent
  // member fails.
  EXPECT_EQ(boost::json::parse(o.out),
            boost::json::parse(R"({"allowed": "192.0.2.0/24", "duration": "2h", "comment": "ured Beograd"})"));
  const testbin::Outcome list = testbin::Kelbo({"-c", conf_, "allowlist", "--json"});
  EXPECT_NE(list.out.find("192.0.2.0/24"), std::string::npos) << list.out;
}

// A refusal says what it refused: the address typed.
TEST_F(ClientOnDaemon, UnblockOfAnAbsentAddressNamesIt) {
  // Nothing was added in this test's fresh daemon, so both words take the not-found path, which
  // exits 1 where a usage error exits 2.
  for (const char* word : {"unblock", "unallow"}) {
    const testbin::Outcome o = testbin::Kelbo({"-c", conf_, word, "198.51.100.50"});
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.err, "greška: 198.51.100.50: nije pronađeno\n") << word;
  }
}

}  // namespace
}  // namespace kelbo::cli
