// The installation with a signed file:// release made here, a recording
// systemctl stand-in and a stand-in daemon on the control socket whose
// version the release's install.sh sets through a file.
#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/server.h"
#include "files/files.h"
#include "strs/strs.h"
#include "testkit/testkit.h"
#include "update/sign.h"
#include "update/state.h"

namespace kelbo::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The mode is set after the write, so neither the umask nor the bits of an existing file decide
// it. Missing parent folders are made first, which lets tests write into folders nothing has
// created yet.
void WriteFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string ReadOr(const std::string& path) {
  auto t = files::Read(path);
  return t ? *t : "<none>";
}

TEST(CopyFileTest, AReaderSeesOnlyTheWholeOldOrNewFile) {
  testkit::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", target = dir.path() + "/kelbo";
  // The two contents differ in letter and in length (1048576 and 1048583 bytes), so a cut-off file
  // or a mix of both equals neither. The size gives the reader a chance to catch a copy that is
  // half written.
  const std::string old_bytes(1 << 20, 'a'), new_bytes((1 << 20) + 7, 'b');
  WriteFile(a, old_bytes);
  WriteFile(b, new_bytes);
  ASSERT_TRUE(CopyFile(a, target));
  // The source was written with 0644, so the 0755 here comes from CopyFile and not from the file
  // it copied.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  // A failed read counts as torn too: the target must exist at every moment, so removing it and
  // then writing it anew would fail this test as surely as a partial write.
  std::thread reader([&] {
    while (!done) {
      auto t = files::Read(target);
      if (!t || (*t != old_bytes && *t != new_bytes)) ++torn;
      ++reads;
    }
  });
  // Even rounds copy b and odd rounds copy a, so each of the 60 copies changes the content; the
  // first one replaces the a copied above.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(CopyFile(i % 2 ? a : b, target));
  // Zero torn reads would mean nothing if the reader had hardly run, so at least 21 reads must
  // have been made before it is stopped.
  ASSERT_TRUE(testkit::WaitFor([&] { return reads > 20; }));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // An existing file keeps its permission bits.
  fs::permissions(target, fs::perms(0700));
  // The 0644 passed here gives way to the 0700 already on the file.
  ASSERT_TRUE(WriteFileAtomic(target, "x", 0644));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0700));
  // The copy from a missing source must fail without touching the target, which still holds the
  // "x" of the write before.
  EXPECT_FALSE(CopyFile(dir.path() + "/missing", target));
  EXPECT_EQ(ReadOr(target), "x");
}

// The installation's worst case, roll-back included, fits inside the
// unit's TimeoutStartSec with the margin, and the unit says that limit.
TEST(UnitsTest, TheWorstCaseFitsInsideTheUpdateUnit) {
  // Default options are used on purpose: the fixture below shortens its timeouts, and those values
  // would say nothing about the real limit.
  EXPECT_LE(WorstCase(InstallOptions{}) + kUnitMargin, kUnitLimit)
      << WorstCase(InstallOptions{}).count() << " s";
  const char* testdata = std::getenv("KELBO_TESTDATA");
  ASSERT_NE(testdata, nullptr);
  // The package's folder in the source tree, whether or not it has test data.
  std::string package(testdata);
  package.erase(package.rfind('/'));
  // The last path component of KELBO_TESTDATA is cut off above, leaving internal/core/update;
  // three steps up from there is the root of the source tree, where packaging/ lies.
  auto unit = files::Read(package + "/../../../packaging/systemd/kelbo-update.service");
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  // The newlines on both sides make this match a whole line of the unit, so a commented-out or
  // longer setting does not pass. The limit is turned from seconds into whole minutes: 600 would
  // be looked for as "10min".
  EXPECT_NE(unit->find(fmt::format("\nTimeoutStartSec={}min\n", kUnitLimit.count() / 60)), std::string::npos) << *unit;
}

TEST(UnitsTest, RestoreDeletesAddedUnitsOnlyWhenSomeWereSaved) {
  testkit::TempDir dir;
  const std::string units = dir.path() + "/units";
  fs::create_directories(units);
  // An empty folder gives an empty save. Restoring from it must not be read as "no unit belongs
  // here", or the roll-back would delete units it knows nothing about.
  auto saved = SaveUnits(units);
  EXPECT_TRUE(saved.empty());
  WriteFile(units + "/kelbo-new.service", "new");
  RestoreUnits(units, saved);
  EXPECT_TRUE(fs::exists(units + "/kelbo-new.service")) << "with nothing saved nothing is touched";
  fs::remove(units + "/kelbo-new.service");

  WriteFile(units + "/kelbo.service", "a");
  WriteFile(units + "/kelbo.socket", "s");
  WriteFile(units + "/other.service", "o");
  saved = SaveUnits(units);
  // Only the two kelbo units are saved; other.service belongs to someone else and must come
  // through the restore as it was.
  EXPECT_EQ(saved.size(), 2u);
  // One unit is changed, one removed and one added, so the restore has to rewrite, recreate and
  // delete in a single pass.
  WriteFile(units + "/kelbo.service", "changed");
  fs::remove(units + "/kelbo.socket");
  WriteFile(units + "/kelbo-new.service", "new");
  RestoreUnits(units, saved);
  EXPECT_EQ(ReadOr(units + "/kelbo.service"), "a");
  EXPECT_EQ(ReadOr(units + "/kelbo.socket"), "s");
  // This unit was gone, so its mode cannot be left over from an existing file; the restore has to
  // set it.
  EXPECT_EQ(fs::status(units + "/kelbo.socket").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(units + "/kelbo-new.service"));
  EXPECT_EQ(ReadOr(units + "/other.service"), "o");
}

// The answer of the stand-in daemon's "status".
struct DaemonStatus {
  std::string version;
};
// Boost.Describe makes the listed members visible to code that walks a struct at compile time. A
// field added to the struct has to be added here as well, or such code will not see it.
BOOST_DESCRIBE_STRUCT(DaemonStatus, (), (version))

class InstallTest : public ::testing::Test {
 protected:
  // The keys come first because the configuration contains one of them. A skip or a fatal failure
  // here keeps the test body from running, but TearDown still runs, so it must cope with a fixture
  // that is only half built.
  void SetUp() override {
    key_ = MakeKey("good");
    other_ = MakeKey("other");
    if (key_.empty() || other_.empty()) GTEST_SKIP() << "the openssl tool cannot make Ed25519 keys";
    WriteFile(installed_, "old program", fs::perms(0755));
    WriteFile(Path("units/kelbo.service"), "old unit");
    WriteFile(Path("systemctl"), "#!/bin/sh\necho \"$*\" >> " + Path("calls") +
                                     "\nif [ \"$1\" = is-active ]; then [ -e " + Path("master-active") +
                                     " ] || exit 3; fi\nexit 0\n",
              fs::perms(0755));
    WriteFile(Path("daemon-version"), "0.9.0");
    WriteConfig({key_});
    // The version equals the one in daemon-version, so the installation starts from a daemon that
    // matches its program. The short timeouts keep failing cases quick, and the 4 seconds reappear
    // in the expected error texts ("posle 4s"), so both must be changed together.
    opt_ = {.version = "0.9.0",
            .installed = installed_,
            .unit_dir = Path("units"),
            .systemctl = Path("systemctl"),
            .out = out_file_,
            .new_timeout = seconds(4),
            .new_stable = seconds(2),
            .old_timeout = seconds(4),
            .old_stable = seconds(1)};
    // The handler takes its answers from files because install.sh runs as a separate process: it
    // can change what the daemon reports only through something outside the test's memory. The
    // files are read again for each question, so a change counts from the next one.
    auto l = control::Serve(
        Path("control.sock"),
        [this](const control::Request& req) -> Result<control::Value> {
          if (req.cmd != "status") return Error("nepoznata komanda");
          // A scripted daemon answers its lines one per question first;
          // an empty line is no answer.
          if (auto seq = files::Read(Path("daemon-sequence")); seq && !seq->empty()) {
            // The first line is taken off and the rest written back. With "1.0.0\n\n" the first
            // question gets 1.0.0, the second an error, and then the file is empty and
            // daemon-version answers again. A last line without a newline is used whole.
            const size_t nl = seq->find('\n');
            const std::string line = seq->substr(0, nl);
            WriteFile(Path("daemon-sequence"), nl == std::string::npos ? "" : seq->substr(nl + 1));
            if (line.empty()) return Error("nema");
            return control::Value(DaemonStatus{line});
          }
          // An empty or missing file means a daemon that does not answer. The text is trimmed
          // because the scripts write it with echo, which adds a newline.
          auto v = files::Read(Path("daemon-version"));
          if (!v || v->empty()) return Error("nema");
          return control::Value(DaemonStatus{std::string(strs::Trim(*v))});
        },
        log_);
    ASSERT_TRUE(l) << l.error().message();
    daemon_ = std::move(*l);
  }
  void TearDown() override {
    // The listener is missing when SetUp skipped or failed before Serve succeeded, hence the
    // check.
    if (daemon_) daemon_->Close();
    if (out_file_) fclose(out_file_);
  }

  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }

  // Returns the public key as base64, or "" when openssl fails. An Ed25519 public key in DER ends
  // with its 32 raw bytes, so tail cuts off the algorithm header. The pipeline's exit status is
  // that of base64 alone; if the second openssl call fails, the key file is empty and the result
  // is "" all the same.
  std::string MakeKey(const std::string& name) {
    const std::string pem = Path(name + ".pem"), pub = Path(name + ".pub");
    const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem +
                            "' 2>/dev/null && openssl pkey -in '" + pem +
                            "' -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > '" + pub + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    auto text = files::Read(pub);
    return text ? std::string(strs::Trim(*text)) : "";
  }

  // An empty key list is written as [], and url = false as an empty address, which are the two
  // unconfigured states the tests need. All paths point into the temporary folder.
  void WriteConfig(const std::vector<std::string>& keys, bool url = true) {
    std::string list;
    for (const std::string& k : keys) list += (list.empty() ? "\"" : ", \"") + k + "\"";
    WriteFile(conf_, "{\n  \"state_dir\": \"" + Path("state") + "\",\n  \"event_log\": \"" + Path("log/events.log") +
                         "\",\n  \"control_socket\": \"" + Path("control.sock") +
                         "\",\n  \"update\": {\"url\": \"" + (url ? "file://" + Path("rel") : "") +
                         "\", \"public_keys\": [" + list + "]}\n}\n",
              fs::perms(0600));
  }

  // A signed release: its program prints `prints` (exiting with `exit`),
  // install.sh runs `script` after a shebang line.
  void MakeRelease(const std::string& version, const std::string& prints, const std::string& script,
                   int exit = 0, const std::string& signer = "good") {
    // The stage is emptied first, so the archive holds the folder of this version only, even when
    // a test makes several releases.
    const std::string pkg = Path("stage/kelbo-" + version);
    fs::remove_all(Path("stage"));
    WriteFile(pkg + "/kelbo", "#!/bin/sh\necho 'kelbo " + prints + "'\nexit " + std::to_string(exit) + "\n",
              fs::perms(0755));
    // Because of "set -e" a bare test such as [ -e file ] works as an assertion in the scripts:
    // when it is false, install.sh ends there with a failure.
    WriteFile(pkg + "/install.sh", "set -e\n" + script + "\n", fs::perms(0755));
    fs::create_directories(Path("rel"));
    const std::string tar = Path("rel/kelbo.tar.gz");
    // The signature covers the bytes of the finished archive, so it must be made after tar.
    // Ed25519 signs the data itself and not a digest made beforehand, which is what -rawin asks
    // for. With signer "other" the signature is valid, but its key is not the one in the
    // configuration.
    const std::string cmd = "tar -C '" + Path("stage") + "' -czf '" + tar + "' kelbo-" + version +
                            " && openssl pkeyutl -sign -inkey '" + Path(signer + ".pem") + "' -rawin -in '" + tar +
                            "' | base64 -w0 > '" + tar + ".sig' && echo >> '" + tar + ".sig'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // version.txt is written apart from what the packaged program prints, so a test can make the
    // two disagree.
    WriteFile(Path("rel/version.txt"), version + "\n");
  }

  // install.sh that puts the program in place and "restarts" the daemon.
  std::string GoodScript(const std::string& version) {
    return "[ \"$KELBO_UPDATE\" = 1 ]\ncp kelbo '" + installed_ + "'\necho '" + version + "' > '" +
           Path("daemon-version") + "'\necho skript-radi";
  }

  std::string Output() {
    // Install prints through this same buffered stream, while the file is read separately, so
    // without the flush the last lines could be missing.
    fflush(out_file_);
    return ReadOr(Path("out.txt"));
  }

  std::optional<update::Run> RunRecord() { return ReadState<update::Run>(Path("state/update.json")); }

  // The order of these members matters: Path() needs dir_, and the initializers of installed_,
  // conf_ and out_file_ call it. In the reverse order of destruction the listener goes first,
  // before the logger and the folder its handler uses.
  testkit::TempDir dir_;
  logx::Logger log_{-1};
  std::string key_, other_;
  const std::string installed_ = Path("bin/kelbo"), conf_ = Path("kelbo.conf");
  FILE* out_file_ = fopen(Path("out.txt").c_str(), "w");
  InstallOptions opt_;
  std::unique_ptr<control::Listener> daemon_;
};

TEST_F(InstallTest, NewerReleaseInstallsAndKeepsThePreviousProgram) {
  MakeRelease("1.0.0", "1.0.0", GoodScript("1.0.0"));
  // An old package, a record of a failed release and a pending request are laid out beforehand; a
  // successful installation has to clear all three.
  WriteFile(Path("state/updates/kelbo-0.8.0.tar.gz"), "stale");
  ASSERT_TRUE(WriteState(Path("state/update-failed.json"), FailedRelease{.version = "0.9.5"}));
  // Writing this file is just a way to create the log folder, where update.log is expected next to
  // the configured event log.
  WriteFile(Path("log/.keep"), "");
  ASSERT_TRUE(WriteState(Path("state/update-request.json"), InstallRequest{.by = "web/ana", .to = "1.0.0"}));
  WriteFile(Path("master-active"), "");

  auto r = Install(conf_, false, opt_);
  ASSERT_TRUE(r) << r.error().message() << "\n" << Output();
  // The master runs the replaced program too: restarted with it.
  EXPECT_EQ(ReadOr(Path("calls")), "is-active --quiet kelbo-master\nrestart kelbo-master\n");
  EXPECT_EQ(ReadOr(installed_), "#!/bin/sh\necho 'kelbo 1.0.0'\nexit 0\n");
  EXPECT_EQ(ReadOr(installed_ + ".prev"), "old program");
  EXPECT_FALSE(fs::exists(installed_ + ".probe"));
  auto run = RunRecord();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "ok");
  EXPECT_EQ(run->from, "0.9.0");
  EXPECT_EQ(run->to, "1.0.0");
  // The name comes from the request file written above, which shows that the request was read
  // before it was removed.
  EXPECT_EQ(run->by, "web/ana");
  EXPECT_EQ(run->log, Path("log/update.log"));
  EXPECT_FALSE(run->finished.IsZero());
  EXPECT_FALSE(fs::exists(Path("state/update-request.json")));
  EXPECT_FALSE(fs::exists(Path("state/update-failed.json")));
  EXPECT_FALSE(fs::exists(Path("state/updates/kelbo-0.8.0.tar.gz")));
  EXPECT_TRUE(fs::exists(Path("state/updates/kelbo-1.0.0.tar.gz")));
  const std::string out = Output();
  EXPECT_NE(out.find(" ažuriranje 0.9.0 → 1.0.0 (web/ana)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("paket preuzet (kelbo-1.0.0.tar.gz)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("prethodni program sačuvan kao " + installed_ + ".prev (i 1 systemd jedinica); pokrećem "
                                                                     "install.sh\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("skript-radi\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gotovo: radi verzija 1.0.0\n"), std::string::npos) << out;
  EXPECT_EQ(ReadOr(Path("log/update.log")), out) << "the log holds what was printed";
}

// An install.sh that leaves a background child holding its output has
// ended with its exit: the installation succeeds at once, says so in the
// log, and the child goes on running.
TEST_F(InstallTest, AScriptsBackgroundChildDoesNotHoldTheInstallation) {
  const std::string pid_file = Path("child.pid");
  // The sleep inherits the script's output, so whoever waits for the end of that output waits 300
  // seconds. Its process number is saved so that the test can find it and stop it afterwards.
  MakeRelease("1.0.0", "1.0.0", GoodScript("1.0.0") + "\nsleep 300 &\necho $! > '" + pid_file + "'");
  WriteFile(Path("log/.keep"), "");
  const auto start = std::chrono::steady_clock::now();
  auto r = Install(conf_, false, opt_);
  const auto took = std::chrono::steady_clock::now() - start;
  const pid_t child = std::atoi(ReadOr(pid_file).c_str());
  // A missing pid file gives 0 here, and kill() with 0 would signal the test's own process group,
  // so the test has to stop before that.
  ASSERT_GT(child, 0);
  // Signal 0 delivers nothing and only tells whether the process exists. The child is then killed
  // before the result is checked, so a failed installation does not leave it running.
  EXPECT_EQ(kill(child, 0), 0) << "left running";
  kill(child, SIGKILL);
  ASSERT_TRUE(r) << r.error().message() << "\n" << Output();
  // The bound lies well below the child's 300 seconds and well above the few seconds an
  // installation takes here, so it fails only when the installation waited for the child.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(RunRecord()->state, "ok");
  const std::string out = Output();
  EXPECT_NE(out.find("skript-radi\ninstall.sh je završio, a proces koji je ostavio i dalje drži njegov izlaz; izlaz "
                     "je zatvoren, proces radi dalje\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("gotovo: radi verzija 1.0.0\n"), std::string::npos) << out;
}

// install.sh goes on only once the log shows its first lines: an
// installation that kept the script's output until its end would leave it
// waiting and fail.
TEST_F(InstallTest, TheScriptsOutputReachesTheLogWhileItRuns) {
  const std::string go = Path("go");
  // The script polls for the file at most 400 times with 0.05 s between, about 20 seconds, and
  // then requires it. Without the file it fails, so the installation cannot pass by outlasting the
  // wait.
  MakeRelease("1.0.0", "1.0.0",
              "echo prvi-red\necho na-stderr >&2\nfor i in $(seq 400); do [ -e '" + go +
                  "' ] && break; sleep 0.05; done\n[ -e '" + go + "' ]\n" + GoodScript("1.0.0") +
                  "\nprintf kraj-bez-novog-reda");
  WriteFile(Path("log/.keep"), "");
  std::optional<Result<void>> r;
  // Install blocks until the script ends, so it runs on its own thread while this one watches the
  // log. The result is read only after join().
  std::thread install([&] { r.emplace(Install(conf_, false, opt_)); });
  const bool seen = testkit::WaitFor([&] {
    return ReadOr(Path("log/update.log")).find("pokrećem install.sh\nprvi-red\nna-stderr\n") != std::string::npos;
  });
  // The file is created even when the lines were not seen, so the script can end and join() does
  // not wait for its whole polling time. The braces matter: with parentheses this would declare a
  // stream named go and create nothing.
  std::ofstream{go};
  install.join();
  EXPECT_TRUE(seen) << "the log while install.sh waited:\n" << ReadOr(Path("log/update.log"));
  ASSERT_TRUE(*r) << r->error().message() << "\n" << Output();
  const std::string log = ReadOr(Path("log/update.log"));
  // The script's last line has no newline of its own, yet the next message must start on a new
  // line, so the installation has to end the unfinished one.
  EXPECT_NE(log.find("pokrećem install.sh\nprvi-red\nna-stderr\nskript-radi\nkraj-bez-novog-reda\n"
                     "gotovo: radi verzija 1.0.0\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Output(), log);
}

TEST_F(InstallTest, FailuresAfterTheScriptAreRolledBack) {
  struct Case {
    std::string name;
    std::string script;
    bool master_active;
    std::string error;
  };
  // This touches everything the roll-back must undo: the program, an added unit, a changed unit
  // and the configuration. It leaves daemon-version alone, so in the second case the daemon goes
  // on answering 0.9.0 until the 4 seconds for the new version are over.
  const std::string breaks = "cp kelbo '" + installed_ + "'\necho added > '" + Path("units/kelbo-new.service") +
                             "'\necho changed > '" + Path("units/kelbo.service") + "'\necho '# changed' >> '" + conf_ + "'\n";
  const std::vector<Case> cases = {
      {"install.sh fails", breaks + "exit 1", false,
       "install.sh nove verzije nije uspeo (izlazni status 1); vraćena je 0.9.0"},
      {"the daemon keeps the old version", breaks, true,
       "nova verzija se nije pokrenula: daemon radi verzija 0.9.0 posle 4s; vraćena je 0.9.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts from restored files and an empty call record;
    // otherwise the exact comparison of "calls" would include the previous case. Removing a file
    // that is not there is no error.
    WriteFile(installed_, "old program", fs::perms(0755));
    WriteFile(Path("units/kelbo.service"), "old unit");
    WriteConfig({key_});
    const std::string conf_before = ReadOr(conf_);
    fs::remove(Path("calls"));
    fs::remove(Path("master-active"));
    if (c.master_active) WriteFile(Path("master-active"), "");
    MakeRelease("1.0.0", "1.0.0", c.script);

    auto r = Install(conf_, false, opt_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(ReadOr(installed_), "old program");
    EXPECT_EQ(ReadOr(Path("units/kelbo.service")), "old unit");
    EXPECT_FALSE(fs::exists(Path("units/kelbo-new.service")));
    EXPECT_EQ(ReadOr(conf_), conf_before);
    // The master is restarted only when it was active.
    std::string want = "daemon-reload\nrestart kelbo\nis-active --quiet kelbo-master\n";
    if (c.master_active) want += "restart kelbo-master\n";
    EXPECT_EQ(ReadOr(Path("calls")), want);
    auto run = RunRecord();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, "failed");
    EXPECT_TRUE(run->rolled_back);
    EXPECT_EQ(run->error, c.error);
    auto failed = ReadState<FailedRelease>(Path("state/update-failed.json"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->version, "1.0.0");
    const std::string out = Output();
    EXPECT_NE(out.find("kelbo.conf vraćen na stanje pre ažuriranja\n"), std::string::npos) << out;
    EXPECT_NE(out.find("prethodna verzija 0.9.0 vraćena i radi\n"), std::string::npos) << out;
  }
}

// The roll-back's other ends: the backup is gone, the old program does
// not answer either, and a new version that answered but did not hold
// through the stable window.
TEST_F(InstallTest, RollBacksThatDoNotEndWell) {
  struct Case {
    std::string name;
    std::string script;
    std::string sequence;  // the daemon's answers, one per question
    std::string error;     // the start of the error
    bool rolled_back;
  };
  const std::string prev = installed_ + ".prev";
  // In the second case the script sets the daemon to 2.0.0, so the restored 0.9.0 is not
  // confirmed, yet rolled_back is true because the program itself was put back. In the third, five
  // questions get 1.0.0, nothing, 1.0.0, nothing, 1.0.0, which breaks the 2-second stable window;
  // after that daemon-version's 0.9.0 answers and confirms the roll-back.
  const std::vector<Case> cases = {
      {"the backup is gone", "rm -f '" + prev + "'\nexit 1", "",
       "install.sh nove verzije nije uspeo (izlazni status 1); ni prethodni program nije vraćen: ", false},
      {"the old program does not answer", "echo 2.0.0 > '" + Path("daemon-version") + "'\nexit 1", "",
       "install.sh nove verzije nije uspeo (izlazni status 1); vraćen je program 0.9.0, ali se ni on ne javlja "
       "(systemctl status kelbo): daemon radi verzija 2.0.0 posle 4s",
       true},
      {"answered, then stopped within the stable window", "cp kelbo '" + installed_ + "'", "1.0.0\n\n1.0.0\n\n1.0.0\n",
       "nova verzija se nije pokrenula: daemon se javio, pa prestao da odgovara posle 4s; vraćena je 0.9.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(installed_, "old program", fs::perms(0755));
    // The second case leaves 2.0.0 in this file, and the third needs 0.9.0 there for its roll-back
    // to succeed.
    WriteFile(Path("daemon-version"), "0.9.0");
    WriteFile(Path("daemon-sequence"), c.sequence);
    fs::remove(Path("state/update-failed.json"));
    MakeRelease("1.0.0", "1.0.0", c.script);
    auto r = Install(conf_, false, opt_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    auto run = RunRecord();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, "failed");
    EXPECT_EQ(run->rolled_back, c.rolled_back);
    // The table holds only the start of the error, but the record must carry the full text that
    // the caller got.
    EXPECT_EQ(run->error, r.error().message());
    if (c.rolled_back) {
      EXPECT_EQ(ReadOr(installed_), "old program");
    }
  }
}

TEST_F(InstallTest, RefusedPackagesInstallNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string signer, prints;
    int exit;
    bool drop_sig;
    std::string error;  // a prefix
  };
  // Each case passes the checks of those before it and stops at a later one: keys, presence of the
  // signature, its match, the version the program prints, and its exit status.
  const std::vector<Case> cases = {
      {"no keys", {}, "good", "1.0.0", 0, false, std::string(kNoKeys)},
      {"unsigned", {key_}, "good", "1.0.0", 0, true, "pored paketa nema potpisa"},
      {"wrong key", {key_}, "other", "1.0.0", 0, false,
       "potpis paketa ne odgovara nijednom ključu iz update.public_keys; ništa nije instalirano"},
      {"another version inside", {key_}, "good", "1.0.1", 0, false,
       "u paketu je verzija 1.0.1, a version.txt kaže 1.0.0: ništa nije instalirano (proveri šta je postavljeno na "
       "sajt)"},
      {"the program fails here", {key_}, "good", "1.0.0", 2, false,
       "program iz paketa ne radi na ovom serveru: izlazni status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records and packages of the previous case go away, so what is found under state afterwards
    // comes from this run.
    fs::remove_all(Path("state"));
    WriteConfig(c.keys);
    // The script does nothing but leave a mark, so the absence of script-ran shows that install.sh
    // was not started.
    MakeRelease("1.0.0", c.prints, "touch '" + Path("script-ran") + "'", c.exit, c.signer);
    if (c.drop_sig) fs::remove(Path("rel/kelbo.tar.gz.sig"));

    auto r = Install(conf_, false, opt_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(ReadOr(installed_), "old program");
    // A refusal comes before the backup is made, so there is no .prev and nothing to roll back.
    EXPECT_FALSE(fs::exists(installed_ + ".prev"));
    EXPECT_FALSE(fs::exists(installed_ + ".probe"));
    EXPECT_FALSE(fs::exists(Path("script-ran")));
    auto run = RunRecord();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, "failed");
    EXPECT_FALSE(run->rolled_back);
    EXPECT_EQ(run->error, r.error().message());
    if (c.keys.empty()) {
      EXPECT_FALSE(fs::exists(Path("state/updates"))) << "nothing is fetched without keys";
    }
  }
}

TEST_F(InstallTest, EarlyEndsRecordOnlyRequestedRuns) {
  MakeRelease("0.9.0", "0.9.0", "touch '" + Path("script-ran") + "'");
  // Not newer: nothing recorded, even for a request.
  ASSERT_TRUE(WriteState(Path("state/update-request.json"), InstallRequest{.by = "auto", .to = "0.9.0"}));
  ASSERT_TRUE(Install(conf_, false, opt_));
  // The whole output is compared, so this message must be the only thing printed; the equal
  // version counts as success, not as an error.
  EXPECT_EQ(Output(), "Instalirana je najnovija verzija (0.9.0).\n");
  EXPECT_FALSE(RunRecord());
  EXPECT_FALSE(fs::exists(Path("state/update-request.json")));

  // No address: recorded for the daemon's request, with equal times.
  WriteConfig({key_}, false);
  auto r = Install(conf_, false, opt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update.url nije podešen");
  EXPECT_FALSE(RunRecord()) << "a run by hand records nothing";
  // The request names no version, which is why the record below shows "?" as its target.
  ASSERT_TRUE(WriteState(Path("state/update-request.json"), InstallRequest{.by = "auto", .to = ""}));
  ASSERT_FALSE(Install(conf_, false, opt_));
  auto run = RunRecord();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "failed");
  EXPECT_EQ(run->to, "?");
  EXPECT_EQ(run->by, "auto");
  EXPECT_EQ(run->error, "update.url nije podešen");
  EXPECT_EQ(run->started, run->finished);
  EXPECT_FALSE(fs::exists(Path("script-ran")));
}

TEST_F(InstallTest, ASecondInstallationWaitsForTheLockAndGivesUp) {
  fs::create_directories(Path("state"));
  const int fd = open(Path("state/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so the one held here also blocks Install in
  // the same process, since it opens the lock file for itself.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ASSERT_TRUE(WriteState(Path("state/update-request.json"), InstallRequest{.by = "auto", .to = "1.0.0"}));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Install(conf_, true, opt_);
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ažuriranje je već u toku");
  // The lower bound shows that the installation kept trying for a while and did not give up at the
  // first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The run that gave up leaves the request in place and writes no record, so it does not disturb
  // the state of whoever holds the lock.
  EXPECT_TRUE(fs::exists(Path("state/update-request.json")));
  EXPECT_FALSE(RunRecord());
}

}  // namespace
}  // namespace kelbo::update
