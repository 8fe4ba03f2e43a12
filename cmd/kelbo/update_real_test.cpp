// Self-update end to end with the real program: a release directory made by
// scripts/release.sh and signed with a key made here, served over file://;
// kelbo_next (this program linked again with a higher version) as the new
// build. Each test runs itself again inside a private mount namespace
// (unshare, as root) with tmpfs over /etc/systemd/system and, where it
// exists, /usr/local/kelbo, so the host's units and program stay untouched;
// the program is installed below the test's directory (KELBO_PREFIX of
// install.sh). A systemctl stand-in first on PATH records its calls, runs
// `update install` detached for kelbo-update.service, restarts the test's
// daemon by its pid file and answers is-active for kelbo-master from a file.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "files/files.h"
#include "proc/run.h"
#include "strs/strs.h"
#include "testkit/programs.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"
#include "update/install.h"
#include "update/state.h"
#include "version/version.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Whether two files hold the same bytes (the programs are large: read whole).
bool SameFile(const std::string& a, const std::string& b) {
  // A read that fails on either side makes the answer false, so two missing files do not count as
  // the same program.
  auto x = files::Read(a), y = files::Read(b);
  return x && y && *x == *y;
}

// The name must stay the one RunInNamespace passes to the rerun. If the two differ, the inner run
// takes itself for the outer one and never reaches the test body.
bool InNamespaceChild() { return std::getenv("KELBO_UPDATE_NS_CHILD") != nullptr; }

// Gives the reason for skipping, or an empty string when the test can run; the macro below tells
// the two apart by emptiness alone.
std::string WhyNotHere() {
  if (geteuid() != 0) return "needs root for a private mount namespace";
  if (std::system("command -v unshare >/dev/null && command -v openssl >/dev/null") != 0) {
    return "needs unshare and openssl";
  }
  // The UpdateHost constructor passes over a directory that does not exist, so without this check
  // the test would go on with nothing mounted there.
  if (!fs::is_directory("/etc/systemd/system")) return "no /etc/systemd/system to lay a tmpfs over";
  return "";
}

// Private propagation keeps the mounts made in the child from spreading back to the host. All the
// child's checks come back as one exit status, and its output is shown when that is not 0.
void RunInNamespace() {
  const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_UPDATE_NS_CHILD", {"-m", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
}

// A macro and not a function, because GTEST_SKIP and the return have to leave the test body
// itself. It must come before the UpdateHost, whose constructor mounts over system directories:
// the outer process returns here and only the child goes on.
#define UPDATE_IN_NAMESPACE()                                                     \
  do {                                                                            \
    if (!InNamespaceChild()) {                                                    \
      if (std::string why = WhyNotHere(); !why.empty()) GTEST_SKIP() << why;      \
      RunInNamespace();                                                           \
      return;                                                                     \
    }                                                                             \
  } while (0)

// The child's host: the tmpfs mounts, the installed program (this build)
// in prefix/, the configuration, a signing key and the systemctl stand-in.
struct UpdateHost {
  // Declared first because members are initialized in order and the paths below are built from it.
  // It is also destroyed after the destructor body has run, so kelbo.pid can still be read there.
  testweb::ScratchDir dir{"kelbo-update"};
  std::string Path(const std::string& p) const { return dir.path() + "/" + p; }
  const std::string prefix = Path("prefix"), program = Path("prefix/kelbo"), conf = Path("kelbo.conf");
  std::string key;  // base64 of the raw public key of key.pem

  UpdateHost() {
    for (const char* d : {"/etc/systemd/system", "/usr/local/kelbo"}) {
      if (!fs::is_directory(d)) continue;
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << d << ": " << errno;
    }
    fs::create_directories(prefix);
    // Updates replace this copy, while KELBO_BINARY stays as it was and serves as the reference
    // for SameFile.
    fs::copy_file(KELBO_BINARY, program);
    fs::permissions(program, fs::perms(0755));
    key = MakeKey("key");
    Configure({key});
    fs::create_directories(Path("bin"));
    // A background job of a non-interactive sh does not lead a process group, so setsid executes
    // the program in place without forking. That makes $! in the script the daemon's own pid.
    const std::string start = "setsid " + program + " -c " + conf;
    // The call is logged before it is acted on, so the log keeps the order of calls. A restart
    // waits up to 300 times 0.1 s, about 30 s, for the old daemon to go before it starts the next.
    // The background jobs have all their streams redirected, since a caller reading systemctl's
    // output to the end would otherwise wait as long as they live. Commands without a case, such
    // as daemon-reload, are only logged.
    std::ofstream(Path("bin/systemctl"))
        << "#!/bin/sh\necho \"$*\" >> " << Path("systemctl.log") << "\n"
        << "case \"$*\" in\n"
        << "  'start --no-block kelbo-update.service') " << start << " update install >> " << Path("unit.log")
        << " 2>&1 </dev/null & ;;\n"
        << "  'restart kelbo')\n"
        << "    if [ -s " << Path("kelbo.pid") << " ]; then p=$(cat " << Path("kelbo.pid") << "); kill $p 2>/dev/null\n"
        << "      i=0; while kill -0 $p 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; fi\n"
        << "    " << start << " daemon >> " << Path("daemon.log") << " 2>&1 </dev/null &\n"
        << "    echo $! > " << Path("kelbo.pid") << " ;;\n"
        << "  'is-active --quiet kelbo-master') [ -e " << Path("master-active") << " ] ;;\n"
        << "esac\nexit 0\n";
    fs::permissions(Path("bin/systemctl"), fs::perms(0755));
    ::setenv("PATH", (Path("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("KELBO_PREFIX", prefix.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }
  ~UpdateHost() {
    Result<std::string> text = files::Read(Path("kelbo.pid"));
    // A missing or unreadable pid file gives 0, which must not reach kill: pid 0 means the
    // caller's whole process group.
    const pid_t p = text ? std::atoi(text->c_str()) : 0;
    // Signal 0 only asks whether the process exists, so the wait ends once the daemon is gone.
    if (p > 0 && ::kill(p, SIGTERM) == 0) testkit::WaitFor([&] { return ::kill(p, 0) != 0; });
  }

  // Leaves name.pem behind for Release to sign with and returns the public half for Configure. The
  // DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the key, so the last
  // 32 bytes are the raw key.
  std::string MakeKey(const std::string& name) {
    const std::string pem = Path(name + ".pem"), pub = Path(name + ".pub");
    const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem +
                            "' 2>/dev/null && openssl pkey -in '" + pem +
                            "' -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > '" + pub + "'";
    // ASSERT macros need a function returning void, so a failure is only recorded here.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl cannot make an Ed25519 key";
    return std::string(strs::Trim(testbin::Slurp(pub)));
  }

  void Configure(const std::vector<std::string>& keys) {
    std::string list;
    // The first key gets no comma: keys a and b give "a", "b". No keys leave the list empty and
    // the file says [], which the "no keys" case relies on.
    for (const std::string& k : keys) list += (list.empty() ? "\"" : ", \"") + k + "\"";
    std::ofstream(conf, std::ios::trunc)
        << "# update test\n{\n  \"mode\": \"enforce\",\n"
        << "  \"state_dir\": \"" << Path("state") << "\",\n"
        << "  \"event_log\": \"" << Path("log/events.log") << "\",\n"
        << "  \"control_socket\": \"" << Path("control.sock") << "\",\n"
        << "  \"http_socket\": \"" << Path("http.sock") << "\",\n"
        << "  \"nginx_socket\": \"\",\n  \"access_logs\": {\"mode\": \"off\"},\n  \"web\": {\"listen\": \"\"},\n"
        << "  \"firewall\": {\"backend\": \"dry\"},\n"
        << "  \"update\": {\"url\": \"file://" << Path("rel") << "\", \"public_keys\": [" << list << "]}\n}\n";
    fs::create_directories(Path("log"));
  }

  // A release of `program_file` through the release script, signed with signer.pem.
  void Release(const std::string& program_file, const std::string& signer = "key") {
    // Clears the release made before, so that only files of this one are served.
    fs::remove_all(Path("rel"));
    const std::string cmd = std::string(KELBO_SOURCE_DIR) + "/scripts/release.sh " + program_file + " " +
                            Path(signer + ".pem") + " " + Path("rel") + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs the installed copy, so after an update the same call runs the new program. If it cannot
  // be run, the test is marked failed and the caller gets a default Outcome.
  proc::Outcome Kelbo(const std::vector<std::string>& args, seconds timeout = seconds(60)) {
    std::vector<std::string> argv = {program, "-c", conf};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::Run(argv, {.timeout = timeout});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : proc::Outcome{};
  }

  // The version the daemon's status gives, or "".
  std::string DaemonVersion() {
    proc::Outcome o = Kelbo({"update", "--json"}, seconds(10));
    const size_t at = o.out.find("\"current\":\"");
    // A failed command counts as no version yet, which lets StartDaemon poll while the daemon is
    // still coming up.
    if (!o.ok() || at == std::string::npos) return "";
    // The searched text is 11 characters long, so this is the first character of the value:
    // "current":"1.2.0" gives 1.2.0.
    const size_t from = at + 11;
    return o.out.substr(from, o.out.find('"', from) - from);
  }

  void StartDaemon() {
    ASSERT_EQ(std::system("systemctl restart kelbo"), 0);
    ASSERT_TRUE(testkit::WaitFor([&] { return DaemonVersion() == kVersion; }, seconds(30)))
        << testbin::Slurp(Path("daemon.log"));
  }

  // Read from the file and not asked of the daemon, so it can be polled while the daemon is being
  // restarted.
  std::optional<update::Run> RunRecord() { return update::ReadState<update::Run>(Path("state/update.json")); }
};

TEST(UpdateReal, NewerBuildInstallsThroughTheDaemon) {
  UPDATE_IN_NAMESPACE();
  UpdateHost h;
  h.Release(KELBO_NEXT_BINARY);
  h.StartDaemon();

  proc::Outcome check = h.Kelbo({"update", "check"});
  EXPECT_TRUE(check.ok()) << check.out << check.err;
  EXPECT_NE(check.out.find("Najnovija: " KELBO_NEXT_VERSION), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("DOSTUPNA (kelbo update start)"), std::string::npos) << check.out;
  proc::Outcome start = h.Kelbo({"update", "start"});
  ASSERT_TRUE(start.ok()) << start.out << start.err;
  EXPECT_EQ(start.out, "Ažuriranje je pokrenuto (kelbo-update.service); tok: journalctl -u kelbo-update -f\n");

  // The start command returns while the install still runs in the background. No record yet and
  // "running" both mean wait; 180 seconds leaves room for the command's own two-minute wait for
  // the new version.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        auto run = h.RunRecord();
        return run && run->state != "running";
      },
      seconds(180)))
      << testbin::Slurp(h.Path("unit.log"));
  auto run = h.RunRecord();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "ok") << run->error << "\n" << testbin::Slurp(h.Path("unit.log"));
  EXPECT_EQ(run->from, kVersion);
  EXPECT_EQ(run->to, KELBO_NEXT_VERSION);
  EXPECT_EQ(run->by, "cli");
  // Asks the running daemon, since a replaced file alone would not show that it was restarted.
  EXPECT_EQ(h.DaemonVersion(), KELBO_NEXT_VERSION);
  EXPECT_TRUE(SameFile(h.program + ".prev", KELBO_BINARY)) << "the old program is kept";
  EXPECT_TRUE(SameFile(h.program, KELBO_NEXT_BINARY));
  // The tmpfs began empty, so the unit can only have come from this run.
  EXPECT_TRUE(fs::exists("/etc/systemd/system/kelbo.service")) << "install.sh put the units in place";
  const std::string calls = testbin::Slurp(h.Path("systemctl.log"));
  EXPECT_NE(calls.find("start --no-block kelbo-update.service\n"), std::string::npos) << calls;
  const std::string log = testbin::Slurp(h.Path("log/update.log"));
  EXPECT_NE(log.find("gotovo: radi verzija " KELBO_NEXT_VERSION "\n"), std::string::npos) << log;
}

// The broken build tells the right version but fails as a daemon: after
// the wait for it the old program, its units and the old daemon come back.
TEST(UpdateReal, BrokenReleaseIsRolledBack) {
  UPDATE_IN_NAMESPACE();
  UpdateHost h;
  const std::string broken = h.Path("broken/kelbo");
  fs::create_directories(h.Path("broken"));
  // Called as a daemon the first argument is -c, not version, so the script exits with 1 at once.
  std::ofstream(broken) << "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'kelbo 99.1.0'; exit 0; fi\nexit 1\n";
  fs::permissions(broken, fs::perms(0755));
  h.Release(broken);
  // Gives the rollback a unit to restore. No kelbo-update.service is written, so that one must be
  // gone again at the end.
  std::ofstream("/etc/systemd/system/kelbo.service") << "# the unit before\n";
  h.StartDaemon();
  std::ofstream(h.Path("master-active"));

  // In this process, so the wait for the new version can be shorter than
  // the command's two minutes; the command itself runs in the test above.
  const std::string out_path = h.Path("install.out");
  FILE* out = std::fopen(out_path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  update::InstallOptions opt;
  opt.out = out;
  opt.installed = h.program;
  // The error text checked below names this time as "8s"; change both together.
  opt.new_timeout = seconds(8);
  Result<void> done = update::Install(h.conf, false, opt);
  // Closing flushes the buffered text, which must be in the file before it is read back.
  std::fclose(out);
  const std::string printed = testbin::Slurp(out_path);
  ASSERT_FALSE(done) << printed;
  EXPECT_NE(done.error().message().find("nova verzija se nije pokrenula: daemon ne odgovara posle 8s; vraćena je " +
                                        std::string(kVersion)),
            std::string::npos)
      << done.error().message() << "\n" << printed;
  EXPECT_NE(printed.find("prethodna verzija " + std::string(kVersion) + " vraćena i radi\n"), std::string::npos)
      << printed;
  EXPECT_EQ(h.DaemonVersion(), kVersion);
  EXPECT_TRUE(SameFile(h.program, KELBO_BINARY)) << "the old program is back";
  EXPECT_EQ(testbin::Slurp("/etc/systemd/system/kelbo.service"), "# the unit before\n");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/kelbo-update.service")) << "a unit the script added goes";
  auto run = h.RunRecord();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "failed");
  EXPECT_TRUE(run->rolled_back);
  auto failed = update::ReadState<update::FailedRelease>(h.Path("state/update-failed.json"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->version, "99.1.0");
  const std::string calls = testbin::Slurp(h.Path("systemctl.log"));
  // Searching for the four lines as one string checks their order and that no other call came
  // between them.
  EXPECT_NE(calls.find("daemon-reload\nrestart kelbo\nis-active --quiet kelbo-master\nrestart kelbo-master\n"),
            std::string::npos)
      << calls;
}

TEST(UpdateReal, UnverifiedPackagesInstallNothing) {
  UPDATE_IN_NAMESPACE();
  UpdateHost h;
  // A valid key that did not sign the release, so only the match with the signature can fail.
  const std::string other = h.MakeKey("other");
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    bool unsigned_;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unsigned", {h.key}, true, "pored paketa nema potpisa "},
      {"wrong key", {other}, false,
       "potpis paketa ne odgovara nijednom ključu iz update.public_keys; ništa nije instalirano"},
      {"no keys", {}, false,
       "update.public_keys je prazan: paket ne može da se proveri; ništa nije instalirano"},
  };
  h.Release(KELBO_NEXT_BINARY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's record and unpacked files, so the checks below see only what
    // this run left.
    fs::remove_all(h.Path("state"));
    h.Configure(c.keys);
    const std::string sig = h.Path("rel/kelbo.tar.gz.sig");
    if (c.unsigned_) fs::rename(sig, sig + ".kept");
    proc::Outcome o = h.Kelbo({"update", "install"});
    // Put back before the checks, because the next case uses the same release.
    if (c.unsigned_) fs::rename(sig + ".kept", sig);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    EXPECT_TRUE(SameFile(h.program, KELBO_BINARY));
    EXPECT_FALSE(fs::exists(h.program + ".prev"));
    EXPECT_FALSE(fs::exists(h.Path("state/updates/kelbo-" KELBO_NEXT_VERSION))) << "nothing was unpacked";
    auto run = h.RunRecord();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, "failed");
    // The package was refused before the program was replaced, so there was nothing to roll back,
    // unlike in the broken release test.
    EXPECT_FALSE(run->rolled_back);
  }
}

}  // namespace
}  // namespace kelbo::cli
