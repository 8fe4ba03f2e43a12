// The control panel end to end: the real daemon serves its HTTPS panel,
// real curl and openssl talk to it, the real command line reads what the
// panel did. Each test runs itself again inside a private network
// namespace (unshare -n, as root) with loopback up, so the panel's port
// and the nftables table are the test's own; a second namespace joined by
// a veth pair stands for a browser on another machine (192.0.2.10). The
// child is also the first process of a PID namespace of its own: however
// it ends, even by a signal that skips every destructor, the kernel ends
// the daemon and every other process it started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "testkit/nftset.h"
#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "anina-lozinka-1";

bool InPanelChild() { return std::getenv("KELBO_PANEL_NS_CHILD") != nullptr; }

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string WhyNotHere() {
  if (geteuid() != 0) return "needs root for network namespaces";
  for (const char* tool : {"curl", "openssl", "unshare", "nsenter", "ip", "nft"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      return std::string(tool) + " is not installed";
    }
  }
  return "";
}

void RunInNamespace() {
  const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_PANEL_NS_CHILD", {"-n"});
  EXPECT_EQ(run.status, 0) << run.out;
}

#define PANEL_IN_NAMESPACE()                              \
  do {                                                    \
    if (!InPanelChild()) {                                \
      if (std::string why = WhyNotHere(); !why.empty()) { \
        GTEST_SKIP() << why;                              \
      }                                                   \
      RunInNamespace();                                   \
      return;                                             \
    }                                                     \
  } while (0)

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  std::string err;  // curl's own message when it got no answer
};

struct PanelSetup {
  std::string listen = "127.0.0.1:18540";
  std::string allow = "[]";
  std::string backend = "dry";
  std::string tls;  // "tls_cert" and "tls_key" members, each ending in ",\n"
  std::string update_url;
};

// The daemon with its panel on a configuration of the test's directory.
class PanelHost {
 public:
  testkit::TempDir dir{"kelbo-panel"};
  const std::string conf = dir.Path("kelbo.conf");
  const std::string log = dir.Path("daemon.log");

  PanelHost() {
    if (std::system("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
  }
  ~PanelHost() {
    if (pid_ > 0) testbin::StopDaemon(pid_);
  }

  void Write(const PanelSetup& s) {
    setup_ = s;
    std::ofstream(conf) << "{\n"
                        << "  \"mode\": \"enforce\",\n"
                        << "  \"state_dir\": \"" << dir.Path("state") << "\",\n"
                        << "  \"event_log\": \"" << dir.Path("events.log") << "\",\n"
                        << "  \"control_socket\": \"" << dir.Path("control.sock") << "\",\n"
                        << "  \"http_socket\": \"" << dir.Path("http.sock") << "\",\n"
                        << "  \"nginx_socket\": \"" << dir.Path("nginx.sock") << "\",\n"
                        << "  \"access_logs\": {\"mode\": \"off\"},\n"
                        << "  \"challenge\": {\"enabled\": false},\n"
                        << "  \"bot_verify\": {\"enabled\": false},\n"
                        << "  \"update\": {\"url\": \"" << s.update_url << "\"},\n"
                        << "  \"firewall\": {\"backend\": \"" << s.backend << "\"},\n"
                        << "  \"web\": {\n" << s.tls << "    \"listen\": \"" << s.listen << "\",\n"
                        << "    \"users_file\": \"" << dir.Path("web-users") << "\",\n"
                        << "    \"allow\": " << s.allow << "\n  }\n}\n";
  }

  // Starts the daemon and waits until the panel takes connections on
  // loopback (with an allow list that leaves loopback out, it closes them
  // as it takes them).
  void Start() {
    testbin::Notify notify(dir.Path("notify.sock"));
    pid_ = testbin::SpawnDaemon({.conf = conf, .log = log, .notify = notify.path()});
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
    ASSERT_TRUE(testkit::WaitFor([&] { return Answers(setup_.listen); })) << testbin::Slurp(log);
  }
  // Whether a panel listens on the port of `listen` on loopback: a TCP
  // connection, since an allow list without loopback closes it at once.
  bool Answers(const std::string& listen) {
    const std::string port = listen.substr(listen.rfind(':') + 1);
    return Sh("timeout 5 bash -c '</dev/tcp/127.0.0.1/" + port + "' 2>/dev/null && echo up") == "up\n";
  }
  // Whether the daemon still runs (it has not ended or been killed).
  bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // SIGTERM; the time until the daemon ended and its exit status (-1 after
  // a signal, -2 when it had to be killed after 30 s).
  std::pair<std::chrono::milliseconds, int> StopTimed() {
    const auto t0 = std::chrono::steady_clock::now();
    const int st = testbin::StopDaemon(pid_, std::chrono::seconds(30));
    pid_ = -1;
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), st};
  }

  testbin::Outcome Kelbo(std::vector<std::string> args, const std::string& input = "/dev/null") {
    args.insert(args.begin(), {"-c", conf});
    return testbin::Kelbo(args, input);
  }

  // One request through curl with its own cookie jar; `prefix` runs curl
  // elsewhere (nsenter). A password's hash (PBKDF2, 600,000 rounds) costs
  // about 4 s of CPU under AddressSanitizer, whose allocator OpenSSL calls
  // in every round, and a loaded machine gives the daemon a fraction of a
  // core: the bound is well above that.
  Answer Curl(const std::string& url, const std::string& extra = "", const std::string& prefix = "") {
    const std::string h = dir.Path("h.txt"), b = dir.Path("b.txt"), e = dir.Path("e.txt"), jar = dir.Path("jar");
    ::unlink(h.c_str());
    ::unlink(b.c_str());
    const std::string code = Sh(prefix + " curl -sSk --max-time 120 -D " + h + " -o " + b + " -b " + jar + " -c " +
                                jar + " -w '%{http_code}' " + extra + " '" + url + "' 2>" + e);
    return {std::atoi(code.c_str()), testbin::Slurp(h), testbin::Slurp(b), testbin::Slurp(e)};
  }
  void ForgetCookies() { ::unlink(dir.Path("jar").c_str()); }

  Answer Login(const std::string& base, const std::string& password, const std::string& prefix = "") {
    return Curl(base + "/login", "--data-urlencode user=ana --data-urlencode password=" + password, prefix);
  }
  // The session's CSRF token from the panel page.
  std::string Csrf(const std::string& base) {
    const Answer a = Curl(base + "/");
    const std::string tag = "<meta name=\"csrf\" content=\"";
    const size_t at = a.body.find(tag);
    return at == std::string::npos ? "" : a.body.substr(at + tag.size(), 43);
  }

 private:
  PanelSetup setup_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The SHA-256 fingerprint of the certificate a new TLS connection gets,
// as web-info prints it.
std::string ServedFingerprint(const std::string& hostport) {
  const std::string out = Sh("openssl s_client -connect " + hostport + " </dev/null 2>/dev/null | openssl x509 -noout "
                             "-fingerprint -sha256 2>/dev/null");
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return "";
  return out.substr(eq + 1, out.find_last_not_of("\n") - eq);
}

std::string WebInfoFingerprint(PanelHost& h) {
  const testbin::Outcome info = h.Kelbo({"web-info"});
  const size_t at = info.out.find("SHA-256:");
  if (at == std::string::npos) return "";
  const size_t start = info.out.find_first_not_of(' ', at + 8);
  return info.out.substr(start, info.out.find('\n', start) - start);
}

// A self-signed ECDSA pair made by openssl at path.crt and path.key.
void MakePair(const std::string& path, const std::string& cn) {
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=" +
                         cn + " -keyout " + path + ".key -out " + path + ".crt >/dev/null 2>&1")
                            .c_str()),
            0);
}

TEST(RealPanel, SetupLinkFirstAccountLoginBlockAndCertificate) {
  PANEL_IN_NAMESPACE();
  PanelHost h;
  h.Write({});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string base = "https://127.0.0.1:18540";

  // No account yet: the panel sends everybody to the wizard.
  EXPECT_EQ(h.Curl(base + "/").status, 303);
  testbin::Outcome link = h.Kelbo({"setup-link", "--url"});
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string prefix = base + "/setup#";
  ASSERT_EQ(link.out.rfind(prefix, 0), 0u) << link.out;
  const std::string code = link.out.substr(prefix.size(), link.out.size() - prefix.size() - 1);
  ASSERT_EQ(code.size(), 43u) << link.out;

  const std::string json = "-H 'Content-Type: application/json' ";
  EXPECT_EQ(h.Curl(base + "/setup/api/user", json + "-d '{\"token\":\"pogresan-kod\",\"user\":\"ana\",\"password\":\"" +
                                                 kPassword + "\"}'")
                .status,
            401);
  Answer made = h.Curl(base + "/setup/api/user",
                       json + "-d '{\"token\":\"" + code + "\",\"user\":\"ana\",\"password\":\"" + kPassword + "\"}'");
  ASSERT_EQ(made.status, 200) << made.body << made.err << testbin::Slurp(h.log);
  EXPECT_NE(made.body.find("\"user\":\"ana\""), std::string::npos) << made.body;
  // The code is used up: the links are now the login's.
  EXPECT_EQ(h.Kelbo({"setup-link", "--url"}).out, base + "/\n");

  // A login of its own over TLS: the session cookie and the guard's headers.
  h.ForgetCookies();
  EXPECT_EQ(h.Curl(base + "/").status, 303);
  Answer wrong = h.Login(base, "pogresna-lozinka");
  EXPECT_EQ(wrong.status, 401) << wrong.headers;
  Answer in = h.Login(base, kPassword);
  ASSERT_EQ(in.status, 303) << in.headers << in.body;
  EXPECT_NE(in.headers.find("Set-Cookie: kelbo_s="), std::string::npos) << in.headers;
  EXPECT_NE(in.headers.find("; Path=/; Max-Age=43200; Secure; HttpOnly; SameSite=Strict"), std::string::npos)
      << in.headers;
  for (const char* header : {"X-Frame-Options: DENY", "X-Content-Type-Options: nosniff", "Referrer-Policy: same-origin",
                             "Content-Security-Policy: default-src 'none';"}) {
    EXPECT_NE(in.headers.find(header), std::string::npos) << header << "\n" << in.headers;
  }
  // Logged in before the wizard was finished: the wizard; after
  // setup-done, the panel.
  Answer wizard = h.Curl(base + "/");
  EXPECT_EQ(wizard.status, 303);
  EXPECT_NE(wizard.headers.find("Location: /setup"), std::string::npos) << wizard.headers;
  ASSERT_EQ(h.Kelbo({"setup-done"}).status, 0);
  const std::string csrf = h.Csrf(base);
  ASSERT_EQ(csrf.size(), 43u);

  // The block needs the session's token and the same origin.
  const std::string block = json + "-d '{\"subject\":\"192.0.2.50\",\"duration\":\"1h\",\"reason\":\" sken \"}' ";
  EXPECT_EQ(h.Curl(base + "/api/block", block).status, 403);
  EXPECT_EQ(h.Curl(base + "/api/block", block + "-H 'X-CSRF-Token: " + std::string(43, 'A') + "'").status, 403);
  EXPECT_EQ(h.Curl(base + "/api/block", block + "-H 'X-CSRF-Token: " + csrf + "' -H 'Origin: https://drugi.example'")
                .status,
            403);
  EXPECT_EQ(h.Curl(base + "/api/block", "-X GET").status, 405);
  EXPECT_EQ(h.Kelbo({"list"}).out.find("192.0.2.50"), std::string::npos) << "no refused request reached the daemon";
  Answer blocked = h.Curl(base + "/api/block", block + "-H 'X-CSRF-Token: " + csrf + "'");
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(blocked.body.rfind("{\"ok\":true", 0), 0u) << blocked.body;
  const testbin::Outcome list = h.Kelbo({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("192.0.2.50"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("web/ana: sken"), std::string::npos) << list.out;
  EXPECT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(h.log).find("web: akcija") != std::string::npos; }))
      << testbin::Slurp(h.log);
  // The decision is in the events file, read back by the panel and by
  // kelbo events.
  Answer events;
  EXPECT_TRUE(testkit::WaitFor([&] {
    events = h.Curl(base + "/api/events", json + "-d '{\"mode\":\"block\"}' -H 'X-CSRF-Token: " + csrf + "'");
    return events.body.find("192.0.2.50") != std::string::npos;
  })) << events.body;
  const testbin::Outcome cli = h.Kelbo({"events", "192.0.2.50"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.out.rfind("VREME", 0), 0u) << cli.out;
  EXPECT_NE(cli.out.find("block"), std::string::npos) << cli.out;
  EXPECT_NE(cli.out.find("web/ana: sken"), std::string::npos) << cli.out;

  // The certificate a new connection gets is the one web-info names.
  const std::string served = ServedFingerprint("127.0.0.1:18540");
  EXPECT_EQ(served.size(), 95u) << served;
  EXPECT_EQ(served, WebInfoFingerprint(h));
  EXPECT_EQ(h.Curl(base + "/nema").status, 404);
}

// A configured pair swapped on disk reaches new connections after a
// reload; a connection opened before keeps working on the old one. The
// open connection has answered a first request before the reload: a
// connection still without its first request head is closed after the
// head's time (10 s), which a reload on a loaded machine may outlast.
TEST(RealPanel, SwappedPairForNewConnectionsOnly) {
  PANEL_IN_NAMESPACE();
  // A connection the server closed shows as a failed write, not as the
  // test's death.
  ::signal(SIGPIPE, SIG_IGN);
  PanelHost h;
  MakePair(h.dir.Path("prvi"), "prvi.test");
  MakePair(h.dir.Path("drugi"), "drugi.test");
  PanelSetup s;
  s.tls = "    \"tls_cert\": \"" + h.dir.Path("panel.crt") + "\",\n    \"tls_key\": \"" + h.dir.Path("panel.key") + "\",\n";
  fs::copy_file(h.dir.Path("prvi.crt"), h.dir.Path("panel.crt"));
  fs::copy_file(h.dir.Path("prvi.key"), h.dir.Path("panel.key"));
  h.Write(s);
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string first = ServedFingerprint("127.0.0.1:18540");
  ASSERT_EQ(first, WebInfoFingerprint(h));

  // An open connection: s_client reading a FIFO the test writes to.
  const std::string fifo = h.dir.Path("in.fifo"), seen = h.dir.Path("open.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testbin::Process client;
  {
    const std::string cmd = "exec openssl s_client -quiet -connect 127.0.0.1:18540 <" + fifo + " >" + seen + " 2>&1";
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    client = testbin::Process(pid);
  }
  const sys::Fd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(w.valid());
  const auto answers = [&] {
    const std::string text = testbin::Slurp(seen);
    int n = 0;
    for (size_t at = text.find("HTTP/1.1 303"); at != std::string::npos; at = text.find("HTTP/1.1 303", at + 1)) ++n;
    return n;
  };
  const std::string head = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:18540\r\n";
  const std::string again = head + "\r\n", last = head + "Connection: close\r\n\r\n";
  ASSERT_EQ(::write(w.get(), again.data(), again.size()), static_cast<ssize_t>(again.size()));
  ASSERT_TRUE(testkit::WaitFor([&] { return answers() == 1; })) << testbin::Slurp(seen);
  EXPECT_NE(testbin::Slurp(seen).find("prvi.test"), std::string::npos) << testbin::Slurp(seen);

  fs::copy_file(h.dir.Path("drugi.crt"), h.dir.Path("panel.crt"), fs::copy_options::overwrite_existing);
  fs::copy_file(h.dir.Path("drugi.key"), h.dir.Path("panel.key"), fs::copy_options::overwrite_existing);
  const testbin::Outcome reload = h.Kelbo({"reload"});
  ASSERT_EQ(reload.status, 0) << reload.err;
  std::string second;
  EXPECT_TRUE(testkit::WaitFor([&] { return (second = ServedFingerprint("127.0.0.1:18540")) != first; }));
  EXPECT_EQ(second, WebInfoFingerprint(h));

  ASSERT_EQ(::write(w.get(), last.data(), last.size()), static_cast<ssize_t>(last.size())) << testbin::Slurp(seen);
  EXPECT_TRUE(testkit::WaitFor([&] { return answers() == 2; })) << testbin::Slurp(seen);
  EXPECT_EQ(testbin::Slurp(seen).find("drugi.test"), std::string::npos);
}

// A browser on another machine: the allow list looks at the connection's
// address, and five wrong logins from it put it into the kernel's block
// set.
TEST(RealPanel, AllowListAndLoginAbuseFromAnotherNamespace) {
  PANEL_IN_NAMESPACE();
  PanelHost h;
  // The client's namespace lives as long as this sleeper.
  testbin::Process sleeper;
  pid_t ns = -1;
  {
    const char* argv[] = {"unshare", "-n", "sleep", "600", nullptr};
    ASSERT_EQ(posix_spawnp(&ns, "unshare", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    sleeper = testbin::Process(ns);
  }
  const std::string self_ns = fs::read_symlink("/proc/self/ns/net");
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/" + std::to_string(ns) + "/ns/net", ec);
    return !ec && p.string() != self_ns && fs::read_symlink("/proc/" + std::to_string(ns) + "/exe", ec).filename() == "sleep";
  }));
  const std::string in = "nsenter -t " + std::to_string(ns) + " -n";
  for (const std::string& cmd :
       {std::string("ip link add kpanel0 type veth peer name kpanel1"), "ip link set kpanel1 netns " + std::to_string(ns),
        std::string("ip addr add 192.0.2.1/24 dev kpanel0"), std::string("ip link set kpanel0 up"),
        in + " ip addr add 192.0.2.10/24 dev kpanel1", in + " ip link set kpanel1 up", in + " ip link set lo up"}) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  PanelSetup s;
  s.listen = ":18540";
  s.allow = "[\"192.0.2.10\"]";
  s.backend = "nft";
  h.Write(s);
  std::ofstream(h.dir.Path("pw.txt")) << kPassword << "\n";
  const testbin::Outcome added = h.Kelbo({"web-user", "add", "ana"}, h.dir.Path("pw.txt"));
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_NO_FATAL_FAILURE(h.Start());

  const std::string local = "https://127.0.0.1:18540", remote = "https://192.0.2.1:18540";
  // Closed as it is taken: no answer at all.
  Answer refused = h.Curl(local + "/login");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.body, "");
  // A forwarded-for header changes nothing: only the connection counts.
  EXPECT_EQ(h.Curl(local + "/login", "-H 'X-Forwarded-For: 192.0.2.10'").status, 0);
  EXPECT_EQ(h.Curl(remote + "/login", "", in).status, 200);
  EXPECT_EQ(testnft::Elements("block4").count("192.0.2.10"), 0u);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.Login(remote, "pogresna-lozinka", in).status, 401) << i;
  EXPECT_EQ(h.Login(remote, "pogresna-lozinka", in).status, 429);
  EXPECT_TRUE(testkit::WaitFor([&] { return testnft::Elements("block4").count("192.0.2.10") == 1; }))
      << testbin::Slurp(h.log);
  const testbin::Outcome list = h.Kelbo({"list"});
  EXPECT_NE(list.out.find("192.0.2.10"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("web_login"), std::string::npos) << list.out;
}

// A user "ana" with the wizard finished, logged in on `base`; the session's
// CSRF token.
std::string LoggedIn(PanelHost& h, const std::string& base) {
  h.ForgetCookies();
  const Answer in = h.Login(base, kPassword);
  EXPECT_EQ(in.status, 303) << in.headers << in.body;
  return h.Csrf(base);
}

void AddAna(PanelHost& h) {
  std::ofstream(h.dir.Path("pw.txt")) << kPassword << "\n";
  const testbin::Outcome added = h.Kelbo({"web-user", "add", "ana"}, h.dir.Path("pw.txt"));
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(h.Kelbo({"setup-done"}).status, 0);
}

// The panel's own reload after web.listen changed: the reload runs on the
// daemon's main loop, the old server answers the request that asked for it
// and then goes, the panel listens where the file says, the daemon lives.
TEST(RealPanel, ReloadFromThePanelAfterListenChanged) {
  PANEL_IN_NAMESPACE();
  PanelHost h;
  h.Write({});
  ASSERT_NO_FATAL_FAILURE(AddAna(h));
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string json = "-H 'Content-Type: application/json' -d '{}' ";
  struct Row {
    const char* name;
    std::string from, to;
  };
  const Row rows[] = {
      {"another port", "127.0.0.1:18540", "127.0.0.1:18541"},
      {"empty", "127.0.0.1:18541", ""},
  };
  for (const Row& row : rows) {
    const std::string base = "https://" + row.from;
    const std::string csrf = LoggedIn(h, base);
    ASSERT_EQ(csrf.size(), 43u) << row.name;
    PanelSetup s;
    s.listen = row.to;
    h.Write(s);
    const Answer done = h.Curl(base + "/api/reload", json + "-H 'X-CSRF-Token: " + csrf + "'");
    EXPECT_EQ(done.status, 200) << row.name << ": " << done.body << testbin::Slurp(h.log);
    EXPECT_EQ(done.body.rfind("{\"ok\":true", 0), 0u) << row.name << ": " << done.body;
    // The next reload destroys the old server once it has nothing left to do.
    const testbin::Outcome again = h.Kelbo({"reload"});
    EXPECT_EQ(again.status, 0) << row.name << ": " << again.err << testbin::Slurp(h.log);
    ASSERT_TRUE(h.Running()) << row.name << "\n" << testbin::Slurp(h.log);
    EXPECT_TRUE(testkit::WaitFor([&] { return !h.Answers(row.from); })) << row.name;
    if (!row.to.empty()) {
      EXPECT_TRUE(h.Answers(row.to)) << row.name << "\n" << testbin::Slurp(h.log);
    }
    const testbin::Outcome status = h.Kelbo({"status"});
    EXPECT_EQ(status.status, 0) << row.name << ": " << status.err;
  }
  EXPECT_EQ(h.StopTimed().second, 0) << testbin::Slurp(h.log);
}

// A listening socket that takes connections and never answers: an update
// address that hangs.
class Silent {
 public:
  explicit Silent(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) ADD_FAILURE() << "bind";
  }
  ~Silent() {
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  // Takes the connections that came; how many came so far.
  size_t Taken() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(c);
    return taken_.size();
  }

 private:
  int fd_ = -1;
  std::vector<int> taken_;
};

// A stop while a panel request and a control-socket command wait for an
// update address that never answers: both are cut short, the stop is
// bounded, the configuration file stays as it was.
TEST(RealPanel, StopDuringStuckCommandsIsBounded) {
  PANEL_IN_NAMESPACE();
  PanelHost h;
  Silent silent(18600);
  PanelSetup s;
  s.update_url = "https://127.0.0.1:18600/kelbo/";
  h.Write(s);
  const std::string conf_before = testbin::Slurp(h.conf);
  ASSERT_NO_FATAL_FAILURE(AddAna(h));
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string base = "https://127.0.0.1:18540";
  const std::string csrf = LoggedIn(h, base);
  ASSERT_EQ(csrf.size(), 43u);

  // Both in the background: the panel's check and the command line's.
  const std::string jar = h.dir.Path("jar");
  const std::string panel_cmd = "curl -sk --max-time 120 -b " + jar + " -H 'Content-Type: application/json' -d '{}' " +
                                "-H 'X-CSRF-Token: " + csrf + "' " + base + "/api/update_check >/dev/null 2>&1";
  const std::string cli_cmd = testbin::ShellQuote(KELBO_BINARY) + " -c " + h.conf + " update check >/dev/null 2>&1";
  std::vector<testbin::Process> clients;
  for (const std::string& cmd : {panel_cmd, cli_cmd}) {
    pid_t pid = -1;
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    clients.emplace_back(pid);
  }
  // One fetch: the check asked second waits for the first one's result.
  EXPECT_TRUE(testkit::WaitFor([&] { return silent.Taken() >= 1; })) << testbin::Slurp(h.log);

  const auto [took, status] = h.StopTimed();
  std::printf("stop with a stuck panel request and a stuck control command: %lld ms\n",
              static_cast<long long>(took.count()));
  // Uncut, the stuck fetch would hold the stop for its 600 s and StopTimed
  // would kill the daemon at 30 s; a cut stop of the sanitizer build on a
  // loaded machine, its leak check at exit included, takes a few seconds.
  EXPECT_EQ(status, 0) << testbin::Slurp(h.log);
  EXPECT_LT(took, std::chrono::seconds(20)) << testbin::Slurp(h.log);
  EXPECT_EQ(testbin::Slurp(h.conf), conf_before);
}

}  // namespace
}  // namespace kelbo::cli
