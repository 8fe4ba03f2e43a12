/*
 * Tests the web panel commands by calling them in-process, at a real terminal and inside network
 * namespaces. The fixtures write a configuration into a temporary directory and check that it
 * loads, because a fallback to the defaults would reach the host's own files. Piped input goes
 * through WebUserTest::Run; for the password prompt, Pty starts this same test program under
 * `script`, limited to WebUserHelper.Add, and reads the transcript. UrlHosts runs in a forked
 * child with interfaces of its own, and that test is skipped where namespaces cannot be made.
 */
#include "webcmd/webcmd.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "config/load.h"
#include "jsonr/decode.h"
#include "timex/time.h"
#include "testkit/testkit.h"
#include "webui/users.h"

namespace kelbo::webcmd {
namespace {

// A file that does not exist gives an empty string, which lets Pty::WaitFor poll before `script`
// has created the transcript.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// control_socket names a socket that nothing listens on, so the reload after "add" fails and its
// message stays out of the expected output.
class WebUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = dir.Path("kelbo.conf");
    std::ofstream(cfg) << "{\"state_dir\": \"" << dir.Path("state") << "\", \"control_socket\": \"" << dir.Path("nema.sock")
                       << "\", \"web\": {\"users_file\": \"" << dir.Path("web-users") << "\"}}\n";
    // A configuration that does not load would send the commands to the
    // host's own files.
    auto loaded = config::Load(cfg);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->web.users_file, dir.Path("web-users"));
  }
  // Runs web-user with `input` on a pipe; the output in *out.
  Result<void> Run(std::vector<std::string> args, const std::string& input, std::string* out) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Written in full before anything reads, so the input has to fit the pipe's buffer; the
    // longest here, 5000 bytes, does on Linux.
    EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Without this close the reader would wait for more instead of meeting the end of input.
    close(p[1]);
    FILE* in = fdopen(p[0], "r");
    char* buf = nullptr;
    size_t len = 0;
    // buf and len are settled by fclose, so they are read after it; the buffer is then ours to
    // free.
    FILE* o = open_memstream(&buf, &len);
    FILE* e = fopen("/dev/null", "w");
    Result<void> r = WebUser(cfg, args, in, o, e);
    fclose(in);
    fclose(o);
    fclose(e);
    *out = std::string(buf, len);
    free(buf);
    return r;
  }
  testkit::TempDir dir{"webcmd"};
  std::string cfg;
};

TEST_F(WebUserTest, PipeGivesOneLineWithoutPrompts) {
  // The directory must exist first, or the stream below could not create the setup code file and
  // the later check for its removal would prove nothing.
  ASSERT_EQ(mkdir(dir.Path("state").c_str(), 0700), 0);
  std::ofstream(dir.Path("state/setup-token")) << "{}";
  std::string out;
  ASSERT_TRUE(Run({"add", "ana"}, "lozinka-preko-cevi\r\n", &out));
  EXPECT_EQ(out, "Korisnik ana je sačuvan u " + dir.Path("web-users") + ".\n");  // no prompt, no daemon
  auto users = webui::ReadUsers(dir.Path("web-users"));
  ASSERT_TRUE(users);
  // The "\r\n" sent above must not be part of the stored password.
  EXPECT_TRUE(webui::CheckPassword(users->at("ana"), "lozinka-preko-cevi"));
  struct stat st {};
  // A successful "add" has removed the setup code.
  EXPECT_NE(stat(dir.Path("state/setup-token").c_str(), &st), 0);

  // "ls" and "rm" are the short forms of "list" and "del"; the long "list" follows at the end.
  ASSERT_TRUE(Run({"ls"}, "", &out));
  EXPECT_EQ(out, "ana\n");
  ASSERT_TRUE(Run({"rm", "ana"}, "", &out));
  EXPECT_EQ(out, "Korisnik ana je obrisan; njegove sesije su odmah nevažeće.\n");
  ASSERT_TRUE(Run({"list"}, "", &out));
  EXPECT_EQ(out, "Nema korisnika. Dodaj: kelbo web-user add admin\n");
}

// The longest password a pipe gives is taken whole, with its line end
// (the longest one, "\r\n", read past the full buffer) or at the end of
// input.
TEST_F(WebUserTest, PipeTakesTheLongestPasswordWhole) {
  for (const std::string& end : {std::string("\r\n"), std::string()}) {
    // 4094 + 1 = 4095 bytes, the limit itself. The different last character would show a password
    // cut by one byte.
    const std::string pw = std::string(4094, 'x') + "y";
    std::string out;
    ASSERT_TRUE(Run({"add", "ana"}, pw + end, &out)) << end.size();
    auto users = webui::ReadUsers(dir.Path("web-users"));
    ASSERT_TRUE(users);
    EXPECT_TRUE(webui::CheckPassword(users->at("ana"), pw)) << end.size();
  }
}

// Each row fails, and its message is compared whole. The rows share one directory, so none of them
// may leave an account behind that changes a later one. The row with 4096 characters is one over
// the limit: 4095 fill the buffer and the next byte read is another "x", not a line end.
TEST_F(WebUserTest, Refusals) {
  struct Row {
    std::vector<std::string> args;
    std::string input, want;
  } rows[] = {
      {{}, "", "upotreba: kelbo web-user add <ime> | del <ime> | list"},
      {{"add"}, "", "upotreba: kelbo web-user add <ime>"},
      {{"passwd"}, "", "upotreba: kelbo web-user add <ime>"},
      {{"del"}, "", "upotreba: kelbo web-user del <ime>"},
      {{"frob"}, "", "nepoznata podkomanda \"frob\""},
      {{"add", "ana"}, "", "lozinka nije prosleđena na stdin"},
      {{"add", "ana"}, "kratka\n", "lozinka mora imati bar 12 znakova"},
      {{"add", "ana"}, std::string(4096, 'x') + "\n", "lozinka je duža od 4095 bajtova; ništa nije sačuvano"},
      {{"add", "ana"}, std::string(5000, 'x'), "lozinka je duža od 4095 bajtova; ništa nije sačuvano"},
  };
  for (const Row& r : rows) {
    std::string out;
    auto got = Run(r.args, r.input, &out);
    ASSERT_FALSE(got) << r.want;
    EXPECT_EQ(got.error().message(), r.want);
  }
}

// A users file others may read or write is refused, with the fix named,
// by every subcommand: nothing of it is listed, kept or changed.
TEST_F(WebUserTest, PlantedFileIsRefusedWithTheFix) {
  const std::string path = dir.Path("web-users");
  std::ofstream(path) << "evil:pbkdf2-sha256$10000$c29s$AAAA\n";
  // Set explicitly, since the mode of a file just created depends on the umask.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const std::string want = path + ": fajl nije samo programov";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"add", "ana"}, {"del", "evil"}}) {
    std::string out;
    auto got = Run(args, "lozinka-preko-cevi\n", &out);
    ASSERT_FALSE(got) << args[0];
    // rfind with position 0 tests for a prefix; the rest of the message is left open except for
    // the chmod command checked next.
    EXPECT_EQ(got.error().message().rfind(want, 0), 0u) << got.error().message();
    EXPECT_NE(got.error().message().find("chmod 600 " + path), std::string::npos) << got.error().message();
  }
  // Byte for byte as planted, so neither "add" nor "del" rewrote it.
  EXPECT_EQ(Slurp(path), "evil:pbkdf2-sha256$10000$c29s$AAAA\n");
}

// Entry points run through `script`, on a terminal of their own.
TEST(WebUserHelper, Add) {
  // Only ever on a test's own configuration, never the host's defaults.
  const char* cfg = getenv("KELBO_WEBCMD_CFG");
  if (cfg == nullptr || !config::Load(cfg)) exit(2);
  Result<void> r = WebUser(cfg, {"add", "ana"}, stdin, stdout, stderr);
  if (!r) fprintf(stderr, "greška: %s\n", r.error().message().c_str());
  exit(r ? 0 : 1);
}

// `script` on a pipe: what the test writes goes to the terminal; the
// transcript is read back.
class Pty {
 public:
  // The options keep `script` quiet, write the transcript out after each output, pass on the exit
  // code and name the command. The flushing matters, as WaitFor reads the file while the command
  // still runs.
  Pty(const std::string& command, const std::string& transcript) : transcript_(transcript) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[0], 0);
      // The child must not hold the write end itself, or closing in_ in the parent would not bring
      // the end of input.
      close(p[1]);
      // The transcript file is what the tests read, so the copy on standard output is thrown away.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execlp("script", "script", "-qfec", command.c_str(), transcript.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[0]);
    in_ = p[1];
  }
  // Cleans up when a failed ASSERT leaves the test before Finish. The pipe is closed before the
  // wait, because `script` may go on waiting for input until then.
  ~Pty() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Searches the whole transcript, so text that appeared earlier counts too; a test has to wait
  // for words not yet shown.
  bool WaitFor(const std::string& text) {
    return testkit::WaitFor([&] { return Slurp(transcript_).find(text) != std::string::npos; });
  }
  void Type(const std::string& s) { EXPECT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string Finish() {
    close(in_);
    // The -1 here and in pid_ tells the destructor that nothing is left to close or wait for.
    in_ = -1;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return Slurp(transcript_);
  }

 private:
  std::string transcript_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// The path of the running test program, or "" on failure. readlink adds no terminator, so the
// string is built from the returned length.
std::string Self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(WebUserTest, TerminalAsksTwiceAndNeverShowsThePassword) {
  // Set before Pty forks, since the helper inherits the variable through `script` and the shell.
  setenv("KELBO_WEBCMD_CFG", cfg.c_str(), 1);
  Pty pty(Self() + " --gtest_filter=WebUserHelper.Add", dir.Path("transcript"));
  // Typing has to wait for the prompt: echo is off by the time it shows, and anything typed sooner
  // could land in the transcript.
  ASSERT_TRUE(pty.WaitFor("Lozinka (bar 12 znakova): "));
  pty.Type("tajna-sa-terminala\n");
  ASSERT_TRUE(pty.WaitFor("Ponovi lozinku: "));
  pty.Type("tajna-sa-terminala\n");
  const std::string t = pty.Finish();
  EXPECT_NE(t.find("Korisnik ana je sačuvan"), std::string::npos) << t;
  // The transcript holds what the terminal showed, so an echoed password would be found here.
  EXPECT_EQ(t.find("tajna-sa-terminala"), std::string::npos) << t;
  auto users = webui::ReadUsers(dir.Path("web-users"));
  ASSERT_TRUE(users);
  EXPECT_TRUE(webui::CheckPassword(users->at("ana"), "tajna-sa-terminala"));
  unsetenv("KELBO_WEBCMD_CFG");
}

TEST_F(WebUserTest, EchoComesBackAfterCtrlC) {
  setenv("KELBO_WEBCMD_CFG", cfg.c_str(), 1);
  // The shell ignores the interrupt and lives on to show the terminal's
  // settings; the prompt sets its own handler.
  Pty pty("trap '' INT; " + Self() + " --gtest_filter=WebUserHelper.Add; stty -a", dir.Path("transcript"));
  ASSERT_TRUE(pty.WaitFor("Lozinka (bar 12 znakova): "));
  // The terminal turns this byte, Ctrl-C, into SIGINT for the processes in its foreground.
  pty.Type("\x03");
  // "speed" opens the output of `stty -a`, so it shows that the helper is gone.
  ASSERT_TRUE(pty.WaitFor("speed"));
  const std::string t = pty.Finish();
  // Split into whole words from there on, so that "echoe" or "echok" is not mistaken for "echo".
  std::istringstream words(t.substr(t.find("speed")));
  bool echo = false, off = false;
  for (std::string w; words >> w;) {
    echo = echo || w == "echo";
    off = off || w == "-echo";
  }
  EXPECT_TRUE(echo) << t;
  EXPECT_FALSE(off) << t;
  struct stat st {};
  EXPECT_NE(stat(dir.Path("web-users").c_str(), &st), 0);  // nothing written
  unsetenv("KELBO_WEBCMD_CFG");
}

TEST(UrlHosts, AGivenHostIsAlone) {
  EXPECT_EQ(UrlHosts("10.0.0.5"), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(UrlHosts("2001:db8::1"), std::vector<std::string>{"2001:db8::1"});
  for (const char* every : {"", "0.0.0.0", "::"}) {
    const auto hosts = UrlHosts(every);
    ASSERT_FALSE(hosts.empty());
    if (hosts == std::vector<std::string>{"127.0.0.1"}) continue;  // a host with loopback only
    for (const std::string& h : hosts) {
      EXPECT_NE(h.rfind("127.", 0), 0u) << "loopback listed beside others: " << h;
      EXPECT_EQ(h.find(':'), std::string::npos) << h;
    }
  }
}

// UrlHosts("") in a child with network and host-name namespaces of its own:
// `setup` (shell commands) lays out the interfaces. The hosts one per line,
// or nullopt when namespaces cannot be made here.
std::optional<std::string> UrlHostsInNamespace(const std::string& setup, const std::string& hostname) {
  if (geteuid() != 0) return std::nullopt;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Done after the fork, so the test process keeps its own network and host name. Exit code 3
    // means that namespaces are not to be had, which skips the test; 4 and 5 are real failures.
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) _exit(3);
    if (sethostname(hostname.data(), hostname.size()) != 0 || std::system(setup.c_str()) != 0) _exit(4);
    std::string out;
    // The three ways to say "every address" must give the same list; "--" ends each one.
    for (const char* listen_host : {"", "0.0.0.0", "::"}) {
      for (const std::string& h : UrlHosts(listen_host)) out += h + "\n";
      out += "--\n";
    }
    const ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 5);
  }
  // With this write end left open, the read loop below would not see the end of input.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waited for after reading, since a child with a full pipe could not finish.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "setup failed: " << setup;
  return out;
}

TEST(UrlHosts, PublicFirstThreeAtMostThenTheDottedHostName) {
  struct Row {
    std::string setup, hostname, want;
  };
  // The two ends of a virtual cable; addresses are given to k0.
  const std::string pair = "ip link set lo up && ip link add k0 type veth peer name k1 && ";
  const std::vector<Row> rows = {
      // The private address comes first on the interface, the public one
      // first in the list; loopback, link-local and IPv6 never.
      {pair + "ip addr add 10.0.0.2/24 dev k0 && ip addr add 169.254.3.3/16 dev k0 && "
              "ip -6 addr add 2001:db8::7/64 dev k0 nodad && ip addr add 203.0.113.7/24 dev k0",
       "srv.example", "203.0.113.7\n10.0.0.2\nsrv.example\n"},
      {pair + "ip addr add 100.64.0.9/10 dev k0 && ip addr add 192.168.1.4/24 dev k0 && "
              "ip addr add 172.16.0.3/12 dev k0 && ip addr add 198.51.100.2/24 dev k0",
       "srv", "198.51.100.2\n100.64.0.9\n192.168.1.4\n"},
      {pair + "ip addr add 203.0.113.1/32 dev k0 && ip addr add 203.0.113.2/32 dev k0 && "
              "ip addr add 203.0.113.3/32 dev k0 && ip addr add 203.0.113.4/32 dev k0 && "
              "ip addr add 203.0.113.5/32 dev k0",
       "a.b", "203.0.113.1\n203.0.113.2\n203.0.113.3\na.b\n"},
      {"ip link set lo up", "localhost", "127.0.0.1\n"},
  };
  for (const Row& r : rows) {
    // The row with loopback alone creates no k0, and bringing it up there would fail the setup.
    const std::string up = r.setup.find("k0") != std::string::npos ? " && ip link set k0 up && ip link set k1 up" : "";
    std::optional<std::string> got = UrlHostsInNamespace(r.setup + up, r.hostname);
    if (!got) GTEST_SKIP() << "no network and UTS namespaces here (needs root)";
    EXPECT_EQ(*got, r.want + "--\n" + r.want + "--\n" + r.want + "--\n") << r.setup;
  }
}

// The offline setup commands on a configuration of their own.
class SetupCmdTest : public ::testing::Test {
 protected:
  // May be called again within a test: the file is replaced, while the state directory and the
  // accounts stay.
  void Configure(const std::string& listen) {
    cfg = dir.Path("kelbo.conf");
    std::ofstream(cfg) << "{\"state_dir\": \"" << state << "\", \"control_socket\": \"" << dir.Path("nema.sock")
                       << "\", \"web\": {\"listen\": \"" << listen << "\", \"users_file\": \"" << dir.Path("web-users")
                       << "\"}}\n";
    auto loaded = config::Load(cfg);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->state_dir, state);
  }
  // setup-link's output, or its error.
  std::string Link(std::vector<std::string> args) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* o = open_memstream(&buf, &len);
    FILE* e = fopen("/dev/null", "w");
    Result<void> r = SetupLink(cfg, args, o, e);
    fclose(o);
    fclose(e);
    std::string out(buf, len);
    free(buf);
    // Text and error come back in one string, so a test can compare either with a single
    // EXPECT_EQ.
    return r ? out : "greška: " + r.error().message();
  }
  testkit::TempDir dir{"webcmd-setup"};
  // Initialized from dir, so it has to be declared after it.
  const std::string state = dir.Path("state");
  std::string cfg;
};

TEST_F(SetupCmdTest, SetupDoneWritesTheMarkerOnce) {
  Configure("127.0.0.1:8540");
  FILE* e = fopen("/dev/null", "w");
  // Nothing has made the state directory yet, so the command must create it, with the modes
  // checked below.
  ASSERT_TRUE(SetupDone(cfg, e));
  const std::string mark = state + "/setup.json";
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = Slurp(mark);
  EXPECT_NE(first.find("\"by\":\"nadogradnja\""), std::string::npos) << first;
  auto tree = jsonr::ReadWhole(first);
  ASSERT_TRUE(tree) << first;
  auto done = tree->root().Find("done");
  ASSERT_TRUE(done && done->is_string());
  EXPECT_TRUE(timex::ParseRFC3339(done->String())) << first;
  // A second run must leave the bytes alone; a rewritten marker would carry a new time.
  ASSERT_TRUE(SetupDone(cfg, e));
  EXPECT_EQ(Slurp(mark), first);
  // The wizard's marker keeps its actor.
  std::ofstream(mark, std::ios::trunc) << "{\"done\":\"2026-12-01T10:00:00.5+01:00\",\"by\":\"web/ana\"}\n";
  ASSERT_TRUE(SetupDone(cfg, e));
  EXPECT_EQ(Slurp(mark), "{\"done\":\"2026-12-01T10:00:00.5+01:00\",\"by\":\"web/ana\"}\n");
  fclose(e);
}

TEST_F(SetupCmdTest, SetupLinkBeforeAndAfterTheFirstAccount) {
  Configure("10.0.0.5:8540");
  const std::string url = Link({"--url"});
  const std::string prefix = "https://10.0.0.5:8540/setup#";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // Takes off the prefix and the final newline, which leaves the code.
  const std::string code = url.substr(prefix.size(), url.size() - prefix.size() - 1);
  EXPECT_EQ(url, prefix + code + "\n");
  EXPECT_EQ(Slurp(state + "/setup-token").find(code) == std::string::npos, false);

  // The same code is expected again: asking for the link twice must not make the first one
  // useless.
  const std::string full = Link({});
  EXPECT_EQ(full.rfind("Otvori u browser-u i završi podešavanje:\n  " + prefix + code + "\n", 0), 0u) << full;
  EXPECT_NE(full.find("Sertifikat je samopotpisan: browser će upozoriti."), std::string::npos) << full;
  EXPECT_NE(full.find("Ako port 8540 nije otvoren: ssh -L 8540:127.0.0.1:8540 root@<server>, pa https://127.0.0.1:8540/setup#" +
                      code + "\n"),
            std::string::npos)
      << full;
  EXPECT_EQ(Link({"x", "--url"}), full);  // --url counts only first

  // The first account removes the code; the links are then the login's.
  ASSERT_TRUE(webui::SetUser(dir.Path("web-users"), "ana", "dugacka-lozinka-1"));
  ASSERT_EQ(unlink((state + "/setup-token").c_str()), 0);
  EXPECT_EQ(Link({"--url"}), "https://10.0.0.5:8540/\n");
  EXPECT_EQ(Link({}),
            "Nalog već postoji (ana). Prijava:\n"
            "  https://10.0.0.5:8540/\n"
            "Čarobnjak se otvara posle prijave dok nije završen; kasnije: Podešavanja » Pokreni čarobnjak.\n"
            "Zaboravljena lozinka: kelbo web-user passwd <ime>\n");
  struct stat st {};
  EXPECT_NE(stat((state + "/setup-token").c_str(), &st), 0);  // no new code
}

TEST_F(SetupCmdTest, SetupLinkHostsAndRefusal) {
  // An IPv6 host must keep its brackets in the link, or its colons would run into the port.
  Configure("[2001:db8::1]:8540");
  ASSERT_TRUE(webui::SetUser(dir.Path("web-users"), "ana", "dugacka-lozinka-1"));
  EXPECT_EQ(Link({"--url"}), "https://[2001:db8::1]:8540/\n");
  // The account from above still exists, yet the empty listen address is refused before accounts
  // are looked at.
  Configure("");
  EXPECT_EQ(Link({}), "greška: web interfejs je isključen (web.listen u kelbo.conf je prazan)");
}

}  // namespace
}  // namespace kelbo::webcmd
