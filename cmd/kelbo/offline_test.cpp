// The offline tools through the real binary: `probe` over generated system
// logs and `replay` over generated access logs (plain, gzip, concatenated
// and damaged gzip, skipped names).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/programs.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;
using testbin::Outcome;

// The members are pasted after `state_dir` and its comma, so they must be JSON text without a
// trailing comma. The stream is a temporary that closes at the end of its statement, so the file
// is complete on return. A second call with the same directory overwrites the first file.
std::string Config(const std::string& dir, const std::string& members) {
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n  \"state_dir\": \"" << dir << "/state\",\n" << members << "\n}\n";
  return conf;
}

// The arguments are pasted into JSON unescaped, so a backslash of the pattern must already be
// doubled for JSON. The callers' `\\\\S` in C++ becomes `\\S` in the file and `\S` in the regular
// expression.
std::string LogRule(const std::string& name, const std::string& file, const std::string& pattern, int limit) {
  return "{\"name\": \"" + name + "\", \"file\": \"" + file + "\", \"contains\": \"FAIL\", \"pattern\": \"" + pattern +
         "\", \"limit\": " + std::to_string(limit) + ", \"window\": \"10m\", \"action\": \"block\", \"duration\": \"1h\"}";
}

// The successful reports in these tests end with this note, even when there are no rules or a file
// could not be read.
constexpr const char* kNote = "Napomena: probe gleda samo poslednje linije i ne uzima u obzir vreme između njih.\n";

TEST(Probe, LineCounts) {
  const testkit::TempDir tmp("kelbo-probe");
  const std::string conf = Config(tmp.path(), "  \"log_rules\": []");
  // 0 and 10000001 lie just outside the accepted range, and the second list holds its two ends.
  // "-5" is taken as the count and refused with the same message, not treated as an option.
  for (const char* bad : {"0", "-5", "10000001", "abc"}) {
    Outcome o = Kelbo({"-c", conf, "probe", bad});
    EXPECT_EQ(o.status, 1) << bad;
    EXPECT_EQ(o.err, std::string("greška: broj linija \"") + bad + "\": ceo broj od 1 do 10000000\n");
    EXPECT_EQ(o.out, "");
  }
  for (const char* good : {"1", "10000000"}) {
    Outcome o = Kelbo({"-c", conf, "probe", good});
    EXPECT_EQ(o.status, 0) << good << o.err;
    EXPECT_EQ(o.out, kNote) << "no rules: only the closing note";
  }
  // The line count is left out here, so the refusal comes from the configuration that does not
  // exist.
  Outcome broken = Kelbo({"-c", tmp.path() + "/nope.conf", "probe"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("greška: "), std::string::npos);
}

TEST(Probe, ReportPerFileAndRule) {
  const testkit::TempDir tmp("kelbo-probe");
  const std::string a = tmp.path() + "/auth", six = tmp.path() + "/six", missing = tmp.path() + "/missing";
  {
    // The file gets 1 + 12 + 1 = 14 lines, one more than `probe 13` reads. If the first were read
    // too, the report would show 14 lines and 13 hits. The inner block closes the stream, so the
    // text is on disk before the tool starts.
    std::ofstream f(a);
    f << "old FAIL from 192.0.2.99\n";  // beyond the last 13 lines read
    for (int ip = 1; ip <= 4; ++ip) {
      // Three hits for each of four addresses exceed the limit of 2, so all four are reported, but
      // the report names just the first three as examples.
      for (int i = 0; i < 3; ++i) f << "sshd: FAIL from 192.0.2." << ip << "\n";
    }
    f << "unrelated\n";
  }
  {
    std::ofstream f(six);
    // Neither address has more than two hits, yet the report expects one firing and names the
    // address of the third line. The two neighbouring addresses are therefore counted together,
    // and the hit that passes the limit supplies the example.
    f << "FAIL from 2001:db8::1\nFAIL from 2001:db8::1\nFAIL from 2001:db8::2\n";
  }
  const std::string pat = "FAIL from (?P<ip>\\\\S+)";
  // The rule `never` is listed after `six` but reads the same file as `ssh`. The report groups
  // rules by file in order of first appearance, so it is expected in the first block.
  const std::string conf = Config(tmp.path(), "  \"log_rules\": [" + LogRule("ssh", a, pat, 2) + ",\n" +
                                                  LogRule("six", six, pat, 2) + ",\n" +
                                                  LogRule("never", a, "FAIL to (?P<ip>\\\\S+)", 2) + ",\n" +
                                                  LogRule("gone", missing, pat, 2) + "]");
  Outcome o = Kelbo({"-c", conf, "probe", "13"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The comparison is exact, including the spaces that pad the hit count at the end of a row. A
  // rule without hits gets a hint line below it. A file that cannot be opened takes up one line
  // with the system's reason and does not change the exit status.
  EXPECT_EQ(o.out, a + " (13 linija)\n"
                       "  ssh                    pogodaka 12     bi okinulo za 4 adresa (npr. 192.0.2.1, 192.0.2.2, "
                       "192.0.2.3)\n"
                       "  never                  pogodaka 0     \n"
                       "      nijedna linija ne odgovara — proveri format loga ili da li se servis koristi\n"
                       "\n" +
                       six + " (3 linija)\n"
                             "  six                    pogodaka 3      bi okinulo za 1 adresa (npr. 2001:db8::2)\n"
                             "\n" +
                       missing + ": open " + missing + ": No such file or directory\n\n" + kNote);
}

// Opens the write end of the FIFO at path whenever a reader holds it open,
// and closes it again: a reader stuck in open() gets an empty read and
// ends, so a tool that opens the FIFO fails the test by what it prints
// rather than hanging it.
class FifoRelease {
 public:
  explicit FifoRelease(std::string path)
      : thread_([path = std::move(path)](std::stop_token stop) {
          // One release serves one reader, and WaitFor may also give up without meeting any, so
          // the loop starts over until the thread is told to stop.
          while (!stop.stop_requested()) {
            testkit::WaitFor([&] {
              // Returning true on a stop request ends the wait at once, so the destructor does not
              // have to sit through the rest of its timeout.
              if (stop.stop_requested()) return true;
              // With O_NONBLOCK, opening a FIFO for writing fails at once while no reader has it
              // open, so this thread never blocks here itself. Success means that a reader was let
              // through.
              const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd < 0) return false;
              ::close(fd);
              return true;
            });
          }
        }) {}

 private:
  // The destructor of std::jthread requests the stop and joins, so no separate shutdown call is
  // needed.
  std::jthread thread_;
};

// A FIFO among the files is named with the reason and skipped; the regular
// file after it is read as usual.
TEST(Probe, NonRegularFileIsReportedAndTheOthersRead) {
  const testkit::TempDir tmp("kelbo-probe");
  const std::string fifo = tmp.path() + "/fifo", a = tmp.path() + "/auth";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // It is declared after tmp and so destroyed before it: the thread has ended by the time the
  // directory is removed. It has to live through the whole run of the tool.
  FifoRelease release(fifo);
  std::ofstream(a) << "FAIL from 192.0.2.1\n";
  const std::string pat = "FAIL from (?P<ip>\\\\S+)";
  const std::string conf =
      Config(tmp.path(), "  \"log_rules\": [" + LogRule("pipe", fifo, pat, 2) + ",\n" + LogRule("ssh", a, pat, 2) + "]");
  Outcome o = Kelbo({"-c", conf, "probe", "10"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The FIFO comes first in the rules, so the second block proves that reading went on after it.
  // One hit is below the limit of 2, and the row therefore ends after the padded count.
  EXPECT_EQ(o.out, fifo + ": nije običan fajl (imenovana cev)\n\n" + a +
                       " (1 linija)\n"
                       "  ssh                    pogodaka 1     \n\n" +
                       kNote);
}

// A line longer than 1 MiB ends the file's reading; its path is named once.
TEST(Probe, OverlongLineNamesThePathOnce) {
  const testkit::TempDir tmp("kelbo-probe");
  const std::string a = tmp.path() + "/secure";
  // (1 << 20) + 1 is 1048577 characters, one more than the 1048576 of 1 MiB. The short line before
  // it is read without trouble, but the report shows no line count and no rule rows for this file.
  std::ofstream(a) << "a\n" << std::string((1 << 20) + 1, 'x') << "\n";
  const std::string conf = Config(tmp.path(), "  \"log_rules\": [" + LogRule("ssh", a, "FAIL (?P<ip>\\\\S+)", 2) + "]");
  Outcome o = Kelbo({"-c", conf, "probe", "10"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, a + ": linija duža od 1 MiB\n\n" + kNote);
}

// Combined lines of one client: `n` requests a second apart from `t0`
// (seconds of the hour), all in the +0100 zone.
std::string Lines(const std::string& ip, int t0, int n, int step = 2, const std::string& path = "/wp-login.php",
                  const std::string& ua = "curl/8") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Requests are `step` seconds apart, two unless given: t0 = 1 and n = 6 give the seconds 1, 3,
    // 5, 7, 9 and 11. The last one must stay below 3600, as the hour is fixed at 10 and the
    // minutes would otherwise pass 59.
    const int s = t0 + i * step;
    char when[64];
    std::snprintf(when, sizeof when, "15/Dec/2025:10:%02d:%02d +0100", s / 60, s % 60);
    // The path and the user agent go in unescaped, which lets a test place control bytes in the
    // log.
    out += ip + " - - [" + when + "] \"POST " + path + " HTTP/1.1\" 200 512 \"-\" \"" + ua + "\"\n";
  }
  return out;
}

// The rule fires on the eleventh request of one address within a minute, since ten are still
// within the limit.
std::string ReplayConfig(const std::string& dir) {
  return Config(dir,
                "  \"http_rules\": [{\"name\": \"login\", \"key\": \"ip\", \"limit\": 10, \"window\": \"60s\",\n"
                "                   \"action\": \"block\", \"duration\": \"1h\"}]");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches would count as
  // well: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Replay, InterleavedFilesAreOneStream) {
  const testkit::TempDir tmp("kelbo-replay");
  const std::string dir = tmp.path();
  const std::string conf = ReplayConfig(dir);
  // Six requests in each file, interleaved in time: twelve within one
  // minute fire the rule (limit 10) once; neither file alone would.
  std::ofstream(dir + "/a.example-ssl_log") << Lines("203.0.113.7", 0, 6, 2, "/a\x1b[2J", "evil\x07ua");
  std::ofstream(dir + "/b.example") << Lines("203.0.113.7", 1, 6) << "garbage line\n";
  Outcome o = Kelbo({"-c", conf, "replay", dir + "/a.example-ssl_log", dir + "/b.example"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The garbage line counts among the processed lines too: 6 + 6 + 1 = 13.
  EXPECT_NE(o.out.find("Obrađeno 13 linija iz 2 fajlova (1 neprepoznatih), period 15.12.2025 10:00 – 15.12.2025 10:00\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\nPo pravilima (broj različitih adresa):\n"
                       "  login                  1   (ip, limit 10 / 1m → block 1h)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("ADRESA       PRAVILO  OKIDANJA  PRVI PUT        VHOST      PRIMER"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("203.0.113.7  login    1         15.12 10:00:"), std::string::npos) << o.out;
  // The attacker's bytes reach the terminal escaped.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x07'), std::string::npos) << o.out;
  // The escape byte is printed in hexadecimal, while the bell byte has the short form \a.
  EXPECT_NE(o.out.find("\\x1b[2J"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("evil\\aua"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("adrese označene kao bot daemon bi proverio pre blokiranja.\n"), std::string::npos);

  // Six requests on their own stay under the limit, so the firing above comes from joining the two
  // files.
  Outcome alone = Kelbo({"-c", conf, "replay", dir + "/b.example"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("\nNijedno pravilo ne bi okinulo.\n"), std::string::npos) << alone.out;
}

// A late line does not turn the replay clock back; proxy and loopback
// requests never count; a claimed crawler is marked only while bot
// verification is on.
TEST(Replay, ClockProxiesAndClaimedBots) {
  const testkit::TempDir tmp("kelbo-replay");
  const std::string dir = tmp.path();
  std::ofstream(dir + "/proxies") << "192.0.2.0/24\n";
  // The text ends with a comma because both configurations below append a `bot_verify` member to
  // it.
  const std::string rule =
      "  \"http_rules\": [{\"name\": \"login\", \"key\": \"ip\", \"limit\": 10, \"window\": \"60s\",\n"
      "                   \"action\": \"block\", \"duration\": \"1h\"}],\n"
      "  \"proxy_files\": [\"" + dir + "/proxies\"],\n";
  const std::string bot = "Mozilla/5.0 (compatible; Googlebot/2.1)";
  // Ten requests in the seconds 0 to 9 just reach the limit. The eleventh line is stamped an hour
  // earlier but still counts in the same window, so the rule fires on it. The row then shows that
  // line's own time, path and status.
  std::ofstream(dir + "/site") << Lines("203.0.113.7", 0, 10, 1, "/wp-login.php", bot)
                               << "203.0.113.7 - - [15/Dec/2025:09:00:00 +0100] \"GET /late HTTP/1.1\" 404 1 \"-\" \""
                               << bot << "\"\n"
                               << Lines("192.0.2.5", 0, 20) << Lines("127.0.0.1", 0, 20);
  const std::string on = Config(dir, rule + "  \"bot_verify\": {\"enabled\": true}");
  Outcome o = Kelbo({"-c", on, "replay", dir + "/site"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  login                  1   "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("203.0.113.7  login    1         15.12 09:00:00  site   GET /late 404  [tvrdi da je bot] Mozilla"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("192.0.2.5"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("127.0.0.1"), std::string::npos) << o.out;

  // This overwrites the file used by the first run, which has finished by now. Nothing but the
  // `bot_verify` flag differs, so the same row is expected without the mark.
  const std::string off = Config(dir, rule + "  \"bot_verify\": {\"enabled\": false}");
  Outcome plain = Kelbo({"-c", off, "replay", dir + "/site"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("GET /late 404  Mozilla"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("[tvrdi da je bot]"), std::string::npos) << plain.out;
}

TEST(Replay, GzipSkippedNamesDamageAndTop40) {
  if (std::system("command -v gzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs gzip";
  const testkit::TempDir tmp("kelbo-replay");
  const std::string dir = tmp.path();
  const std::string conf = ReplayConfig(dir);
  // 45 addresses fire, spread over a plain file and two concatenated gzip
  // members; the minute of each address apart from the others.
  std::string first, second;
  for (int i = 0; i < 45; ++i) {
    // Addresses get 11, 12 or 13 requests one second apart, all above the limit of 10. Even i go
    // to the first text (23 addresses) and odd i to the second (22).
    const std::string ip = "198.51.100." + std::to_string(i + 1);
    (i % 2 == 0 ? first : second) += Lines(ip, 0, 11 + i % 3, 1);
  }
  std::ofstream(dir + "/m1") << first;
  // The text is cut by bytes, not at a line end, so a line may start in one gzip member and finish
  // in the next. The reader has to join the members before it splits lines.
  std::ofstream(dir + "/m2") << second.substr(0, second.size() / 2);
  std::ofstream(dir + "/m3") << second.substr(second.size() / 2);
  // gzip replaces m2 and m3 with their compressed files, and gzip files placed end to end form a
  // valid gzip file.
  ASSERT_EQ(std::system(("cd " + dir + " && gzip -n m2 m3 && cat m2.gz m3.gz > site.com-Dec-2025.gz").c_str()), 0);
  // A damaged tail: the good part is read, the rest is noted.
  ASSERT_EQ(std::system(("cd " + dir + " && gzip -n -c m1 > cut.gz && truncate -s -40 cut.gz").c_str()), 0);
  std::ofstream(dir + "/x-bytes_log") << "x";
  std::ofstream(dir + "/x-bytes_log-Dec-2025.gz") << "x";
  std::ofstream(dir + "/y.offset") << "x";
  mkdir((dir + "/sub").c_str(), 0700);

  // Neither the `.tmp` file nor `nope*` exists. The first is refused by its name before any
  // attempt to open it, while the second gets the system's error. The asterisk is passed
  // literally, as no shell expands it here.
  Outcome o = Kelbo({"-c", conf, "replay", dir + "/site.com-Dec-2025.gz", dir + "/x-bytes_log",
                     dir + "/x-bytes_log-Dec-2025.gz", dir + "/y.offset", dir + "/t\x1b[1m.tmp", dir + "/sub", dir + "/nope*", dir + "/m1"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Notices follow the order of the arguments and show the escape byte of a name in readable form.
  // Skipped arguments leave the exit status at 0 as long as another file is read.
  EXPECT_EQ(o.err, "preskačem " + dir + "/x-bytes_log (nije access log)\n" + "preskačem " + dir +
                       "/x-bytes_log-Dec-2025.gz (nije access log)\n" + "preskačem " + dir +
                       "/y.offset (nije access log)\n" + "preskačem " + dir + "/t\\x1b[1m.tmp (nije access log)\n" +
                       "preskačem " + dir +
                       "/sub: direktorijum (navedi fajlove, npr. dir/*)\n" + "preskačem " + dir + "/nope*: open " +
                       dir + "/nope*: No such file or directory\n");
  EXPECT_NE(o.out.find("  login                 45   (ip, limit 10 / 1m → block 1h)\n"), std::string::npos) << o.out;
  // The rule's total above counts all 45 addresses; the table below it is cut at 40. The prefix
  // occurs once per row, so counting it counts the rows.
  EXPECT_EQ(Count(o.out, "198.51.100."), 40u) << "only the first 40 rows: " << o.out;
  EXPECT_NE(o.out.find("site.com"), std::string::npos) << "the gzip file's site name";
  // Rows with more firings come first; one address fired at most twice.
  EXPECT_NE(o.out.find("Najčešći (prvih 40):\nADRESA"), std::string::npos) << o.out;

  Outcome damaged = Kelbo({"-c", conf, "replay", dir + "/cut.gz", dir + "/site.com-Dec-2025.gz"});
  // A file that breaks off partway still contributes what was read, and the report is printed, but
  // the status is 1 because the result is incomplete.
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("Po pravilima"), std::string::npos) << "the full report first: " << damaged.out;
  EXPECT_NE(damaged.err.find("fajl nije pročitan do kraja: " + dir + "/cut.gz: gzip: "), std::string::npos)
      << damaged.err;
  EXPECT_NE(damaged.err.find("greška: 1 fajl(ova) nije pročitano do kraja; rezultat je nepotpun\n"), std::string::npos)
      << damaged.err;

  // A .gz name with other content is not read as plain text. It fails at its start, so it is
  // skipped rather than reported as partly read, and with no file left the command ends in an
  // error.
  std::ofstream(dir + "/plain.gz") << "not gzip\n";
  Outcome none = Kelbo({"-c", conf, "replay", dir + "/plain.gz", dir + "/sub"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("preskačem " + dir + "/plain.gz: gzip: "), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("greška: nijedan fajl nije pročitan\n"), std::string::npos) << none.err;

  Outcome usage = Kelbo({"-c", conf, "replay"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "greška: upotreba: kelbo replay <access_log>... (npr. /usr/local/apache/domlogs/*)\n");
}

// Times the clock cannot hold (before 1677 or after 2262) are not shown
// clamped to its ends: such lines are skipped and counted, the first named.
TEST(Replay, TimesBeyondTheClockAreRefused) {
  const testkit::TempDir tmp("kelbo-replay");
  const std::string dir = tmp.path();
  const std::string conf = ReplayConfig(dir);
  const std::string site = dir + "/site";
  const std::string far = "198.51.100.8 - - [31/Dec/9999:23:59:59 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"x\"\n";
  const std::string early = "198.51.100.8 - - [01/Jan/1000:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"x\"\n";
  std::ofstream(site) << Lines("198.51.100.7", 0, 11, 1) << far << early;
  Outcome o = Kelbo({"-c", conf, "replay", site});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, site + ": preskočeno 2 linija sa vremenom van opsega (godine 1677–2262), prva je linija 12\n");
  EXPECT_TRUE(o.out.starts_with("Obrađeno 13 linija iz 1 fajlova (0 neprepoznatih), period 15.12.2025 10:00 – "
                                "15.12.2025 10:00\n"))
      << o.out;
}

// A FIFO and a device linked among the logs are named with the reason and
// skipped; the regular file after them is replayed.
TEST(Replay, NonRegularFilesAreSkippedAndTheOthersRead) {
  const testkit::TempDir tmp("kelbo-replay");
  const std::string dir = tmp.path();
  const std::string conf = ReplayConfig(dir);
  const std::string fifo = dir + "/fifo", zero = dir + "/zero", site = dir + "/site";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The kind of file is judged by what the link points to. Reading this device would never reach
  // an end, so it has to be refused before the first read.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  FifoRelease release(fifo);
  // Eleven requests are just enough to fire the rule, so the report also proves that the last
  // argument was read to its end.
  std::ofstream(site) << Lines("198.51.100.7", 0, 11, 1);
  Outcome o = Kelbo({"-c", conf, "replay", fifo, zero, site});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "preskačem " + fifo + ": nije običan fajl (imenovana cev)\n" + "preskačem " + zero +
                       ": nije običan fajl (znakovni uređaj)\n");
  EXPECT_TRUE(o.out.starts_with("Obrađeno 11 linija iz 1 fajlova (0 neprepoznatih)")) << o.out;
  EXPECT_NE(o.out.find("  login                  1   (ip, limit 10 / 1m → block 1h)\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kelbo::cli

namespace kelbo::cli {
namespace {

TEST(ConfigTestCommand, ExitStatusAndStreams) {
  const testkit::TempDir tmp("kelbo-configtest");
  const std::string bad = tmp.path() + "/bad.conf";
  std::ofstream(bad) << "{\n  \"mode\": \"enforce\",,\n}\n";
  Outcome o = Kelbo({"config-test", "-c", bad});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("greška: " + bad + ": linija 2: ")) << o.err;

  // The configuration does not mention a firewall, so the `nft` in the summary is the default. The
  // option -c stands before the command here and after it above; both orders are accepted.
  const std::string good = Config(tmp.path(), "  \"mode\": \"enforce\"");
  o = Kelbo({"-c", good, "config-test"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Konfiguracija je ispravna: " + good + "\n  režim: enforce, firewall: nft")) << o.out;
  EXPECT_EQ(o.out.find("NAPOMENA"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kelbo::cli

namespace kelbo::cli {
namespace {

// The shipped default text with old shipped values put back, one at a time
// and all together: each run refreshes exactly those, a second run nothing.
// The shipped syslog patterns' tie to the program field, as the file spells it.
constexpr const char* kAnchor = R"j(^(?:\\S+ +\\d+ [\\d:]+|\\d{4}-\\S+) \\S+ )j";

TEST(ConfigMigrateCommand, ShippedDefaultsWithOldValuesPutBack) {
  // `now` is the text as it stands in the shipped file, `then` is what replaces it for the test,
  // and `label` is how the command names that change in its output.
  struct Old {
    std::string now, then, label;
  };
  // The rows must follow the order in which the command lists its changes, because the last round
  // joins all labels and compares them as one text. The raw strings keep the doubled backslashes
  // of the JSON, since the replacement works on the file's text and not on parsed values.
  const std::vector<Old> olds = {
      {R"j(")j" + std::string(kAnchor) + R"j(sshd(?:-session)?\\[\\d+\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* ))j",
       R"j("sshd(?:-session)?\\[\\d+\\]: (?:Failed \\S+ for .* from |Connection closed by (?:authenticating|invalid) user .* ))j",
       "ssh (prijave ključem se ne broje, ista prijava se ne broji dvaput)"},
      {R"j(|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$)")j",
       R"j(|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$|/phpinfo\\.php$)")j", "probe_sensitive (bez phpinfo.php)"},
      {"\"name\": \"page_hammer\",\n      \"methods\": [\"GET\", \"HEAD\"],\n", "\"name\": \"page_hammer\",\n",
       "page_hammer (samo GET/HEAD)"},
      {"\"" + std::string(kAnchor) + "dovecot(", "\"dovecot(", "imap_pop3 (samo linije dovecot-a)"},
      {"\"" + std::string(kAnchor) + "pure-ftpd(", "\"pure-ftpd(", "ftp (samo linije pure-ftpd-a)"},
      {"\"url\": \"https://kelbo.rs/releases/\"", "\"url\": \"https://kelbo.rs/downloads/\"",
       "adresa za nove verzije (https://kelbo.rs/releases/)"},
      {"\"conn_limit\": 1000", "\"conn_limit\": 500", "conn_limit 1000 (mobilni operateri dele adrese)"},
  };
  const testkit::TempDir tmp("kelbo-migrate");
  // The shipped text names a proxy list under /etc. It is pointed at this small file so that the
  // test does not depend on what the host has installed.
  std::ofstream(tmp.Path("cloudflare.txt")) << "173.245.48.0/20\n";
  std::string shipped = testbin::Slurp(std::string(KELBO_SOURCE_DIR) + "/internal/settings/defconf/kelbo.conf");
  // Replaces the first occurrence. When the shipped text no longer contains the passage, the check
  // fails and names it, and the text comes back unchanged.
  auto put = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  shipped = put(shipped, "\"/etc/kelbo/proxies/cloudflare.txt\"", "\"" + tmp.Path("cloudflare.txt") + "\"");

  // With seven rows, rounds 0 to 6 put back one old value each, and round 7, where `only` equals
  // the size, puts back all of them.
  for (size_t only = 0; only <= olds.size(); ++only) {
    SCOPED_TRACE(only < olds.size() ? olds[only].label : "all of them");
    // Each round has its own directory, so the backups counted at its end are its own.
    const std::string dir = tmp.Path("c" + std::to_string(only));
    std::filesystem::create_directories(dir);
    std::string text = shipped;
    std::vector<std::string> labels;
    for (size_t i = 0; i < olds.size(); ++i) {
      if (only < olds.size() && i != only) continue;
      text = put(text, olds[i].now, olds[i].then);
      labels.push_back(olds[i].label);
    }
    const std::string conf = dir + "/kelbo.conf";
    std::ofstream(conf) << text;
    Outcome o = Kelbo({"-c", conf, "config-migrate"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::string joined;
    for (const std::string& l : labels) joined += (joined.empty() ? "" : "; ") + l;
    // The first line lists the labels joined by "; " and the second names the saved copy. The
    // comparison stops at the dot after kelbo.conf, leaving the rest of the backup's name open.
    EXPECT_TRUE(o.out.starts_with("osvežena podrazumevana pravila (nisu bila menjana): " + joined +
                                  "\nprethodna konfiguracija: " + dir + "/backup/kelbo.conf."))
        << o.out;
    EXPECT_NE(testbin::Slurp(conf), text);
    // The rewritten file must still pass the command that checks configurations, not merely differ
    // from the old text.
    o = Kelbo({"-c", conf, "config-test"});
    EXPECT_EQ(o.status, 0) << o.err;
    o = Kelbo({"config-migrate", "-c", conf});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "") << "nothing left to refresh";
    // There is still one backup after two runs: a run that changes nothing saves no copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/backup"), {}), 1);
  }
  // The shipped text itself needs nothing; a missing file is an error.
  std::ofstream(tmp.Path("kelbo.conf")) << shipped;
  Outcome o = Kelbo({"-c", tmp.Path("kelbo.conf"), "config-migrate"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // tmp.Path("backup") would lie beside this configuration. Its absence shows that the directory
  // is not even created when there is nothing to refresh.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("backup")));
  o = Kelbo({"-c", tmp.Path("nema.conf"), "config-migrate"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("greška: ")) << o.err;
}

}  // namespace
}  // namespace kelbo::cli
