// The firewall switch across reloads and the emergency removal, on the real
// kernel: each test runs again as a child of itself in a private network
// namespace with the real nft (root only), and drives the real binary.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "proc/run.h"
#include "sys/fd.h"
#include "sys/unixaddr.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;
using testbin::Slurp;

constexpr const char* kChildMark = "KELBO_FW_NS_CHILD";

// In the parent: runs the current test again inside a fresh network
// namespace and expects it to pass. False: it cannot (skip).
bool RunInNamespace() {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/nft", X_OK) != 0) return false;
  const testkit::Rerun run = testkit::RerunInNamespaces(kChildMark, {"-n"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return true;
}

// Opens a test on the real kernel: the rest of the body runs only in the
// namespace; the machine's own ruleset is never touched.
#define IN_PRIVATE_NAMESPACE()                                                                \
  do {                                                                                       \
    if (std::getenv(kChildMark) == nullptr) {                                                \
      if (!RunInNamespace()) GTEST_SKIP() << "needs root, unshare and /usr/sbin/nft";        \
      return;                                                                                \
    }                                                                                        \
  } while (0)

// What the kernel holds of the table; "" when there is none.
std::string Table(const std::string& name = "kelbo") {
  const std::string out = testbin::UniqueFile("kelbo-fw-list");
  const int rc = std::system(("/usr/sbin/nft list table inet " + name + " >" + out + " 2>/dev/null").c_str());
  std::string text = Slurp(out);
  unlink(out.c_str());
  return rc == 0 ? text : "";
}

void Nft(const std::string& script) {
  const std::string in = testbin::UniqueFile("kelbo-fw-script");
  std::ofstream(in) << script;
  EXPECT_EQ(std::system(("/usr/sbin/nft -f " + in).c_str()), 0) << script;
  unlink(in.c_str());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A daemon on the nft backend in the test's own directory; stopped (or
// killed) when the test ends.
class Daemon {
 public:
  explicit Daemon(const std::string& dir) : dir_(dir), conf_(dir + "/kelbo.conf"), log_(dir + "/daemon.log") {}
  ~Daemon() {
    if (pid_ > 0) testbin::StopDaemon(pid_);
  }

  // firewall: members of "firewall" after "backend", each beginning with
  // ", "; extra: more members, each line ending in ",\n".
  void Write(const std::string& firewall, const std::string& extra = "", const std::string& sock = "control.sock") {
    std::ofstream(conf_) << "{\n" << extra
                         << "  \"mode\": \"enforce\",\n"
                         << "  \"state_dir\": \"" << dir_ << "/state\",\n"
                         << "  \"event_log\": \"" << dir_ << "/events.log\",\n"
                         << "  \"control_socket\": \"" << dir_ << "/" << sock << "\",\n"
                         << "  \"http_socket\": \"" << dir_ << "/http.sock\",\n"
                         << "  \"nginx_socket\": \"\",\n"
                         << "  \"access_logs\": {\"mode\": \"off\"},\n"
                         << "  \"web\": {\"listen\": \"\"},\n"
                         << "  \"challenge\": {\"enabled\": false},\n"
                         << "  \"network\": {\"enabled\": false},\n"
                         << "  \"log_rules\": [],\n"
                         << "  \"firewall\": {\"backend\": \"nft\"" << firewall << "}\n}\n";
  }

  void Start() {
    pid_ = testbin::SpawnDaemon({.conf = conf_, .log = log_});
    ASSERT_TRUE(testkit::WaitFor([&] { return Log().find("msg=\"kelbo radi\"") != std::string::npos; }))
        << Log();
  }

  // `kelbo -c CONF args...`
  testbin::Outcome Run(std::vector<std::string> args, const std::string& conf = "") {
    args.insert(args.begin(), {"-c", conf.empty() ? conf_ : conf});
    return Kelbo(args);
  }

  // Sends SIGHUP and waits for the n-th line holding `what`.
  bool HupUntil(const std::string& what, size_t n) {
    kill(pid_, SIGHUP);
    return testkit::WaitFor([&] { return Count(Log(), what) >= n; });
  }

  // SIGTERM, then the exit status.
  int Stop() {
    const int rc = testbin::StopDaemon(pid_);
    pid_ = -1;
    return rc;
  }

  std::string Log() const { return Slurp(log_); }
  const std::string& conf() const { return conf_; }

 private:
  std::string dir_, conf_, log_;
  pid_t pid_ = -1;
};

// firewall.enabled false removes the table at the reload, the engine goes
// on deciding, and true again brings back every entry, those decided while
// the firewall was off included.
TEST(FirewallSwitch, OffAndOnAgainAcrossReloads) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwsw");
  Daemon d(tmp.path());
  d.Write("");
  d.Start();
  ASSERT_EQ(d.Run({"block", "192.0.2.7", "1h"}).status, 0);
  ASSERT_NE(Table().find("192.0.2.7"), std::string::npos) << Table();

  d.Write(", \"enabled\": false");
  testbin::Outcome r = d.Run({"reload"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Table(), "") << "the table is removed";
  EXPECT_EQ(Count(d.Log(), "level=WARN msg=\"firewall isključen (tabela uklonjena)\""), 1u) << d.Log();
  // Decisions go on while the firewall is off, and nothing reaches the kernel.
  ASSERT_EQ(d.Run({"block", "198.51.100.9", "1h"}).status, 0);
  EXPECT_EQ(Table(), "");
  boost::json::value st = boost::json::parse(d.Run({"status", "--json"}).out);
  EXPECT_EQ(st.at("engine").at("firewall"), false);
  EXPECT_EQ(st.at("engine").at("block"), 2);

  d.Write("");
  r = d.Run({"reload"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(d.Log(), "level=WARN msg=\"firewall uključen (tabela vraćena)\""), 1u) << d.Log();
  const std::string table = Table();
  EXPECT_NE(table.find("192.0.2.7"), std::string::npos) << table;
  EXPECT_NE(table.find("198.51.100.9"), std::string::npos) << table;
  EXPECT_EQ(d.Stop(), 0);
}

// A value validation refuses keeps the old configuration and its table,
// with one error line: in the log for SIGHUP, on standard error for
// `kelbo reload`.
TEST(FirewallSwitch, InvalidValueKeepsTheOldConfiguration) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwsw");
  Daemon d(tmp.path());
  d.Write("");
  d.Start();
  ASSERT_EQ(d.Run({"block", "192.0.2.7", "1h"}).status, 0);

  d.Write(", \"enabled\": false", "  \"ipv6_prefix\": 200,\n");
  ASSERT_TRUE(d.HupUntil("level=ERROR", 1)) << d.Log();
  testbin::Outcome r = d.Run({"reload"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with("greška: " + d.conf() + ": ")) << r.err;
  // A later good reload shows the refused one changed nothing.
  d.Write("", "  \"ipv6_prefix\": 56,\n");
  ASSERT_TRUE(d.HupUntil("msg=\"konfiguracija ponovo učitana\"", 1)) << d.Log();
  const std::string log = d.Log();
  EXPECT_EQ(Count(log, "level=ERROR"), 1u) << log;
  EXPECT_EQ(Count(log, "level=ERROR msg=\"reload nije uspeo, ostaje stara konfiguracija\" err=\"" + d.conf() + ": "),
            1u)
      << log;
  EXPECT_EQ(Count(log, "firewall isključen"), 0u) << log;
  EXPECT_NE(Table().find("192.0.2.7"), std::string::npos) << Table();
  EXPECT_EQ(d.Stop(), 0);
}

// A new control_socket takes effect only at the next start: the reload
// warns, the old socket goes on answering, and the new configuration's
// other values are in force.
TEST(FirewallSwitch, ChangedControlSocketWarnsAndTheOldOneAnswers) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwsw");
  const std::string dir = tmp.path();
  Daemon d(dir);
  d.Write("");
  d.Start();
  // The client finds the socket in the file it reads: keep one that names
  // the old socket.
  const std::string old_conf = dir + "/old.conf";
  std::ofstream(old_conf) << Slurp(d.conf());

  d.Write("", "  \"ipv6_prefix\": 56,\n", "new.sock");
  ASSERT_TRUE(d.HupUntil("msg=\"konfiguracija ponovo učitana\"", 1)) << d.Log();
  EXPECT_EQ(Count(d.Log(), "level=WARN msg=\"promena socket-a ili firewall tabele/backend-a važi tek posle restarta\""),
            1u)
      << d.Log();
  testbin::Outcome st = d.Run({"status", "--json"}, old_conf);
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(access((dir + "/new.sock").c_str(), F_OK), 0) << "no socket at the new path";
  // ipv6_prefix 56: a block of one IPv6 address covers its /56.
  testbin::Outcome b = d.Run({"block", "2001:db8::1", "1h"}, old_conf);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("2001:db8::/56"), std::string::npos) << b.out;
  EXPECT_NE(Table().find("2001:db8::/56"), std::string::npos) << Table();
  EXPECT_EQ(d.Stop(), 0);
}

// A switch-on that the kernel refuses leaves the firewall off and no table
// behind: the engine's rollback goes through the old setting, which removes
// the table, instead of writing the old table live. The nft used here
// refuses any script naming 198.51.100.77 and passes everything else to
// the real one.
TEST(FirewallSwitch, FailedSwitchOnLeavesNoTable) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwsw");
  const std::string dir = tmp.path();
  const std::string wrapper = dir + "/nft";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "in=$(mktemp)\n"
                            "cat >\"$in\"\n"
                            "if grep -q 198.51.100.77 \"$in\"; then rm -f \"$in\"; echo 'Error: refused' >&2; exit 1; fi\n"
                            "/usr/sbin/nft \"$@\" <\"$in\"\n"
                            "rc=$?\n"
                            "rm -f \"$in\"\n"
                            "exit $rc\n";
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  const std::string fw = ", \"nft_binary\": \"" + wrapper + "\"";
  Daemon d(dir);
  d.Write(fw + ", \"enabled\": false");
  d.Start();
  EXPECT_EQ(Table(), "");
  ASSERT_EQ(d.Run({"block", "192.0.2.7", "1h"}).status, 0);
  const boost::json::value allow = boost::json::parse(d.Run({"status", "--json"}).out).at("engine").at("allow");

  d.Write(fw, "  \"allow\": [\"198.51.100.77\"],\n");
  testbin::Outcome r = d.Run({"reload"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_EQ(Table(), "") << "no live table behind firewall.enabled false";
  EXPECT_EQ(Count(d.Log(), "firewall uključen"), 0u) << d.Log();
  boost::json::value st = boost::json::parse(d.Run({"status", "--json"}).out);
  EXPECT_EQ(st.at("engine").at("firewall"), false);
  EXPECT_EQ(st.at("engine").at("allow"), allow) << "the old configuration stays";
  // Blocks made after it still do not reach the kernel.
  ASSERT_EQ(d.Run({"block", "192.0.2.8", "1h"}).status, 0);
  EXPECT_EQ(Table(), "");

  // Without the refused address the switch-on writes every entry.
  d.Write(fw);
  r = d.Run({"reload"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table = Table();
  EXPECT_NE(table.find("192.0.2.7"), std::string::npos) << table;
  EXPECT_NE(table.find("192.0.2.8"), std::string::npos) << table;
  EXPECT_EQ(d.Stop(), 0);
}

constexpr std::string_view kRemoved =
    "nftables tabela inet {} je obrisana (blokade, liste, captcha preusmeravanje, mrežni limiti).\n"
    "Daemon je vraća pri sledećem startu.\n";

std::string Removed(const std::string& table) {
  std::string s(kRemoved);
  return s.replace(s.find("{}"), 2, table);
}

// With no daemon: the table goes, and a second run succeeds the same way.
TEST(FwOff, RemovesTheTableAndRepeats) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwoff");
  Daemon d(tmp.path());
  d.Write(", \"table\": \"kelbo_t\"");
  Nft("table inet kelbo_t {\n  set block4 { type ipv4_addr; flags interval; elements = { 192.0.2.7 }; }\n}\n");
  ASSERT_NE(Table("kelbo_t"), "");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testbin::Outcome o = d.Run({"fw-off"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Removed("kelbo_t"));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Table("kelbo_t"), "");
  }
}

// A configuration that does not load: the warning, then the built-in
// table, not the one the broken file names.
TEST(FwOff, BrokenConfigurationRemovesTheDefaultTable) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwoff");
  Daemon d(tmp.path());
  d.Write(", \"table\": \"other\"", "  \"ipv6_prefix\": 200,\n");
  Nft("table inet kelbo { }\ntable inet other { }\n");
  testbin::Outcome o = d.Run({"fw-off"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Removed("kelbo"));
  EXPECT_TRUE(o.err.starts_with("upozorenje: konfiguracija nije učitana, koristim podrazumevanu tabelu: " + d.conf() +
                                ": "))
      << o.err;
  EXPECT_EQ(Table("kelbo"), "");
  EXPECT_NE(Table("other"), "");
}

// While the daemon answers, fw-off refuses and the table stays; --force
// (anywhere after the word) removes it all the same.
TEST(FwOff, RefusesWhileTheDaemonAnswersUnlessForced) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwoff");
  Daemon d(tmp.path());
  d.Write("");
  d.Start();
  ASSERT_EQ(d.Run({"block", "192.0.2.7", "1h"}).status, 0);

  testbin::Outcome o = d.Run({"fw-off"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "greška: daemon radi i vratio bi tabelu za nekoliko sekundi. Prvo:\n"
            "  systemctl stop kelbo kelbo-http.socket kelbo-nginx.socket && kelbo fw-off\n"
            "(ili kelbo fw-off --force, pa tabela ostaje obrisana samo do sledeće provere)\n");
  EXPECT_NE(Table().find("192.0.2.7"), std::string::npos);

  o = d.Run({"fw-off", "x", "--force"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Removed("kelbo"));
  EXPECT_EQ(Table(), "");
  EXPECT_EQ(d.Stop(), 0);
}

// A socket that takes the connection but never answers is no daemon: after
// the 3 s wait the table goes.
TEST(FwOff, SilentSocketCountsAsNoDaemon) {
  IN_PRIVATE_NAMESPACE();
  const testkit::TempDir tmp("kelbo-fwoff");
  const std::string dir = tmp.path();
  Daemon d(dir);
  d.Write("");
  sys::Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<sys::UnixAddr> a = sys::MakeUnixAddr(dir + "/control.sock");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(bind(listener.get(), a->get(), a->len), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  Nft("table inet kelbo { }\n");
  testbin::Outcome o = d.Run({"fw-off"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Removed("kelbo"));
  EXPECT_EQ(Table(), "");
}

}  // namespace
}  // namespace kelbo::cli
