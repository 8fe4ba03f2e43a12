/*
 * Drives the command words through MasterNode with a memory stream for output, then reads
 * master.conf back to see what was stored. The fixture gives each test its own directory with a
 * saved configuration, so the expected text and files are known in full. Certificate fingerprints
 * are computed again from the state directory and compared with the printed ones. The lock test
 * runs a command in a second thread, and the last test runs its own binary again in a private
 * mount namespace because the defaults point into /var/lib.
 */
#include "masterd/command.h"

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "sys/fd.h"
#include "testkit/testkit.h"
#include "webui/cert.h"

namespace kelbo::masterd {
namespace {

namespace fs = std::filesystem;

// The expected host for an empty or unspecified listening address, with the same "MASTER" fallback
// as the code under test.
std::string Host() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf[0] != '\0' ? buf : "MASTER";
}

// MasterNode's output and error.
struct Outcome {
  bool ok = false;
  std::string out, error;
};

Outcome Cmd(const std::string& path, std::vector<std::string> words) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  Result<void> r = MasterNode(path, words, out);
  // The stream sets buf and size when it is flushed or closed, so they are read only after this.
  std::fclose(out);
  // Copies the text out of the stream's buffer, which is the caller's to free.
  Outcome run{r.has_value(), std::string(buf, size), r ? "" : r.error().message()};
  std::free(buf);
  return run;
}

class MasterNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.path = path;
    c.state_dir = dir.Path("state");
    // A fixed address, so the URL in the snippet does not depend on the machine's name.
    c.listen = "192.0.2.1:9000";
    ASSERT_TRUE(SaveConfig(c).has_value());
  }
  Config Read() {
    Result<Config> c = LoadConfig(path);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
  }
  // Declared before path, whose initializer uses it; members are initialized in this order.
  testkit::TempDir dir{"master-node"};
  std::string path = dir.Path("master.conf");
};

TEST_F(MasterNodeTest, RefusalsWriteNothing) {
  // The longest name allowed. With one more letter it is among the refusals below, and alone it is
  // accepted at the end.
  const std::string name63(63, 'a');
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const Case cases[] = {
      {{}, "upotreba: kelbo master-node add <ime> [ip|cidr...] | del <ime> | list"},
      {{"add"}, "upotreba: kelbo master-node add <ime> [ip|cidr...]"},
      {{"del"}, "upotreba: kelbo master-node del <ime>"},
      {{"add", "-web"}, "ime čvora \"-web\": slova, cifre, tačka, crtica i donja crta (npr. server1)"},
      {{"add", ".web"}, "ime čvora \".web\": slova, cifre, tačka, crtica i donja crta (npr. server1)"},
      {{"add", "we b"}, "ime čvora \"we b\": slova, cifre, tačka, crtica i donja crta (npr. server1)"},
      {{"add", name63 + "b"},
       "ime čvora \"" + name63 + "b\": slova, cifre, tačka, crtica i donja crta (npr. server1)"},
      {{"add", "10.0.0.5"}, "\"10.0.0.5\" je adresa, a prvo ide ime čvora: kelbo master-node add <ime> 10.0.0.5"},
      {{"add", "web1", "10.0.0.0/8", "x"}, "\"x\" nije IP ili CIDR"},
      // Forms a lenient reader takes but the master never matches.
      {{"add", "web1", "[10.88.0.5]"}, "\"[10.88.0.5]\" nije IP ili CIDR"},
      {{"add", "web1", " 10.88.0.5"}, "\" 10.88.0.5\" nije IP ili CIDR"},
      {{"add", "web1", "10.88.0.5 "}, "\"10.88.0.5 \" nije IP ili CIDR"},
      {{"add", "web1", "10.88.0.0/024"}, "\"10.88.0.0/024\" nije IP ili CIDR"},
      {{"del", "nobody"}, "čvor \"nobody\" ne postoji"},
      {{"rename", "web1"}, "nepoznata podkomanda \"rename\""},
  };
  // Compared byte for byte after each case, so a refusal that saved the same nodes in another form
  // would show too.
  const std::string before = *files::Read(path);
  for (const Case& c : cases) {
    Outcome r = Cmd(path, c.words);
    EXPECT_FALSE(r.ok) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(*files::Read(path), before) << c.error;
  }
  // Comes after the loop because it does write the file.
  EXPECT_TRUE(Cmd(path, {"add", name63}).ok);
}

TEST_F(MasterNodeTest, AddPrintsTheSnippetAndANewKeyKeepsTheAddresses) {
  Outcome r = Cmd(path, {"add", "web1", "10.0.0.0/8", "192.0.2.7"});
  ASSERT_TRUE(r.ok) << r.error;
  Config c = Read();
  ASSERT_EQ(c.nodes.size(), 1u);
  // A copy, since c is read again below and the old key and addresses are still needed.
  const Node first = c.nodes[0];
  // NewKey writes 32 random bytes as two hex digits each, 64 in all.
  EXPECT_THAT(first.key, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(first.allow, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7"}));
  // Loads the pair that `add` made in the state directory, so the fingerprint is checked against
  // the certificate and not against MasterFingerprint itself.
  Result<webui::CertPtr> cert = webui::LoadPinnedCertificate("", "", dir.Path("state"));
  ASSERT_TRUE(cert.has_value());
  const std::string fp = webui::Fingerprint(*cert);
  ASSERT_EQ(fp.size(), 95u);
  EXPECT_EQ(r.out,
            "Čvor \"web1\" dodat. Na tom serveru u /etc/kelbo/kelbo.conf upiši:\n"
            "\n"
            "  \"master\": {\n"
            "    \"url\": \"https://192.0.2.1:9000\",\n"
            "    \"node\": \"web1\",\n"
            "    \"key\": \"" + first.key + "\",\n"
            "    \"fingerprint\": \"" + fp + "\"\n"
            "  },\n"
            "\n"
            "pa `systemctl reload kelbo`. Na masteru: `systemctl reload kelbo-master`.\n");

  // No addresses this time: the key must change while the list stays.
  r = Cmd(path, {"add", "web1"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(r.out, testing::StartsWith("Čvor \"web1\" dobio novi ključ (stari više ne važi). Na tom serveru"));
  c = Read();
  ASSERT_EQ(c.nodes.size(), 1u);
  EXPECT_NE(c.nodes[0].key, first.key);
  EXPECT_EQ(c.nodes[0].allow, first.allow);
  // The served certificate stays the one the snippet named.
  EXPECT_THAT(r.out, testing::HasSubstr(fp));

  // One address given: it takes the place of both earlier ones.
  ASSERT_TRUE(Cmd(path, {"add", "web1", "198.51.100.0/24"}).ok);
  EXPECT_EQ(Read().nodes[0].allow, std::vector<std::string>{"198.51.100.0/24"});
}

// What `add` stores is the canonical form of the word, and it lets the
// node in from that address (and keeps it out of the others' blocks).
TEST_F(MasterNodeTest, AddStoresWhatTheMasterMatches) {
  // The word as typed, the text expected in master.conf, and an address that must then be let in.
  struct Row {
    std::string word, stored, from;
  };
  const Row rows[] = {
      {"10.88.0.5", "10.88.0.5", "10.88.0.5"},
      {"fd88::5%eth0", "fd88::5", "fd88::5"},
      {"::ffff:10.88.0.6", "10.88.0.6", "10.88.0.6"},
      {"10.88.1.7/24", "10.88.1.0/24", "10.88.1.200"},
      {"FD88::0:7/64", "fd88::/64", "fd88::1234"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    // The same name in every row, so each one replaces the list of the row before and the table
    // stays at one node.
    Outcome r = Cmd(path, {"add", "web1", row.word});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out.find("Upozorenje"), std::string::npos);
    const Config c = Read();
    ASSERT_EQ(c.nodes.size(), 1u);
    EXPECT_EQ(c.nodes[0].allow, std::vector<std::string>{row.stored});
    Result<ipx::Addr> from = ipx::ParseAddr(row.from);
    ASSERT_TRUE(from.has_value());
    // Sends the stored text through the check a connecting node meets, with the key just made.
    EXPECT_TRUE(Authenticate(c.nodes, "web1", c.nodes[0].key, *from).has_value());
    EXPECT_TRUE(OverlapsAny(row.from, NodePrefixes(c.nodes)));
  }
}

// A node without an address weakens the accept-time guard: add says so.
TEST_F(MasterNodeTest, AddWithoutAnAddressWarns) {
  Outcome r = Cmd(path, {"add", "web2"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(r.out, testing::EndsWith("\nUpozorenje: čvor \"web2\" nema adresu, pa master pri prihvatanju veza ne može "
                                       "da odbije nijednu adresu i neautentifikovane veze dele mesta sa čvorovima; "
                                       "bolje: kelbo master-node add web2 <ip|cidr>\n"));
}

TEST_F(MasterNodeTest, DelAndList) {
  ASSERT_TRUE(Cmd(path, {"add", "web1", "10.0.0.0/8", "192.0.2.7"}).ok);
  // Refused for the bytes of "č", so the list below has two nodes and not three.
  ASSERT_TRUE(Cmd(path, {"add", "čvor-ne"}).ok == false);
  ASSERT_TRUE(Cmd(path, {"add", "db-server.2"}).ok);
  // Words after `list` are not looked at.
  Outcome r = Cmd(path, {"list", "ignored"});
  ASSERT_TRUE(r.ok) << r.error;
  // Nodes come in the order of the file, not by name. The second column starts at 13, two past the
  // 11 letters of "db-server.2"; "ČVOR" gets nine spaces, so letters are counted and not bytes.
  EXPECT_EQ(r.out,
            "ČVOR         DOZVOLJENE ADRESE\n"
            "web1         10.0.0.0/8, 192.0.2.7\n"
            "db-server.2  bilo koja\n");
  r = Cmd(path, {"del", "web1"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Čvor \"web1\" obrisan. `systemctl reload kelbo-master` da odmah prestane da važi.\n");
  ASSERT_EQ(Read().nodes.size(), 1u);
  EXPECT_EQ(Read().nodes[0].name, "db-server.2");

  // The missing file reads as a table without nodes, so only the heading is printed.
  r = Cmd(dir.Path("none/master.conf"), {"list"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "ČVOR  DOZVOLJENE ADRESE\n");
  // list takes no lock and makes nothing.
  EXPECT_FALSE(fs::exists(dir.Path("none")));
}

TEST_F(MasterNodeTest, WaitsForTheLockFile) {
  // flock works between separate opens of a file even within one process, so this descriptor holds
  // back the command in the other thread.
  sys::Fd held(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  Outcome r;
  std::thread t([&] { r = Cmd(path, {"add", "web1"}); });
  // Waits until a thread is inside the flock call. Without this the next check could pass merely
  // because the command had not started.
  ASSERT_TRUE(testkit::WaitFor([] { return testkit::ThreadsIn({SYS_flock}) == 1; }));
  // LoadConfig takes no lock, so the file can be read while the command waits.
  EXPECT_TRUE(Read().nodes.empty());
  ASSERT_EQ(flock(held.get(), LOCK_UN), 0);
  // r is written by the other thread and may be read only after this.
  t.join();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Read().nodes.size(), 1u);
}

TEST(MasterHostPortTest, Hosts) {
  struct Case {
    std::string listen, want;
  };
  const Case cases[] = {
      {":8545", Host() + ":8545"},
      {"0.0.0.0:8545", Host() + ":8545"},
      {"[::]:9000", Host() + ":9000"},
      {"[2001:db8::1]:9000", "[2001:db8::1]:9000"},
      {"192.0.2.1:9000", "192.0.2.1:9000"},
      {"master.example:443", "master.example:443"},
      {"192.0.2.1:", "192.0.2.1:8545"},
      {"2001:db8::1", Host() + ":8545"},
      {"nonsense", Host() + ":8545"},
  };
  for (const Case& c : cases) EXPECT_EQ(MasterHostPort(c.listen), c.want) << c.listen;
}

TEST(MasterFingerprintTest, EmptyWithAConfiguredCertificate) {
  testkit::TempDir dir;
  Config c;
  c.state_dir = dir.Path("state");
  // The first call makes the pair in the state directory; the second must find it there and give
  // the same value.
  const std::string fp = MasterFingerprint(c);
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_EQ(MasterFingerprint(c), fp);
  // A path being set is enough to empty the result; the certificate is not read.
  c.tls_cert = dir.Path("state/web.crt");
  EXPECT_EQ(MasterFingerprint(c), "");
}

// Without master.conf the defaults hold, the state directory in
// /var/lib: in a private mount namespace with a tmpfs laid over it.
TEST(MasterNodeDefaultsTest, AddWithoutAConfiguration) {
  // The test runs twice: the parent starts this binary again under unshare with the variable set,
  // and the child, seeing it, goes on to the real checks.
  if (getenv("KELBO_MASTER_NS_CHILD") == nullptr) {
    if (geteuid() != 0 || std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "needs root and unshare";
    testkit::TempDir tmp;
    const std::string log = tmp.Path("out.log");
    // Private propagation keeps the child's mount from reaching the host's mount table.
    const std::string cmd = "KELBO_MASTER_NS_CHILD=1 unshare -m --propagation private " +
                            fs::read_symlink("/proc/self/exe").string() +
                            " --gtest_filter=MasterNodeDefaultsTest.AddWithoutAConfiguration >" + log + " 2>&1";
    // The child's output goes to a file, so its own failures are shown with the parent's.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << *files::Read(log);
    return;
  }
  // Done only in the child: it covers the real /var/lib and goes away with the namespace.
  ASSERT_EQ(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << errno;
  testkit::TempDir dir;
  // Its directory does not exist yet, so `add` has to make it before it can open the lock file.
  const std::string path = dir.Path("etc/master.conf");
  Outcome r = Cmd(path, {"add", "web1"});
  ASSERT_TRUE(r.ok) << r.error;
  Result<webui::CertPtr> cert = webui::LoadPinnedCertificate("", "", "/var/lib/kelbo-master");
  ASSERT_TRUE(cert.has_value());
  EXPECT_THAT(r.out, testing::HasSubstr("    \"url\": \"https://" + Host() + ":8545\",\n"));
  EXPECT_THAT(r.out, testing::HasSubstr("    \"fingerprint\": \"" + webui::Fingerprint(*cert) + "\"\n"));
  Result<Config> c = LoadConfig(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // `add` wrote the defaults into the file along with the node, and they are read back from there.
  EXPECT_EQ(c->listen, ":8545");
  EXPECT_EQ(c->state_dir, "/var/lib/kelbo-master");
  EXPECT_EQ(c->min_reports, 1);
  EXPECT_EQ(c->max_ttl.D(), std::chrono::hours(24));
  ASSERT_EQ(c->nodes.size(), 1u);
  EXPECT_TRUE(c->nodes[0].allow.empty());
}

}  // namespace
}  // namespace kelbo::masterd
