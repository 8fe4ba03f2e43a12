#include "control/words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "errs/error.h"

namespace kelbo::control {
namespace {

// A word is declared once, and a prefix row only routes: it takes nothing
// from the command line, the panel or the usage text, so that no word slips
// through a prefix that nobody declared.
TEST(Words, EachOnceAndPrefixesOnlyRoute) {
  std::set<std::string_view> seen;
  for (const Descriptor& d : Words()) {
    EXPECT_TRUE(seen.insert(d.word).second) << "twice: " << d.word;
    EXPECT_FALSE(d.word.empty());
    if (!d.prefix) continue;
    EXPECT_FALSE(d.panel) << d.word;
    EXPECT_FALSE(d.changes) << d.word;
    EXPECT_EQ(d.build, nullptr) << d.word;
    EXPECT_TRUE(d.synopsis.empty()) << d.word;
  }
}

TEST(Words, PanelAllowed) {
  struct Row {
    const char* cmd;
    bool want;
  };
  const Row rows[] = {
      {"status", true},        {"block", true},         {"module_set", true},  {"setup_apply", true},
      {"overview", true},      {"update_check", true},  {"waf_exclude", true}, {"update_install", true},
      // Served, but not the panel's: only through a prefix, or the CLI's.
      {"stats", false},        {"waf_apply", false},    {"waf_enable", false}, {"update_start", false},
      {"waf_", false},         {"update_", false},
      {"", false},             {"Status", false},       {"status ", false},    {"nope", false},
  };
  for (const Row& r : rows) EXPECT_EQ(PanelAllowed(r.cmd), r.want) << r.cmd;
}

// Only a word with a builder is sent by the command line's generic client;
// any other (a prefix-served word, one the command line reads itself, one
// nobody declared) is an unknown command, not a usage error.
TEST(Words, BuildForUnknownWords) {
  for (const char* word : {"stats", "waf_apply", "waf_", "modules", "nope", ""}) {
    Result<Request> r = BuildFor(word, {}, "");
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error().kind(), nullptr) << word;
    EXPECT_NE(r.error().message().find("nepoznata komanda"), std::string::npos) << r.error().message();
  }
  const std::vector<std::string> args = {"192.0.2.1"};
  Result<Request> r = BuildFor("check", args, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->cmd, "check");
  EXPECT_EQ(r->subject, "192.0.2.1");
}

// The operator's own address comes from SSH_CLIENT's first field ("addr
// port port"), which the daemon checks before a block could shut them out.
TEST(Words, TargetTakesTheSSHClientsAddress) {
  struct Row {
    const char* ssh_client;
    const char* want;
  };
  const Row rows[] = {
      {"203.0.113.9 52314 22", "203.0.113.9"},
      {" \t2001:db8::7\t52314 22\n", "2001:db8::7"},
      {"198.51.100.4", "198.51.100.4"},
      {"", ""},
      {" \t ", ""},
  };
  const std::vector<std::string> args = {"192.0.2.1", "1h", "ručno", "--force"};
  for (const Row& r : rows) {
    Result<Request> req = BuildFor("block", args, r.ssh_client);
    ASSERT_TRUE(req.has_value()) << r.ssh_client << ": " << req.error().message();
    EXPECT_EQ(req->client, r.want) << "SSH_CLIENT=\"" << r.ssh_client << "\"";
    EXPECT_TRUE(req->force);
    EXPECT_EQ(req->subject, "192.0.2.1");
    EXPECT_EQ(req->reason, "ručno");
  }
}

// The usage text's section of the daemon's words, byte for byte: a
// description at column 36, a long synopsis on a line of its own, a
// description of two lines, a synopsis without one.
TEST(Words, UsageLinesByteForByte) {
  const std::string want =
      "  status                           stanje, brojači, pravila\n"
      "  list [block|grey]                aktivni unosi\n"
      "  check <ip>                       zašto adresa jeste ili nije blokirana\n"
      "  block <ip|cidr> [trajanje] [razlog] [--force]\n"
      "                                   bez trajanja je blokada trajna (npr. 1h, 7d);\n"
      "                                   adresu sa koje ste povezani preko SSH blokira samo uz --force\n"
      "  grey  <ip|cidr> [trajanje] [razlog]\n"
      "                                   bez trajanja je i greylist trajan (npr. 30m, 1d)\n"
      "  unblock <ip|cidr>\n"
      "  allow <ip|cidr> [trajanje] [komentar]\n"
      "  unallow <ip|cidr>\n"
      "  allowlist\n"
      "  reload                           ponovo učitava konfiguraciju (isto što i SIGHUP)\n"
      "  events [broj] [filter]           poslednji događaji, po adresi ili pravilu\n"
      "  stats                            šta je urađeno danas, juče, za 7 i za 30 dana\n";
  EXPECT_EQ(UsageLines(), want);
}

}  // namespace
}  // namespace kelbo::control
