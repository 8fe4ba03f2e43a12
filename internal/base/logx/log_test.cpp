/*
 * Checks the text of log lines, mostly by logging into a string through a sink with a fixed or
 * zero clock, so whole lines can be compared. The fixture switches the process's time zone for
 * each test and puts it back afterwards. Separate tests cover the conversion of attribute values,
 * the level filter and the deferred path through FormatTo and WriteLines. The last one has several
 * threads write to a real file and checks that no line is torn.
 */
#include "logx/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::logx {
namespace {

using std::chrono::nanoseconds;

// 2026-12-15T07:32:06.123456789Z
constexpr int64_t kNow = 1797319926LL * 1'000'000'000 + 123'456'789;

timex::Time FixedNow() { return timex::Time::FromUnixNanos(kNow); }

// A logger into a string, at a fixed time, in a fixed zone.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because the setenv call in Zone may invalidate the pointer
    // getenv returned.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz, had_tz_ = true;
    struct stat st;
    // Without the zone files the C library would quietly use UTC and the expected offsets would be
    // wrong, so tests that need a zone look at this flag first.
    have_zones_ = stat("/usr/share/zoneinfo/Europe/Belgrade", &st) == 0;
    Zone("Europe/Belgrade");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // zone set here.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the reentrant local-time calls are not required to do so
    // themselves.
    tzset();
  }

  Logger::Sink Capture() {
    // The sink keeps a pointer to the fixture and appends to out_, so tests that log in a loop
    // have to clear out_ between rounds.
    return [this](std::string_view line) { out_ += line; };
  }

  bool have_zones_ = false;
  std::string out_;

 private:
  std::string saved_tz_;
  // Tells an unset TZ from an empty one, which mean different zones.
  bool had_tz_ = false;
};

TEST_F(LogTest, Line) {
  if (!have_zones_) GTEST_SKIP() << "no /usr/share/zoneinfo";
  Logger log(Capture(), Level::kInfo, FixedNow);
  // The message has a blank and is quoted, while the version text is bare. "gašenje" in the next
  // call stays bare too, since its letters are printable.
  log.Info("kelbo radi", {{"verzija", "0.9.3"}, {"mode", "log"}});
  log.Warn("gašenje");
  log.Error("x", {{"err", Error("open /a: No such file or directory")}});
  EXPECT_EQ(out_,
            "time=2026-12-15T08:32:06.123+01:00 level=INFO msg=\"kelbo radi\" verzija=0.9.3 "
            "mode=log\n"
            "time=2026-12-15T08:32:06.123+01:00 level=WARN msg=gašenje\n"
            "time=2026-12-15T08:32:06.123+01:00 level=ERROR msg=x "
            "err=\"open /a: No such file or directory\"\n");
}

TEST_F(LogTest, TimeStamp) {
  struct Row {
    const char* zone;
    int64_t nanos;
    const char* want;
  };
  // The row at -1 ns lies just before the epoch and must fall back to 23:59:59.999 of the day
  // before. The July row needs the summer offset. The +05:30 and -03:30 rows check the minutes
  // part and that the sign is written just once.
  const std::vector<Row> rows = {
      {"UTC", kNow, "2026-12-15T07:32:06.123Z"},
      // Milliseconds are cut, not rounded, and always three digits.
      {"UTC", 1797319926LL * 1'000'000'000 + 999'999'999, "2026-12-15T07:32:06.999Z"},
      {"UTC", 1797319926LL * 1'000'000'000, "2026-12-15T07:32:06.000Z"},
      {"UTC", -1, "1969-12-31T23:59:59.999Z"},
      {"Europe/Belgrade", 1782900000LL * 1'000'000'000 + 5'000'000,
       "2026-07-01T12:00:00.005+02:00"},
      {"Asia/Kolkata", kNow, "2026-12-15T13:02:06.123+05:30"},
      {"America/St_Johns", kNow, "2026-12-15T04:02:06.123-03:30"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // The UTC rows need no zone files and run everywhere.
    if (std::string(r.zone) != "UTC" && !have_zones_) continue;
    Zone(r.zone);
    out_.clear();
    // Capturing the row by reference is fine because the logger ends with this round of the loop.
    Logger log(Capture(), Level::kInfo, [&] { return timex::Time::FromUnixNanos(r.nanos); });
    log.Info("m");
    EXPECT_EQ(out_, std::string("time=") + r.want + " level=INFO msg=m\n");
  }
}

TEST_F(LogTest, ZeroTimeLeavesTimeOut) {
  // A default-constructed Time is the zero Time, so the line starts at "level=" with no blank
  // before it.
  Logger log(Capture(), Level::kInfo, [] { return timex::Time(); });
  log.Info("m", {{"k", "v"}});
  EXPECT_EQ(out_, "level=INFO msg=m k=v\n");
}

TEST_F(LogTest, Quoting) {
  struct Row {
    std::string value;
    std::string want;
  };
  // The literal for the no-break space is split before "b", because b is a hex digit and would be
  // read as part of \xa0. A lone \xc3 is a lead byte with nothing after it and counts as invalid.
  // U+FFFD gets quotes but is not escaped inside them.
  const std::vector<Row> rows = {
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb", "\"a\\nb\""},
      {"a\tb", "\"a\\tb\""},
      {"a\x01", "\"a\\x01\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // U+FFFD itself
      {"a\xc2\xa0" "b", "\"a\\u00a0b\""},                // no-break space
      {"x\xe2\x80\x8b", "\"x\\u200b\""},                 // zero-width space
      {"gašenje", "gašenje"},
      {"događaja", "događaja"},
      {"日本", "日本"},
      {"C:\\dir", "C:\\dir"},
      {"a\x7f", "a\x7f"},                                // DEL stays bare
      {"/var/log/kelbo/events.log", "/var/log/kelbo/events.log"},
      {"1.2.3.4:80", "1.2.3.4:80"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    out_.clear();
    Logger log(Capture(), Level::kInfo, [] { return timex::Time(); });
    // The same text is used as message and value, so one expected string checks both places.
    log.Info(r.value, {{"k", r.value}});
    EXPECT_EQ(out_, "level=INFO msg=" + r.want + " k=" + r.want + "\n");
  }
}

TEST_F(LogTest, KeysAreQuotedLikeValues) {
  Logger log(Capture(), Level::kInfo, [] { return timex::Time(); });
  // A key with a blank or an empty key would break the splitting at blanks and '=', so both come
  // out in quotes.
  log.Info("m", {{"fajl", "a"}, {"a b", "c"}, {"", "d"}});
  EXPECT_EQ(out_, "level=INFO msg=m fajl=a \"a b\"=c \"\"=d\n");
}

TEST(AttrTest, Values) {
  std::string s = "niska";
  std::string_view sv = "pogled";
  struct Row {
    Attr attr;
    const char* want;
  };
  // The rows also check which constructor is chosen: a string literal must become text and not a
  // bool, and a bool must not become a number. Doubles lie on both sides of the exponent limits,
  // 0.0001 against 0.00001 and 123456 against 1e6. Seconds and milliseconds go through the
  // duration template, nanoseconds straight to their own constructor.
  const std::vector<Row> rows = {
      {{"k", s}, "niska"},
      {{"k", sv}, "pogled"},
      {{"k", "tekst"}, "tekst"},
      {{"k", std::string("privremena")}, "privremena"},
      {{"k", 8540}, "8540"},
      {{"k", -5}, "-5"},
      {{"k", static_cast<short>(-7)}, "-7"},
      {{"k", std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {{"k", std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {{"k", size_t{3}}, "3"},
      {{"k", true}, "true"},
      {{"k", false}, "false"},
      {{"k", 0.5}, "0.5"},
      {{"k", 3.0}, "3"},
      {{"k", 0.1}, "0.1"},
      {{"k", -2.25}, "-2.25"},
      {{"k", 123456.0}, "123456"},
      {{"k", 1e6}, "1e+06"},
      {{"k", 1234567.0}, "1.234567e+06"},
      {{"k", 0.0001}, "0.0001"},
      {{"k", 0.00001}, "1e-05"},
      {{"k", 1.5e300}, "1.5e+300"},
      {{"k", 5e-324}, "5e-324"},
      {{"k", 0.0}, "0"},
      {{"k", -0.0}, "-0"},
      {{"k", std::nan("")}, "NaN"},
      {{"k", std::numeric_limits<double>::infinity()}, "+Inf"},
      {{"k", -std::numeric_limits<double>::infinity()}, "-Inf"},
      {{"k", Error("neispravan port 0")}, "neispravan port 0"},
      {{"k", nanoseconds(90'000'000'000)}, "1m30s"},
      {{"k", std::chrono::seconds(5)}, "5s"},
      {{"k", std::chrono::milliseconds(1500)}, "1.5s"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.attr.key, "k");
    EXPECT_EQ(r.attr.value, r.want);
  }
}

TEST_F(LogTest, LevelFilter) {
  // The minimum level itself passes; the levels below it are dropped without a sink call.
  Logger log(Capture(), Level::kWarn, [] { return timex::Time(); });
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kWarn));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(out_, "level=WARN msg=w\nlevel=ERROR msg=e\n");

  out_.clear();
  // The new level applies from the next call on, with the same logger.
  log.SetLevel(Level::kDebug);
  EXPECT_EQ(log.level(), Level::kDebug);
  log.Debug("d", {{"n", 1}});
  EXPECT_EQ(out_, "level=DEBUG msg=d n=1\n");
}

TEST_F(LogTest, RuntimeAttributeList) {
  Logger log(Capture(), Level::kInfo, [] { return timex::Time(); });
  std::vector<Attr> attrs;
  attrs.emplace_back("a", 1);
  attrs.emplace_back("b", "x y");
  // The vector converts to a span here; the initialiser-list methods cannot take a list built at
  // run time.
  log.Log(Level::kInfo, "izmena", attrs);
  EXPECT_EQ(out_, "level=INFO msg=izmena a=1 b=\"x y\"\n");
}

// Lines formatted now and written later are the lines Log writes, and a
// sink still gets them one call per line.
TEST_F(LogTest, FormatToThenWriteLines) {
  // The fixed clock gives both paths the same time stamp, so their output can be compared byte for
  // byte.
  Logger log(Capture(), Level::kInfo, FixedNow);
  std::string lines;
  const std::vector<Attr> a = {{"subject", "192.0.2.7"}, {"prekršaj", 2}};
  log.FormatTo(lines, Level::kInfo, "odluka", a);
  // Below the minimum level, so it must add nothing; this is why two lines and not three are
  // expected later.
  log.FormatTo(lines, Level::kDebug, "ispod praga", a);
  log.FormatTo(lines, Level::kWarn, "x y", {});
  log.Log(Level::kInfo, "odluka", a);
  log.Log(Level::kWarn, "x y", {});
  const std::string direct = out_;
  EXPECT_EQ(lines, direct);
  out_.clear();
  std::vector<std::string> calls;
  // Stores each call separately, since the capturing sink joins its calls and could not show how
  // many there were.
  Logger counted([&calls](std::string_view l) { calls.emplace_back(l); }, Level::kInfo, FixedNow);
  counted.WriteLines(lines);
  EXPECT_EQ(calls.size(), 2u);
  std::string joined;
  for (const auto& c : calls) {
    EXPECT_TRUE(c.ends_with("\n")) << c;
    joined += c;
  }
  EXPECT_EQ(joined, direct);
}

TEST(LoggerTest, DefaultIsOneInfoLogger) {
  EXPECT_EQ(&Default(), &Default());
  // Relies on no other test in this program changing the level of the shared logger.
  EXPECT_EQ(Default().level(), Level::kInfo);
}

// Lines written to a descriptor by many threads at once arrive whole.
TEST(LoggerTest, ConcurrentLinesStayWhole) {
  // A real file, so the lines take the write(2) path rather than the sink. It is removed by itself
  // when closed.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 8, kLines = 2000;
  {
    Logger log(fileno(f), Level::kInfo, FixedNow);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Thread 0 pads with 200 times 'a' and thread 7 with 550 times 'h', so a line mixed from
        // two threads would show a wrong length or letter.
        std::string pad(200 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Info("red", {{"nit", t}, {"i", i}, {"pad", pad}});
      });
    }
    // The threads hold a reference to log, so they must end before it goes out of scope.
    for (auto& th : threads) th.join();
  }
  std::string all;
  // The writes moved the shared file position to the end, so reading has to start again from the
  // beginning.
  rewind(f);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);

  std::vector<int> counts(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string_view line(all.data() + start, end - start);
    size_t p = line.find(" nit=");
    ASSERT_NE(p, std::string::npos) << line;
    // One digit is enough, as the thread numbers run from 0 to 7; p + 5 skips the blank and
    // "nit=".
    int t = line[p + 5] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    std::string pad(200 + t * 50, static_cast<char>('a' + t));
    // The size is compared first, because the subtraction below would wrap on a short line and
    // make substr throw.
    ASSERT_TRUE(line.size() > pad.size() + 5 &&
                line.substr(line.size() - pad.size() - 5) == " pad=" + pad)
        << line;
    // The line's own stamp is at position 0, so a "time=" found from 1 on means two lines ran
    // together.
    ASSERT_EQ(line.find("time=", 1), std::string::npos) << line;
    ++counts[t];
    ++lines;
    start = end + 1;
  }
  // 8 threads with 2000 lines each give 16000 in all; the counts per thread then show that none
  // lost a line while another gained one.
  EXPECT_EQ(lines, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace kelbo::logx
