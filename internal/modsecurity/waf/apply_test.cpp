// The staged apply against a pretend web server: its test reads the file
// that its include would load (the ".new" copy under -D KELBO_WAF_TEST
// when it honours the define) and refuses a text holding "BAD".
#include "waf/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/files.h"
#include "testkit/testkit.h"

namespace kelbo::waf {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Stands in for the server's files, process table and commands in one temporary directory. The
// Applier that Make builds calls back into this object, so a Pretend must stay in place and
// outlive it. dir is declared first because path and include are computed from it.
struct Pretend {
  testkit::TempDir dir{"waf-apply"};
  std::string path = dir.Path("waf/kelbo-modsec.conf");
  std::string include = dir.Path("modsec_kelbo.conf");
  bool honours_define = true;
  bool up = true;
  bool reload_fails = false;
  // Called after the command is recorded in ran and before the file is read, so a hook can change
  // conditions between the Applier's write and the server's answer. A reload does not call it.
  std::function<void()> during_test;  // runs inside every test command
  // Each command as one line, its words joined by single spaces, in the order they ran. Tests
  // clear it between applies to see only what the next one did.
  std::vector<std::string> ran;

  Pretend() {
    // Only the include is written here. The directory of path does not exist yet, so a test that
    // wants an earlier live file creates that directory first.
    std::ofstream(include) << "KELBO_WAF_TEST " << path << ".new\n";
    if (up) Process("apache2");
  }
  // The one process of the table, of root's, running the program its name
  // stands for (testkit::ProgramOf) under the host's root.
  void Process(const std::string& name) {
    // The process number is fixed at 7, so a later call with another name takes the place of the
    // earlier process: Process("sshd") leaves no apache2 running.
    testkit::FakeProcess(dir.Path("proc"), 7, dir.Path("root"), testkit::ProgramOf(name));
  }
  // With staged false the Applier tests in place and never asks the canary, which keeps the
  // expected command lists shorter.
  Server server(bool staged = true) {
    return {.kind = "apache",
            .test = {"/usr/sbin/apachectl", "-t"},
            .reload = {"/usr/sbin/apachectl", "graceful"},
            .include = include,
            .staged = staged,
            .procs = {"apache2", "httpd"}};
  }
  // Answers a command by its last word: "graceful" is a reload, anything else is a configuration
  // test whose verdict depends on the text in the file it would load.
  Ran Run(const Words& argv) {
    std::string key;
    for (const std::string& w : argv) key += (key.empty() ? "" : " ") + w;
    ran.push_back(key);
    if (argv.back() == "graceful") {
      return reload_fails ? Ran{.out = "AH00111: no pid\n", .status = 1, .error = "izlazni status 1"} : Ran{.status = 0};
    }
    if (during_test) during_test();
    const bool define = argv.size() >= 2 && argv[argv.size() - 1] == "KELBO_WAF_TEST";
    // With honours_define false the define is ignored and the live file is read, so the canary in
    // the .new copy never shows in the output.
    const std::string loaded = define && honours_define ? path + ".new" : path;
    // A file that cannot be read matches neither check below and ends in "Syntax OK".
    Result<std::string> text = files::Read(loaded);
    // The refusal repeats the directive's name, which is what the Applier looks for to know that
    // the .new file was loaded.
    if (text && text->find("KelboStageCanary") != std::string::npos) {
      return {.out = "AH00526: Syntax error on line 1 of " + loaded +
                     ":\nInvalid command 'KelboStageCanary', perhaps misspelled\n",
              .status = 1,
              .error = "izlazni status 1"};
    }
    // Five lines of output, more than an error message keeps: tests expect just the last three,
    // "three | AH00526... | unknown BAD".
    if (text && text->find("BAD") != std::string::npos) {
      return {.out = "one\ntwo\nthree\nAH00526: Syntax error on line 7 of " + loaded + ":\nunknown BAD\n",
              .status = 1,
              .error = "izlazni status 1"};
    }
    return {.out = "Syntax OK\n", .status = 0};
  }
  std::unique_ptr<Applier> Make(logx::Logger* log = nullptr) {
    return std::make_unique<Applier>(Applier::Options{
        .path = path,
        .run = [this](const Words& argv) { return Run(argv); },
        .host = {.root = dir.Path("root"), .proc = dir.Path("proc")},
        .log = log});
  }
  std::string Live() {
    Result<std::string> r = files::Read(path);
    return r ? *r : "<none>";
  }
  // symlink_status does not follow links, so a dangling link left behind also counts as present.
  bool Present(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
};

// The canary and the real staged test share this command line, so a first staged apply records it
// twice and a later one with a cached answer once.
const char* kCanaryRun = "/usr/sbin/apachectl -t -D KELBO_WAF_TEST";

TEST(LastLines, TrimmedTailJoined) {
  EXPECT_EQ(lastLines("", 3), "");
  EXPECT_EQ(lastLines("  \n\n", 3), "");
  // Trailing blank lines are dropped before counting; otherwise the last three of these would
  // include empty ones.
  EXPECT_EQ(lastLines("a\nb\nc\nd\ne\n\n", 3), "c | d | e");
  EXPECT_EQ(lastLines("\n only\n", 3), "only");
  // Only the ends of the whole text are trimmed: the indentation of an inner line stays, hence the
  // three spaces before y.
  EXPECT_EQ(lastLines("x\n  y\nz", 5), "x |   y | z");
}

TEST(Apply, StagedAcceptedThenUnchangedThenForced) {
  Pretend p;
  auto a = p.Make();
  a->SetServer(p.server());
  Applied r = a->Apply("SecRule one\n", false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.result.changed && r.result.tested && r.result.reloaded);
  EXPECT_EQ(r.result.note, "");
  EXPECT_EQ(p.Live(), "SecRule one\n");
  EXPECT_FALSE(p.Present(p.path + ".new"));
  // The canary, the test of the real text, then the reload.
  EXPECT_EQ(p.ran, (Words{kCanaryRun, kCanaryRun, "/usr/sbin/apachectl graceful"}));
  struct stat st;
  ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(fs::path(p.path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  p.ran.clear();
  r = a->Apply("SecRule one\n", false);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.result.changed || r.result.tested || r.result.reloaded);
  EXPECT_TRUE(p.ran.empty()) << "an unchanged text runs no command";

  r = a->Apply("SecRule one\n", true);
  // A forced apply reports changed although the bytes are the same, because the file is written
  // again.
  EXPECT_TRUE(r.result.changed && r.result.tested && r.result.reloaded);
  EXPECT_EQ(p.ran, (Words{kCanaryRun, "/usr/sbin/apachectl graceful"})) << "the canary's answer is cached";
}

TEST(Apply, StagedRefusalKeepsTheLiveFileAndReportsNotChanged) {
  Pretend p;
  auto a = p.Make();
  a->SetServer(p.server());
  ASSERT_FALSE(a->Apply("SecRule good\n", false).error);
  struct stat before;
  // The times are compared to the nanosecond below, so even a rewrite with identical bytes would
  // be noticed; comparing the content alone would miss it.
  ASSERT_EQ(::stat(p.path.c_str(), &before), 0);

  const Applied r = a->Apply("SecRule BAD\n", false);
  ASSERT_TRUE(r.error);
  // The path ending in .new shows that the staged copy was refused, not the live file.
  EXPECT_EQ(r.error->message(), "web server odbija novu ModSecurity konfiguraciju, ostaje prethodna: three | "
                                "AH00526: Syntax error on line 7 of " + p.path + ".new: | unknown BAD");
  EXPECT_FALSE(r.result.changed || r.result.tested || r.result.reloaded);
  EXPECT_EQ(p.Live(), "SecRule good\n");
  struct stat after;
  ASSERT_EQ(::stat(p.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(p.Present(p.path + ".new"));
}

TEST(Apply, TestIgnoringTheDefineFallsBackToInPlace) {
  Pretend p;
  p.honours_define = false;
  auto a = p.Make();
  a->SetServer(p.server());
  fs::create_directories(fs::path(p.path).parent_path());
  std::ofstream(p.path) << "SecRule old\n";
  const Applied r = a->Apply("SecRule BAD\n", false);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.result.changed) << "an in-place refusal wrote the file and put it back";
  EXPECT_FALSE(r.result.tested);
  EXPECT_EQ(r.result.note,
            "provera sa -D KELBO_WAF_TEST ne učitava .new; konfiguracija se proverava na mestu (/usr/sbin/apachectl -t)");
  EXPECT_EQ(p.Live(), "SecRule old\n");
  // The canary got "Syntax OK" from the old live text, which proves nothing about .new, so the
  // plain test follows. A refused text is never reloaded.
  EXPECT_EQ(p.ran, (Words{kCanaryRun, "/usr/sbin/apachectl -t"}));
}

// The canary's answer belongs to the test program as it is on disk: a
// program replaced in place is asked again. A canary that never ran to its
// end (killed, not started) leaves no "does not honour -D" behind.
TEST(Apply, TheCanaryIsKeyedByTheProgramAndKeptOnlyWhenItRan) {
  Pretend p;
  // A real file, unlike /usr/sbin/apachectl in the other tests, so that the test can change the
  // program on disk.
  const std::string program = p.dir.Path("bin/apachectl");
  fs::create_directories(p.dir.Path("bin"));
  std::ofstream(program) << "#!/bin/sh\n";
  const std::string canary = program + " -t -D KELBO_WAF_TEST";
  bool killed = true;
  auto a = std::make_unique<Applier>(Applier::Options{
      .path = p.path,
      .run =
          [&](const Words& argv) {
            // Only runs with the define are cut off; the plain -t that follows reaches the pretend
            // server and succeeds, so the first apply still ends well in place.
            if (killed && argv.back() == "KELBO_WAF_TEST") {
              std::string key;
              for (const std::string& w : argv) key += (key.empty() ? "" : " ") + w;
              p.ran.push_back(key);
              return Ran{.status = -1, .error = "prekoračeno vreme (300s), proces je ubijen"};
            }
            return p.Run(argv);
          },
      .host = {.root = p.dir.Path("root"), .proc = p.dir.Path("proc")}});
  Server server = p.server();
  server.test = {program, "-t"};
  a->SetServer(server);
  Applied r = a->Apply("SecRule one\n", false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_FALSE(r.result.note.empty()) << "no answer: tested in place";
  killed = false;
  r = a->Apply("SecRule two\n", false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.result.note, "") << "the killed canary's no was not kept";
  r = a->Apply("SecRule three\n", false);
  ASSERT_FALSE(r.error);
  // Appending changes the size as well as the modification time while the path and the command
  // stay the same.
  std::ofstream(program, std::ios::app) << "# upgraded in place\n";
  r = a->Apply("SecRule four\n", false);
  ASSERT_FALSE(r.error);
  const std::string reload = "/usr/sbin/apachectl graceful";
  // By apply: one is the killed canary, the in-place test and a reload; two is canary, staged
  // test, reload; three uses the cached answer, so staged test and reload; four asks the canary
  // again after the program changed.
  EXPECT_EQ(p.ran, (Words{canary, program + " -t", reload, canary, canary, reload, canary, reload, canary, canary,
                          reload}));
}

TEST(Apply, InPlaceOutcomes) {
  struct Row {
    std::string what;
    std::string old;  // "" : no live file
    std::string text;
    bool up;
    bool reload_fails;
    ApplyResult want;
    std::string error;  // a prefix; "" : none
    std::string live;
  };
  const std::string refused = "web server odbija novu ModSecurity konfiguraciju, ostaje prethodna: three | AH00526";
  const std::vector<Row> rows = {
      {"refused: the old bytes come back", "SecRule old\n", "SecRule BAD\n", true, false, {.changed = true}, refused,
       "SecRule old\n"},
      {"refused with no file before: none after", "", "SecRule BAD\n", true, false, {.changed = true}, refused, "<none>"},
      {"accepted and reloaded", "SecRule old\n", "SecRule new\n", true, false,
       {.changed = true, .tested = true, .reloaded = true}, "", "SecRule new\n"},
      {"the server does not run: not started", "", "SecRule new\n", false, false,
       {.changed = true, .tested = true, .note = "web server ne radi; nova konfiguracija važi kad se pokrene"}, "",
       "SecRule new\n"},
      {"a failed reload keeps the new text", "", "SecRule new\n", true, true, {.changed = true, .tested = true},
       "reload web servera: izlazni status 1: AH00111: no pid", "SecRule new\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Pretend p;
    p.reload_fails = r.reload_fails;
    // Replaces the apache2 process that the constructor made, so no process matches the server's
    // procs.
    if (!r.up) p.Process("sshd");
    if (!r.old.empty()) {
      fs::create_directories(fs::path(p.path).parent_path());
      std::ofstream(p.path) << r.old;
    }
    auto a = p.Make();
    a->SetServer(p.server(false));
    const Applied got = a->Apply(r.text, false);
    // Cut to the length of the expected prefix, so a row need not spell out the tail of the
    // server's output.
    EXPECT_EQ(got.error ? got.error->message().substr(0, r.error.size()) : "", r.error);
    // Comparing the JSON forms checks the whole result at once and prints both on a mismatch; an
    // empty note or crs is left out of either side.
    EXPECT_EQ(*jsonw::Encode(got.result), *jsonw::Encode(r.want));
    EXPECT_EQ(p.Live(), r.live);
    EXPECT_FALSE(p.Present(p.path + ".tmp"));
  }
}

// A refused in-place text whose restore fails must say so: otherwise the
// live file keeps rules the server refuses and its next restart fails.
TEST(Apply, FailedRestoreIsReported) {
  Pretend p;
  fs::create_directories(fs::path(p.path).parent_path());
  std::ofstream(p.path) << "SecRule old\n";
  // From the server's test on, files may not grow past a byte: the old
  // text cannot be written back.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Writing past the limit raises SIGXFSZ, which by default kills the process. Ignored, the write
  // fails with an error that the Applier can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  p.during_test = [&] {
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again without privileges. It is set
    // inside the test command because the new text must be written before writing starts to fail.
    small.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &small);
  };
  testkit::CapturedLog log;
  auto a = p.Make(&log.logger());
  a->SetServer(p.server(false));
  const Applied r = a->Apply("SecRule BAD\n", false);
  p.during_test = nullptr;
  // The limit and the handler belong to the whole process, so they are put back before the first
  // ASSERT, which would leave the function early.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("web server odbija novu ModSecurity konfiguraciju"), std::string::npos);
  EXPECT_NE(r.error->message().find("; prethodna konfiguracija nije vraćena u " + p.path + ": "), std::string::npos)
      << r.error->message();
  // The failed write did not damage the live file: it still holds the whole refused text.
  EXPECT_EQ(p.Live(), "SecRule BAD\n");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("WAF: prethodna konfiguracija nije vraćena"), std::string::npos) << lines[0];
}

// After a refusal whose restore failed, or a kill during an in-place test,
// the live file holds a text the server never took: the same text applied
// again is tested again, not "already current".
TEST(Apply, UnchangedMeansUnchangedAgainstTheLastAcceptedText) {
  struct Row {
    const char* what;
    std::function<void(Pretend&, Applier&)> leave;  // leaves "SecRule BAD" live
  };
  const std::vector<Row> rows = {
      {"a failed restore",
       [](Pretend& p, Applier& a) {
         // From the server's test on, files may not grow past a byte: the
         // accepted text cannot be written back.
         struct rlimit old_limit {};
         ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
         auto old_handler = signal(SIGXFSZ, SIG_IGN);
         p.during_test = [old_limit] {
           struct rlimit small = old_limit;
           small.rlim_cur = 1;
           setrlimit(RLIMIT_FSIZE, &small);
         };
         const Applied r = a.Apply("SecRule BAD\n", false);
         p.during_test = nullptr;
         setrlimit(RLIMIT_FSIZE, &old_limit);
         signal(SIGXFSZ, old_handler);
         // Inside a lambda a failed ASSERT returns only from the lambda; the check of the live
         // file after leave() stops the test if the state is not as needed.
         ASSERT_TRUE(r.error);
         EXPECT_NE(r.error->message().find("prethodna konfiguracija nije vraćena"), std::string::npos);
       }},
      {"a kill during the in-place test",
       [](Pretend& p, Applier&) {
         // What the kill leaves: the new text written, the test never done.
         std::ofstream(p.path) << "SecRule BAD\n";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Pretend p;
    testkit::CapturedLog log;
    auto a = p.Make(&log.logger());
    a->SetServer(p.server(false));
    // Gives the Applier an accepted text on record, which the steps below compare with and go back
    // to.
    ASSERT_FALSE(a->Apply("SecRule good\n", false).error);
    row.leave(p, *a);
    ASSERT_EQ(p.Live(), "SecRule BAD\n");
    p.ran.clear();
    const Applied again = a->Apply("SecRule BAD\n", false);
    ASSERT_TRUE(again.error) << "refused again, not already current";
    EXPECT_TRUE(again.result.changed);
    EXPECT_EQ(p.ran, Words{"/usr/sbin/apachectl -t"});
    // The live file held the BAD text before this apply too, so putting back whatever was there
    // would not give this result.
    EXPECT_EQ(p.Live(), "SecRule good\n") << "the restore goes back to the text the server took";
    p.ran.clear();
    // Live file and record agree again after the restore, so this apply runs nothing.
    const Applied same = a->Apply("SecRule good\n", false);
    EXPECT_FALSE(same.error || same.result.changed);
    EXPECT_TRUE(p.ran.empty());
  }
}

// A failed reload leaves no record: the next apply of the same text does it
// again rather than calling it current.
TEST(Apply, AFailedReloadIsNotCurrent) {
  Pretend p;
  p.reload_fails = true;
  auto a = p.Make();
  a->SetServer(p.server(false));
  const Applied r = a->Apply("SecRule new\n", false);
  ASSERT_TRUE(r.error);
  p.reload_fails = false;
  p.ran.clear();
  const Applied again = a->Apply("SecRule new\n", false);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_TRUE(again.result.changed && again.result.tested && again.result.reloaded);
  // The live file already holds this text after the failed reload, yet the full test and reload
  // run again.
  EXPECT_EQ(p.ran, (Words{"/usr/sbin/apachectl -t", "/usr/sbin/apachectl graceful"}));
}

TEST(Apply, NoIncludeNoTestAndLiteSpeed) {
  {
    Pretend p;
    auto a = p.Make();
    Server s = p.server();
    // Without an include the server never loads the text, so it is written but neither tested nor
    // reloaded.
    s.include = "";
    a->SetServer(s);
    const Applied r = a->Apply("x\n", false);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.result.changed);
    EXPECT_EQ(r.result.note, "konfiguracija je upisana, ali je web server ne učitava (kelbo module waf on)");
    EXPECT_TRUE(p.ran.empty());
  }
  {
    Pretend p;
    auto a = p.Make();
    Server s = p.server();
    // An apache server without a test command is an error before anything is written, unlike
    // litespeed below, which is reloaded untested.
    s.test.clear();
    a->SetServer(s);
    const Applied r = a->Apply("x\n", false);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(),
              "nema komande za proveru konfiguracije web servera (waf.test_command); ništa nije promenjeno");
    EXPECT_EQ(p.Live(), "<none>");
  }
  {
    Pretend p;
    p.Process("litespeed");
    auto a = p.Make();
    a->SetServer({.kind = "litespeed",
                  .reload = {"/usr/local/lsws/bin/lswsctrl", "graceful"},
                  .include = p.include,
                  .staged = true,
                  .procs = {"litespeed"}});
    const Applied r = a->Apply("x\n", false);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.result.changed && !r.result.tested && r.result.reloaded);
    EXPECT_EQ(p.ran, Words{"/usr/local/lsws/bin/lswsctrl graceful"});
  }
}

TEST(StagingWorks, CacheKeyAndUnwritableCanary) {
  Pretend p;
  auto a = p.Make();
  a->SetServer(p.server());
  ASSERT_FALSE(a->Apply("v1\n", false).error);
  ASSERT_EQ(std::count(p.ran.begin(), p.ran.end(), kCanaryRun), 2);  // canary and test

  // The include rewritten (a new modification time): the canary runs again.
  struct stat st;
  ASSERT_EQ(::stat(p.include.c_str(), &st), 0);
  // Five seconds forward, so the modification time differs even where the file system keeps coarse
  // times. The access time is kept.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.include.c_str(), later, 0), 0);
  p.ran.clear();
  ASSERT_FALSE(a->Apply("v2\n", false).error);
  EXPECT_EQ(std::count(p.ran.begin(), p.ran.end(), kCanaryRun), 2);

  // Another test command: again.
  Server other = p.server();
  other.test = {"/usr/sbin/httpd", "-t"};
  a->SetServer(other);
  p.ran.clear();
  ASSERT_FALSE(a->Apply("v3\n", false).error);
  // Two runs mean the cached answer for apachectl was not used for httpd: one canary, one test.
  EXPECT_EQ(std::count(p.ran.begin(), p.ran.end(), "/usr/sbin/httpd -t -D KELBO_WAF_TEST"), 2);

  // No canary written: no answer cached, the test runs in place.
  Pretend q;
  auto b = q.Make();
  b->SetServer(q.server());
  // A directory where the staged copy goes: the canary cannot be renamed there.
  fs::create_directories(q.path + ".new/x");
  Applied r = b->Apply("w1\n", false);
  EXPECT_NE(r.result.note.find("ne učitava .new"), std::string::npos);
  // With no canary in place there is nothing to ask, so not even the canary command appears, only
  // the in-place test and the reload.
  EXPECT_EQ(q.ran, (Words{"/usr/sbin/apachectl -t", "/usr/sbin/apachectl graceful"}));
  fs::remove_all(q.path + ".new");
  q.ran.clear();
  r = b->Apply("w2\n", false);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result.note, "");
  EXPECT_EQ(q.ran, (Words{kCanaryRun, kCanaryRun, "/usr/sbin/apachectl graceful"})) << "the failure was not cached";
}

TEST(PrintApply, Forms) {
  // With changed false the version and the server kind are not printed.
  EXPECT_EQ(PrintApply({}, "4.7.0", "apache"), "WAF konfiguracija je već aktuelna.\n");
  // A note replaces the whole line about version, test and reload.
  EXPECT_EQ(PrintApply({.changed = true, .note = "web server ne radi"}, "4.7.0", "apache"), "WAF: web server ne radi\n");
  EXPECT_EQ(PrintApply({.changed = true, .tested = true}, "4.7.0", "nginx"),
            "WAF konfiguracija (CRS 4.7.0) upisana; provera: true, reload nginx: false\n");
}

}  // namespace
}  // namespace kelbo::waf
