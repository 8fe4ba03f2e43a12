// The update command's text: the status forms and the subcommands it
// refuses, and its answers without a daemon, the installation among them.
#include "update/cli.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/files.h"
#include "testkit/testkit.h"
#include "update/sign.h"
#include "version/version.h"

namespace kelbo::update {
namespace {

// Each case compares the whole text, so the order of the lines, the lines left out and the final
// newline are all fixed by it.
TEST(UpdateCLITest, FormatStatus) {
  // FormatStatus prints local time; without a pinned zone the expected 09:30 would depend on the
  // machine. tzset makes the C library take up the new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  const timex::Time t = timex::Time::FromUnix(1797240600);  // 14.12.2026 09:30 UTC
  struct Case {
    std::string name;
    Status s;
    std::string want;
  };
  // One instant serves as release date, check time and run start: it shows as 14.12.2026 in the
  // first role and as 14.12. 09:30 in the other two. The failed check keeps a latest of 0.9.4 on
  // purpose, to show that the error line replaces it.
  const std::vector<Case> cases = {
      {"never checked", {.current = "0.9.3"}, "Instalirana verzija: 0.9.3\nAutomatsko ažuriranje: isključeno\n"},
      {"newer, with notes and a date",
       {.current = "0.9.3",
        .latest = Release{.version = "0.9.4", .notes = "brže", .date = t},
        .available = true,
        .checked = t,
        .auto_ = true,
        .url = "https://u:xxxxx@h/rel/"},
       "Instalirana verzija: 0.9.3\nNajnovija: 0.9.4 od 14.12.2026 — DOSTUPNA (kelbo update start)\n"
       "Šta je novo: brže\nProvereno: 14.12. 09:30 (https://u:xxxxx@h/rel/)\nAutomatsko ažuriranje: uključeno\n"},
      {"notes of two lines, control bytes escaped",
       {.current = "0.9.3", .latest = Release{.version = "0.9.4", .notes = "brže\nmanje memorije\x1b[2J\r"}, .available = true},
       "Instalirana verzija: 0.9.3\nNajnovija: 0.9.4 — DOSTUPNA (kelbo update start)\n"
       "Šta je novo: brže\nmanje memorije\\x1b[2J\\r\nAutomatsko ažuriranje: isključeno\n"},
      {"older published", {.current = "0.9.3", .latest = Release{.version = "0.9.2"}, .checked = t, .url = "x"},
       "Instalirana verzija: 0.9.3\nNajnovija: 0.9.2 — starija od instalirane; ništa se ne radi\n"
       "Provereno: 14.12. 09:30 (x)\nAutomatsko ažuriranje: isključeno\n"},
      {"checked with no address: no empty parentheses",
       {.current = "0.9.3", .latest = Release{.version = "0.9.3"}, .checked = t},
       "Instalirana verzija: 0.9.3\nNajnovija: 0.9.3 — instalirana je najnovija\nProvereno: 14.12. 09:30\n"
       "Automatsko ažuriranje: isključeno\n"},
      {"same", {.current = "0.9.3", .latest = Release{.version = "0.9.3"}},
       "Instalirana verzija: 0.9.3\nNajnovija: 0.9.3 — instalirana je najnovija\nAutomatsko ažuriranje: isključeno\n"},
      {"failed check and a failed last run",
       {.current = "0.9.3",
        .latest = Release{.version = "0.9.4"},
        .checked = t,
        .error = "nema mreže",
        .url = "x",
        .last = update::Run{.state = "failed", .from = "0.9.3", .to = "0.9.4", .started = t, .error = "loše"}},
       "Instalirana verzija: 0.9.3\nProvera: GREŠKA: nema mreže\nProvereno: 14.12. 09:30 (x)\n"
       "Automatsko ažuriranje: isključeno\nPoslednje ažuriranje: 0.9.3 → 0.9.4, failed: loše (14.12. 09:30)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStatus(c.s), c.want) << c.name;
}

// Separates a word refused locally from words that reach for the socket and fail there.
TEST(UpdateCLITest, SubcommandsWithoutADaemon) {
  testkit::TempDir dir;
  const std::string conf = dir.path() + "/kelbo.conf";
  FILE* null = fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  {
    std::FILE* f = fopen(conf.c_str(), "w");
    // The socket path lies in the fresh directory where nothing listens, so a daemon running on
    // the machine cannot answer. Finding this path in the error also proves that it came from the
    // configuration and not from the default.
    fprintf(f, "{\"control_socket\": \"%s/none.sock\"}\n", dir.path().c_str());
    fclose(f);
  }
  // With no daemon to be reached, getting the usage text instead of a connection error shows that
  // the word is checked first.
  auto bad = RunCLI(conf, {"later"}, false, null);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nepoznata podkomanda \"later\" (status, check, start, install)");
  for (const char* sub : {"status", "check", "start"}) {
    auto r = RunCLI(conf, {sub}, false, null);
    ASSERT_FALSE(r) << sub;
    // Only the start is compared; what follows the socket path is left open.
    EXPECT_TRUE(r.error().message().starts_with("daemon nije dostupan na " + dir.path() + "/none.sock"))
        << r.error().message();
  }
  fclose(null);
}

// install needs no daemon; only an exact "--force" reinstalls the published
// version (here refused for want of keys, before anything is fetched).
TEST(UpdateCLITest, InstallForcedOnlyByExactFlag) {
  testkit::TempDir dir;
  const std::string conf = dir.path() + "/kelbo.conf", rel = dir.path() + "/rel";
  ASSERT_EQ(mkdir(rel.c_str(), 0755), 0);
  {
    // The published version equals the running one, so Newer is false and force alone can carry
    // Install past the availability test.
    std::FILE* f = fopen((rel + "/version.txt").c_str(), "w");
    fprintf(f, "%s\n", std::string(kVersion).c_str());
    fclose(f);
    f = fopen(conf.c_str(), "w");
    // The configuration names no public keys, which is what stops the forced run below. The event
    // log's directory does not exist either, so the update log cannot be opened and output goes to
    // the given stream alone.
    fprintf(f, "{\"state_dir\": \"%s/state\", \"event_log\": \"%s/no-log/events.log\",\n"
            " \"control_socket\": \"%s/none.sock\","
            " \"update\": {\"url\": \"file://%s\"}}\n",
            dir.path().c_str(), dir.path().c_str(), dir.path().c_str(), rel.c_str());
    fclose(f);
  }
  const std::string out_path = dir.path() + "/out";
  // The flag counts only as the exact second argument: "--forced" is another word, and in the
  // third list "--force" comes one place too late. All three must therefore end as an ordinary run
  // with nothing to do.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install"}, {"install", "--forced"}, {"install", "x", "--force"}}) {
    // Mode "w" empties the file on each round, so the comparison sees the output of this run
    // alone.
    FILE* out = fopen(out_path.c_str(), "w");
    auto r = RunCLI(conf, args, false, out);
    fclose(out);
    ASSERT_TRUE(r) << args.back() << ": " << r.error().message();
    EXPECT_EQ(*files::Read(out_path), "Instalirana je najnovija verzija (" + std::string(kVersion) + ").\n");
  }
  FILE* null = fopen("/dev/null", "w");
  auto forced = RunCLI(conf, {"install", "--force"}, false, null);
  fclose(null);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), kNoKeys);
  // Install hands this directory to Download as the place for the package, so its absence shows
  // that the run ended before that step.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state/updates"));
  // An install prints its progress as text: --json is refused before it
  // starts.
  null = fopen("/dev/null", "w");
  auto json = RunCLI(conf, {"install", "--force"}, true, null);
  fclose(null);
  ASSERT_FALSE(json);
  // The same arguments without --json fail for want of keys, so the kind of error tells that the
  // refusal came before Install.
  EXPECT_TRUE(json.error().Is(errs::kUsage)) << json.error().message();
}

}  // namespace
}  // namespace kelbo::update
