// The real daemon on the shipped SSH rule over /var/log/secure, on a host
// with the real systemd-journald (forwarding to a stand-in for rsyslog that
// writes /var/log/secure) and on one without: a local user's forged sshd
// lines block nobody where the journal tells who wrote them, root's do, and
// a host without journald says in `kelbo status` that the file's lines can
// be forged.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "confedit/edit.h"
#include "defconf/defconf.h"
#include "msg/msg.h"
#include "testkit/journald.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/webservers.h"

namespace kelbo::testweb {
namespace {

constexpr const char* kChild = "KELBO_JOURNAL_REAL_NS_CHILD";

// The shipped ssh rule as the "log_rules" member.
std::string ShippedSSH() {
  Result<std::optional<std::string>> rule =
      confedit::Get(defconf::Text(), {confedit::K("log_rules"), confedit::Where("name", "ssh")});
  EXPECT_TRUE(rule && *rule);
  return "  \"log_rules\": [" + (rule && *rule ? **rule : std::string("{}")) + "],\n";
}

// The log rule's member of `kelbo status --json`.
json::object LogRule(const Daemon& d) {
  Result<json::value> s = d.Json({"status"});
  if (!s) return {};
  const json::value* rules = s->as_object().if_contains("log_rules");
  if (rules == nullptr || !rules->is_array() || rules->as_array().empty()) return {};
  return rules->as_array()[0].as_object();
}

bool Rerun() {
  if (std::getenv(kChild) != nullptr) return false;
  return true;
}

TEST(JournalReal, ForgedSshdLinesBlockNobodyRootsDo) {
  if (Rerun()) {
    if (!testkit::CanRunJournald()) GTEST_SKIP() << "needs root, unshare, logger, setpriv and systemd-journald";
    const testkit::Rerun run = testkit::RerunInNamespaces(kChild, {"-m"});
    EXPECT_EQ(run.status, 0) << run.out;
    return;
  }
  ASSERT_TRUE(testkit::PrivateRunAndLog());
  testkit::TempDir tmp("kelbo-journal-real");
  testkit::Journald jd(tmp.path());
  ASSERT_TRUE(jd.Start());
  std::ofstream(testkit::kSecure) << "";
  Daemon d;
  ASSERT_TRUE(d.Start(tmp.path(), {.dgram_queue = 0, .extra = ShippedSSH()}).has_value()) << d.Log();
  ASSERT_TRUE(testkit::WaitFor([&] { return LogRule(d).if_contains("source") != nullptr; })) << d.Log();
  EXPECT_EQ(LogRule(d).at("source"), "journal") << d.Log();

  ASSERT_TRUE(testkit::Journald::Log(54321, "sshd[4242]",
                                     "Failed password for root from 203.0.113.5 port 5221 ssh2", 7));
  ASSERT_TRUE(testkit::WaitFor([] { return testkit::Journald::SecureLines() >= 7; }));
  ASSERT_TRUE(testkit::Journald::Log(0, "sshd[4243]", "Failed password for root from 203.0.113.9 port 5221 ssh2", 7));
  ASSERT_TRUE(testkit::WaitFor([&] { return !d.Events("203.0.113.9").empty(); })) << d.Log();
  EXPECT_EQ(d.Events("203.0.113.9").at(0).at("rule"), "ssh");
  // Root's lines came after the forged ones: those were read and left out.
  EXPECT_TRUE(d.Events("203.0.113.5").empty());
  EXPECT_EQ(LogRule(d).at("matches"), 7) << json::serialize(LogRule(d));
  testbin::Outcome st = testbin::Kelbo({"-c", d.conf, "status"});
  EXPECT_EQ(st.out.find(msg::F(msg::kLogSvakiKorisnikMozeUpisati, testkit::kSecure)),
            std::string::npos)
      << st.out;
  // probe reads the journal as the daemon does: root's seven lines only.
  testbin::Outcome probe = testbin::Kelbo({"-c", d.conf, "probe", "1000"});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("/var/log/secure (journal, "), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("pogodaka 7 "), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("203.0.113.9"), std::string::npos) << probe.out;
  EXPECT_EQ(probe.out.find("203.0.113.5"), std::string::npos) << probe.out;
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

TEST(JournalReal, WithoutJournaldStatusWarnsOnce) {
  if (Rerun()) {
    if (!testkit::CanRunJournald()) GTEST_SKIP() << "needs root and unshare";
    const testkit::Rerun run = testkit::RerunInNamespaces(kChild, {"-m"});
    EXPECT_EQ(run.status, 0) << run.out;
    return;
  }
  ASSERT_TRUE(testkit::PrivateRunAndLog());
  testkit::TempDir tmp("kelbo-journal-real");
  std::ofstream(testkit::kSecure) << "";
  Daemon d;
  ASSERT_TRUE(d.Start(tmp.path(), {.dgram_queue = 0, .extra = ShippedSSH()}).has_value()) << d.Log();
  const std::string warning = msg::F(msg::kLogSvakiKorisnikMozeUpisati, testkit::kSecure);
  EXPECT_EQ(LogRule(d).at("source"), "file");
  EXPECT_EQ(LogRule(d).at("warning"), json::value(warning));
  testbin::Outcome st = testbin::Kelbo({"-c", d.conf, "status"});
  const size_t at = st.out.find(warning);
  EXPECT_NE(at, std::string::npos) << st.out;
  EXPECT_EQ(st.out.find(warning, at + 1), std::string::npos) << st.out;
  // The file is still read as it is.
  {
    std::ofstream out(testkit::kSecure, std::ios::app);
    for (int i = 0; i < 7; ++i) out << "Dec 18 01:52:10 web1 sshd[4242]: Failed password for root from 203.0.113.7 port 5221 ssh2\n";
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return !d.Events("203.0.113.7").empty(); })) << d.Log();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::testweb
