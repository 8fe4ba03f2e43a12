// The state file and the proxied list: bytes written, what a restart
// brings back, damaged and cut files, stale snapshots and failed writes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/journal.h"
#include "engine/state.h"
#include "engine/state_probe.h"
#include "files/files.h"
#include "jsonw/encode.h"
#include "testkit/engine.h"
#include "testkit/testkit.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

constexpr std::string_view kNotLoaded = "stanje nije učitano, krećem od nule";

class StateTest : public testing::EngineFixture {
 protected:
  config::Config Cfg(std::string_view mode = "enforce") {
    config::Config c = testing::TestConfig();
    c.mode = std::string(mode);
    c.state_dir = state_dir_;
    return testing::Validated(c);
  }
  std::string StateBytes() const { return Read(state_path_); }
  static std::string Read(const std::string& path) {
    auto r = files::Read(path);
    return r ? *r : std::string("<" + r.error().message() + ">");
  }
  void WriteState(std::string_view text) {
    ASSERT_TRUE(files::EnsureDir(state_dir_).has_value());
    ASSERT_TRUE(files::WriteAtomic(state_path_, text).has_value());
  }
  void ClearLog() {
    std::lock_guard lock(log_mu_);
    logs_.clear();
  }
  // The copies of damaged files moved aside in dir, sorted.
  static std::vector<std::string> MovedAside(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      if (f.path().filename().string().rfind("state.json.bad-", 0) == 0) out.push_back(f.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether path ends in ".bad-YYYYMMDD-HHMMSS".
  static bool Stamped(const std::string& path) {
    const std::string mark = ".bad-";
    const size_t at = path.rfind(mark);
    if (at == std::string::npos || path.size() - at - mark.size() != 15) return false;
    const std::string stamp = path.substr(at + mark.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
      if (i == 8 ? stamp[i] != '-' : !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
    }
    return true;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Every entry as its JSON text, sorted: two tables compare equal when
  // every field of every entry does.
  static std::vector<std::string> Texts(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(*jsonw::Encode(e));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A bit of every table: automatic block and grey entries, a proxied one,
  // an IPv6 network, a wide manual block, a runtime allow entry with and
  // one without an end, a pass and the offence histories.
  void Fill(Engine& e) {
    e.Report(Ev("203.0.113.9", "block", 10min));
    e.Report(Ev("203.0.113.10", "grey", 0s, "log", "ssh"));
    report::Event proxied = Ev("192.0.2.9", "block", 0s, "http", "wp_login");
    proxied.proxied = true;
    e.Report(proxied);
    e.Report(Ev("2001:db8:1:2::5", "block", 1h));
    ASSERT_TRUE(e.Block(P("198.51.100.0/24"), "block", 2h, "proba").has_value());
    ASSERT_TRUE(e.Allow(P("100.64.0.0/16"), 0s, "kancelarija").has_value());
    ASSERT_TRUE(e.Allow(P("100.65.0.1"), 3h, "").has_value());
    PassFed(e, "203.0.113.44");
  }

  const std::string state_dir_ = dir_ + "/lib/kelbo";
  const std::string state_path_ = state_dir_ + "/state.json";
  const std::string l7_path_ = state_dir_ + "/l7.txt";
};

TEST_F(StateTest, EmptyEngineBytes) {
  Started(Cfg());
  engine_->Stop();
  EXPECT_EQ(StateBytes(), R"({"version":1,"saved":"2026-12-15T10:00:00Z","entries":[],"offenses":{},"allow":null})");
  EXPECT_EQ(Mode(state_path_), 0600u);
  EXPECT_EQ(Mode(state_dir_), 0700u) << "made with its parent";
  EXPECT_EQ(Mode(dir_ + "/lib"), 0700u);
}

TEST_F(StateTest, FilledEngineBytes) {
  Engine& e = Started(Cfg());
  ASSERT_TRUE(e.Block(P("198.51.100.7"), "grey", 1h, "proba").has_value());
  e.Report(Ev("203.0.113.9", "block", 0s));
  ASSERT_TRUE(e.Unblock(P("203.0.113.9")).has_value());  // leaves no offence history
  e.Report(Ev("203.0.113.9", "block", 0s));
  Advance(1500ms);
  ASSERT_TRUE(e.Allow(P("100.64.0.0/16"), 0s, "kancelarija").has_value());
  PassFed(e, "192.0.2.44");
  ASSERT_TRUE(e.Unblock(P("198.51.100.7")).has_value());
  e.Stop();
  const std::string text = StateBytes();
  EXPECT_EQ(text,
            R"({"version":1,"saved":"2026-12-15T10:00:01.5Z","entries":[)"
            R"({"subject":"203.0.113.9/32","list":"block","source":"http","rule":"r1","created":"2026-12-15T10:00:00Z",)"
            R"("expires":"0001-01-01T00:00:00Z","enforced":true,"offense":1}],)"
            R"("offenses":{"203.0.113.9/32":[1797328800]},)"
            R"("allow":[{"prefix":"100.64.0.0/16","comment":"kancelarija","created":"2026-12-15T10:00:01.5Z",)"
            R"("expires":"0001-01-01T00:00:00Z"}],)"
            R"("passed":{"192.0.2.44/32":"2026-12-15T16:00:01.5Z"}})");
}

// A restart brings back every table; enforcement follows the mode, and a
// proxied entry is never enforced.
TEST_F(StateTest, RestartRestoresTables) {
  Engine& first = Started(Cfg());
  Fill(first);
  const std::vector<Entry> before = first.List("");
  const auto allow_before = first.AllowList().runtime;
  first.Stop();
  const std::string saved = StateBytes();

  struct Row {
    std::string mode;
    std::vector<std::string> enforced;  // subjects, sorted
    int restored;
  };
  const std::vector<Row> rows = {
      {"enforce", {"198.51.100.0/24", "2001:db8:1:2::/64", "203.0.113.10", "203.0.113.9"}, 4},
      {"log", {"198.51.100.0/24"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    WriteState(saved);
    ClearLog();
    Advance(1s);
    Engine& e = Started(Cfg(row.mode));
    std::vector<Entry> after = e.List("");
    std::vector<std::string> enforced;
    for (Entry& en : after) {
      if (en.enforced) enforced.push_back(ipx::String(en.subject));
    }
    std::sort(enforced.begin(), enforced.end());
    EXPECT_EQ(enforced, row.enforced);
    for (Entry& en : after) en.enforced = false;
    std::vector<Entry> want = before;
    for (Entry& en : want) en.enforced = false;
    EXPECT_EQ(Texts(after), Texts(want)) << "every other field as saved";
    EXPECT_TRUE(Logged("vraćeno=" + std::to_string(row.restored))) << ::testing::PrintToString(LogLines());

    auto allow_after = e.AllowList().runtime;
    ASSERT_EQ(allow_after.size(), allow_before.size());
    for (size_t i = 0; i < allow_after.size(); ++i) EXPECT_EQ(*jsonw::Encode(allow_after[i]), *jsonw::Encode(allow_before[i]));
    EXPECT_TRUE(e.Check(A("100.64.9.9")).allowed) << "the allow set is rebuilt";
    EXPECT_EQ(e.Check(A("203.0.113.9")).offenses, 1);
    EXPECT_FALSE(e.Check(A("203.0.113.44")).passed.empty());
    // The first table write already carries them.
    const fw::Spec spec = fw_.last_spec();
    std::vector<std::string> in_table;
    for (const fw::Op& op : spec.Entries) in_table.push_back(op.List + " " + ipx::String(op.Prefix));
    std::sort(in_table.begin(), in_table.end());
    std::vector<std::string> want_table;
    for (const std::string& s : row.enforced) {
      want_table.push_back((s == "203.0.113.10" ? "grey " : "block ") + s);
    }
    want_table.push_back("passed 203.0.113.44");
    std::sort(want_table.begin(), want_table.end());
    EXPECT_EQ(in_table, want_table);
    engine_.reset();
  }
}

// What Start drops: entries that have ended by now.
// A restart with the previous run's table still in place answers before its
// own table is in. What is decided meanwhile, automatically or by hand, and
// the static lists written meanwhile wait for that table and land in it
// rather than in the one it replaces.
TEST_F(StateTest, RestartWritesItsTableBehind) {
  Engine& first = Started(Cfg());
  ASSERT_TRUE(first.Block(P("198.51.100.7"), "block", 1h, "ručno").has_value());
  first.Stop();

  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> in_init{false};
  std::atomic<size_t> applied_before = 99, statics_before = 99;
  fw_.GateNextInit([&] {
    in_init = true;
    go.wait();
    applied_before = fw_.applies().size();
    statics_before = fw_.statics().size();
  });
  fw_.ClearRecord();
  ClearLog();
  Engine& e = Make(Cfg());
  e.WriteTableBehind(true);
  ASSERT_TRUE(e.Start().has_value()) << "Start does not wait for the table";
  ASSERT_TRUE(testkit::WaitFor([&] { return in_init.load(); }));
  EXPECT_TRUE(EntryAt("198.51.100.7").has_value()) << "the restored tables answer";
  EXPECT_EQ(e.Status().block, 1);

  e.Report(Ev("203.0.113.5", "block", 1h));
  ASSERT_TRUE(EntryAt("203.0.113.5").has_value());
  std::jthread manual([&] { EXPECT_TRUE(e.Block(P("203.0.113.6"), "block", 1h, "ručno").has_value()); });
  std::jthread feeds([&] { EXPECT_TRUE(e.SetFeeds({P("192.0.2.0/24")}, {}, {}).has_value()); });
  ASSERT_TRUE(testkit::WaitFor([&] { return EntryAt("203.0.113.6").has_value(); }));
  release.set_value();
  manual.join();
  feeds.join();
  Flush();

  EXPECT_EQ(applied_before.load(), 0u) << "no element change before the table";
  EXPECT_EQ(statics_before.load(), 0u) << "no static list before the table";
  EXPECT_EQ(fw_.inits(), 2);
  for (std::string_view subject : {"198.51.100.7", "203.0.113.5", "203.0.113.6"}) {
    EXPECT_TRUE(fw_.dry.Has("block", P(subject))) << subject;
  }
  EXPECT_EQ(fw_.dry.StaticList("feedblock"), (std::vector<ipx::Prefix>{P("192.0.2.0/24")}));
  EXPECT_TRUE(Logged("msg=\"firewall tabela upisana\" unosa=1")) << ::testing::PrintToString(LogLines());
}

// The table written behind can fail: the daemon keeps running on the
// previous run's table and the next heal check writes it again. Without a
// table in place Start writes it itself and fails with it, as always.
TEST_F(StateTest, TableWrittenBehindThatFailsIsHealed) {
  Engine& first = Started(Cfg());
  ASSERT_TRUE(first.Block(P("198.51.100.7"), "block", 1h, "ručno").has_value());
  first.Stop();

  fw_.fail_init = true;
  Engine& e = Make(Cfg());
  e.WriteTableBehind(true);
  ASSERT_TRUE(e.Start().has_value());
  ASSERT_TRUE(testkit::WaitFor([&] { return Logged("msg=\"firewall tabela nije upisana, ostaje tabela prethodnog pokretanja\""); }));
  fw_.fail_init = false;
  Result<bool> healed = e.Heal();
  ASSERT_TRUE(healed.has_value()) << healed.error().message();
  EXPECT_TRUE(*healed);
  EXPECT_EQ(fw_.inits(), 3);
  healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_FALSE(*healed) << "the rewrite cleared the mark";
  e.Stop();

  fw_.dry.Wipe();
  fw_.fail_init = true;
  Engine& fresh = Make(Cfg());
  fresh.WriteTableBehind(true);
  Result<void> r = fresh.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "firewall init: init nije uspeo");
}

TEST_F(StateTest, EndedEntriesAreDroppedAtStart) {
  Engine& first = Started(Cfg());
  first.Report(Ev("203.0.113.9", "block", 10min));
  first.Report(Ev("203.0.113.10", "block", 20min));
  first.Stop();
  Advance(10min);  // the first ends exactly now
  Engine& e = Started(Cfg());
  ASSERT_EQ(e.List("").size(), 1u);
  EXPECT_EQ(e.List("")[0].subject, P("203.0.113.10"));
}

std::string E(std::string_view subject, std::string_view list = "block", std::string_view extra = "") {
  return std::string(R"({"subject":")") + std::string(subject) + R"(","list":")" + std::string(list) +
         R"(","source":"http","rule":"r1","created":"2026-12-15T09:00:00Z","expires":"0001-01-01T00:00:00Z",)" +
         std::string(extra) + R"("enforced":true,"offense":1})";
}
std::string File(std::string_view entries, std::string_view rest = R"("offenses":{},"allow":null)",
                 std::string_view saved = "2026-12-15T09:59:00Z") {
  return std::string(R"({"version":1,"saved":")") + std::string(saved) + R"(","entries":[)" + std::string(entries) +
         "]," + std::string(rest) + "}";
}

TEST_F(StateTest, LoadTable) {
  struct Row {
    std::string name;
    std::optional<std::string> file;  // absent: no file
    std::vector<std::string> entries;  // "subject list", sorted
    std::vector<std::string> offenses, allow, passed;  // keys, sorted
    bool warned = false;
  };
  const std::string ok = E("192.0.2.1/32");
  const std::vector<Row> rows = {
      {"no file", std::nullopt, {}, {}, {}, {}},
      {"version 7", R"({"version":7,"saved":"2026-12-15T09:59:00Z","entries":[)" + ok + "]}", {"192.0.2.1 block"}, {}, {}, {}},
      {"no version, no saved", R"({"entries":[)" + ok + "]}", {"192.0.2.1 block"}, {}, {}, {}},
      {"empty subject dropped", File(E("") + "," + ok), {"192.0.2.1 block"}, {}, {}, {}},
      {"null entry dropped", File("null," + ok), {"192.0.2.1 block"}, {}, {}, {}},
      {"later entry wins", File(ok + "," + E("192.0.2.1/32", "grey")), {"192.0.2.1 grey"}, {}, {}, {}},
      {"IPv6 and wide subjects", File(E("2001:db8::/64") + "," + E("198.51.100.0/24")),
       {"198.51.100.0/24 block", "2001:db8::/64 block"}, {}, {}, {}},
      {"offence key not a prefix", File("", R"("offenses":{"nope":[1],"192.0.2.9/32":[1797328700,1797328790]})"), {},
       {"192.0.2.9/32"}, {}, {}},
      {"allow entry without prefix",
       File("", R"("allow":[null,{"prefix":"","comment":"x"},{"prefix":"100.64.0.0/16","comment":"y",)"
                R"("created":"2026-12-15T09:00:00Z","expires":"0001-01-01T00:00:00Z"}])"),
       {}, {}, {"100.64.0.0/16"}, {}},
      {"pass key not a prefix",
       File("", R"("passed":{"x":"2026-12-15T11:00:00Z","192.0.2.5/32":"2026-12-15T11:00:00Z"})"), {}, {}, {},
       {"192.0.2.5/32"}},
      {"not JSON", std::string("{nope"), {}, {}, {}, {}, true},
      {"empty file", std::string(""), {}, {}, {}, {}, true},
      {"not an object", std::string("[]"), {}, {}, {}, {}, true},
      {"bytes after the object", File(ok) + "x", {}, {}, {}, {}, true},
      {"saved not a time", File(ok, R"("offenses":{})", "yesterday"), {}, {}, {}, {}, true},
      {"subject not a prefix", File(ok + "," + E("300.1.1.1/32")), {}, {}, {}, {}, true},
      {"unknown list", File(ok + "," + E("192.0.2.2/32", "drop")), {}, {}, {}, {}, true},
      {"entries not a list", R"({"entries":{}})", {}, {}, {}, {}, true},
      {"offence time not a number", File(ok, R"("offenses":{"192.0.2.9/32":["a"]})"), {}, {}, {}, {}, true},
      {"entry without subject, bad time", File(R"({"subject":"","created":5},)" + ok), {}, {}, {}, {}, true},
      {"pass end not a time", File(ok, R"("passed":{"192.0.2.5/32":"soon"})"), {}, {}, {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(state_dir_);
    if (row.file) WriteState(*row.file);
    ClearLog();
    Engine& e = Started(Cfg());
    auto snap = StateProbe::Snapshot(e);
    ASSERT_TRUE(snap.has_value());
    std::vector<std::string> entries, offenses, allow, passed;
    for (const Entry& en : snap->entries) entries.push_back(ipx::String(en.subject) + " " + std::string(report::Name(en.list)));
    for (const auto& [p, t] : snap->offenses) offenses.push_back(p.String());
    for (const AllowEntry& a : snap->allow) allow.push_back(a.prefix.String());
    for (const auto& [p, t] : snap->passed) passed.push_back(p.String());
    for (auto* v : {&entries, &offenses, &allow, &passed}) std::sort(v->begin(), v->end());
    EXPECT_EQ(entries, row.entries);
    EXPECT_EQ(offenses, row.offenses);
    EXPECT_EQ(allow, row.allow);
    EXPECT_EQ(passed, row.passed);
    EXPECT_EQ(Logged(kNotLoaded), row.warned) << ::testing::PrintToString(LogLines());
    if (row.warned) {
      EXPECT_TRUE(Logged(state_path_ + ": ")) << ::testing::PrintToString(LogLines());
      const std::vector<std::string> moved = MovedAside(state_dir_);
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_TRUE(Stamped(moved[0])) << moved[0];
      EXPECT_EQ(Read(moved[0]), *row.file) << "the damaged file is kept whole";
      EXPECT_TRUE(Logged("kopija=" + moved[0])) << ::testing::PrintToString(LogLines());
      EXPECT_NE(::access(state_path_.c_str(), F_OK), 0);
    } else {
      EXPECT_TRUE(MovedAside(state_dir_).empty());
    }
    engine_.reset();
  }
}

// The tables a reader hands over, kept as they come.
struct KeptTables : StateSink {
  StateFile& s;
  explicit KeptTables(StateFile& f) : s(f) {}
  void Restart(Table t) override {
    if (t == Table::kEntries) s.entries.clear();
    if (t == Table::kOffenses) s.offenses.clear();
    if (t == Table::kAllow) s.allow.clear();
    if (t == Table::kPassed) s.passed.clear();
  }
  void AddEntry(Entry e) override { s.entries.push_back(std::move(e)); }
  void AddOffense(const ipx::Prefix& p, std::vector<int64_t> t) override { s.offenses.emplace_back(p, t); }
  void AddAllow(AllowEntry a) override { s.allow.push_back(std::move(a)); }
  void AddPassed(const ipx::Prefix& p, timex::Time t) override { s.passed.emplace_back(p, t); }
};

// The file read in pieces of every size gives what it gives read whole:
// the same tables, or the same message. The cuts fall inside keys,
// strings, escapes, numbers and between the items of every table.
TEST(StateReader, PiecesOfAnySizeReadAlike) {
  struct Row {
    std::string name;
    std::string file;
    std::string error;  // empty: loads
  };
  const std::string ok = E("192.0.2.1/32");
  const std::string tables =
      R"("offenses":{"192.0.2.9/32":[1797328700,1797328790],"nope":[1]},)"
      R"("allow":[null,{"prefix":"100.64.0.0/16","comment":"a \"b\" \\ \u010d,]}","created":"2026-12-15T09:00:00Z",)"
      R"("expires":"0001-01-01T00:00:00Z"}],"passed":{"192.0.2.5/32":"2026-12-15T11:00:00Z"})";
  const std::vector<Row> rows = {
      {"every table", File(ok + " , null,\n" + E("2001:db8::/64", "grey", R"("reason":"x}]\"",)"), tables), ""},
      {"a key given twice: the last counts",
       R"({"entries":[)" + E("192.0.2.1/32") + R"(],"x":{"entries":[1]},"entries":[)" + E("192.0.2.2/32") +
           R"(],"offenses":{"nope":1},"offenses":null,"saved":"bad","saved":"2026-12-15T09:59:00Z"})",
       ""},
      {"not JSON", "{nope", "neispravan JSON: syntax error"},
      {"empty file", "", "neispravan JSON: incomplete JSON"},
      {"cut short", File(ok).substr(0, 40), "neispravan JSON: incomplete JSON"},
      {"not an object", "[1, 2]", "stanje mora biti objekat"},
      {"bytes after the object", File(ok) + " \n x", "neispravan JSON: extra data"},
      {"syntax after a bad value", R"({"saved":"yesterday","entries":[)" + ok + "] x}", "neispravan JSON: syntax error"},
      {"entries not a list", R"({"entries":{}})", "\"entries\" mora biti niz"},
      {"allow not a list", R"({"allow":"x"})", "\"allow\" mora biti niz"},
      {"offence time not a number", R"({"offenses":{"192.0.2.9/32":["a"]}})", "\"192.0.2.9/32\" mora biti ceo broj"},
      {"pass end not a time", R"({"passed":{"192.0.2.5/32":"soon"}})",
       "\"192.0.2.5/32\" mora biti vreme (neispravno vreme \"soon\")"},
      {"offenses not an object", R"({"offenses":[1]})", "\"offenses\" mora biti objekat"},
      {"passed not an object", R"({"passed":5})", "\"passed\" mora biti objekat"},
      {"saved not a time", R"({"saved":"yesterday"})", "\"saved\" mora biti vreme (neispravno vreme \"yesterday\")"},
      {"subject not a prefix", R"({"entries":[{"subject":"300.1.1.1/32"}]})", "\"subject\" mora biti prefiks"},
      {"unknown list", R"({"entries":[{"subject":"1.2.3.4/32","list":"drop"}]})",
       "\"list\" mora biti jedno od: block, grey"},
      {"reason not a text", R"({"entries":[{"subject":"1.2.3.4/32","reason":5}]})", "\"reason\" mora biti tekst"},
      {"source not a text", R"({"entries":[{"subject":"1.2.3.4/32","source":["http"]}]})",
       "\"source\" mora biti tekst"},
      {"rule null: empty", R"({"entries":[{"subject":"1.2.3.4/32","rule":null,"reason":"x"}]})", ""},
      {"allow entry's time not a time", R"({"allow":[{"prefix":"1.2.3.4","created":5}]})", "\"created\" mora biti vreme"},
      {"problems of two tables: the entries' first, wherever they stand",
       R"({"passed":5,"entries":[{"subject":"300.1.1.1/32"}]})", "\"subject\" mora biti prefiks"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<StateFile> whole = DecodeState(row.file);
    if (row.error.empty()) {
      ASSERT_TRUE(whole.has_value()) << whole.error().message();
    } else {
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error().message(), row.error);
    }
    for (size_t piece : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      StateFile got;
      KeptTables sink(got);
      StateReader reader(sink);
      Result<void> wrote = Ok();
      for (size_t at = 0; at < row.file.size() && wrote; at += piece) wrote = reader.Write(std::string_view(row.file).substr(at, piece));
      Result<timex::Time> saved = wrote ? reader.Finish() : Result<timex::Time>(Fail(wrote.error()));
      if (!row.error.empty()) {
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message(), row.error);
        continue;
      }
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      got.saved = *saved;
      EXPECT_EQ(*EncodeState(got), *EncodeState(*whole));
    }
  }
  // What the rows that load hold, read whole.
  Result<StateFile> every = DecodeState(rows[0].file);
  ASSERT_EQ(every->entries.size(), 2u);
  EXPECT_EQ(every->entries[1].reason, "x}]\"");
  ASSERT_EQ(every->offenses.size(), 1u);
  EXPECT_EQ(every->offenses[0].second, (std::vector<int64_t>{1797328700, 1797328790}));
  ASSERT_EQ(every->allow.size(), 1u);
  EXPECT_EQ(every->allow[0].comment, "a \"b\" \\ \u010d,]}");
  ASSERT_EQ(every->passed.size(), 1u);
  Result<StateFile> twice = DecodeState(rows[1].file);
  ASSERT_EQ(twice->entries.size(), 1u);
  EXPECT_EQ(twice->entries[0].subject, P("192.0.2.2"));
  EXPECT_TRUE(twice->offenses.empty());
  EXPECT_EQ(twice->saved, *timex::ParseRFC3339("2026-12-15T09:59:00Z"));
}

// Each item is read from its own copy: the texts in it come back byte
// for byte, whatever escapes they were written with, also the control
// characters, a NUL, a pair of UTF-16 escapes and keys written with an
// escape; a byte that is no UTF-8 reads as U+FFFD, as in every reader.
TEST(StateReader, ItemTextsKeepEveryByte) {
  const std::string file = std::string(R"({"entries":[{"subject":"192.0.2.1/32","reason":")") +
                           R"(q\"b\\s\/n\n\t\u0001\u0000\u00e9\ud83d\ude00 \u010d)" + "\xff" + R"(",)" +
                           R"("rule":"r","list":"block"}],)" +
                           R"("offenses":{"192.0.2.9\/32":[1797328700]},"passed":{"\u0031\u0039\u0032.0.2.5/32":)" +
                           R"("2026-12-15T11:00:00Z"},"allow":[{"prefix":"100.64.0.0/16","comment":"\u005b\u007b"}]})";
  for (size_t piece : {size_t{1}, size_t{5}, file.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    StateFile got;
    KeptTables sink(got);
    StateReader reader(sink);
    for (size_t at = 0; at < file.size(); at += piece) {
      ASSERT_TRUE(reader.Write(std::string_view(file).substr(at, piece)).has_value());
    }
    ASSERT_TRUE(reader.Finish().has_value());
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].reason, std::string("q\"b\\s/n\n\t\x01", 10) + std::string(1, '\0') +
                                         "\xc3\xa9\xf0\x9f\x98\x80 \xc4\x8d\xef\xbf\xbd");
    EXPECT_EQ(got.entries[0].rule, "r");
    ASSERT_EQ(got.offenses.size(), 1u);
    EXPECT_EQ(got.offenses[0].first, P("192.0.2.9"));
    ASSERT_EQ(got.passed.size(), 1u);
    EXPECT_EQ(got.passed[0].first, P("192.0.2.5"));
    ASSERT_EQ(got.allow.size(), 1u);
    EXPECT_EQ(got.allow[0].comment, "[{");
  }
}

TEST_F(StateTest, OffenceTimesLoadAsStored) {
  WriteState(File("", R"("offenses":{"192.0.2.9/32":[1797328700,1797328790]})"));
  Engine& e = Started(Cfg());
  auto snap = StateProbe::Snapshot(e);
  ASSERT_EQ(snap->offenses.size(), 1u);
  EXPECT_EQ(snap->offenses[0].second, (std::vector<int64_t>{1797328700, 1797328790}));
  // They count towards the next decision inside the window.
  e.Report(Ev("192.0.2.9", "block"));
  EXPECT_EQ(EntryAt("192.0.2.9")->offense, 3);
}

// A damaged file is moved aside before anything is saved, so the saves
// that follow never replace it; a second damaged file gets a name of its
// own.
TEST_F(StateTest, DamagedFileIsMovedAsideBeforeTheFirstSave) {
  const std::string damaged = File(E("192.0.2.1/32")).substr(0, 60);
  WriteState(damaged);
  Engine& e = Started(Cfg());
  EXPECT_TRUE(Logged(kNotLoaded));
  std::vector<std::string> moved = MovedAside(state_dir_);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Read(moved[0]), damaged);
  EXPECT_TRUE(e.List("").empty());
  e.Report(Ev("203.0.113.9", "block"));
  e.Sweep();
  auto loaded = DecodeState(StateBytes());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->entries.size(), 1u);
  EXPECT_EQ(loaded->entries[0].subject, P("203.0.113.9"));
  EXPECT_EQ(Read(moved[0]), damaged);
  engine_.reset();

  WriteState("{\"entries\":[");
  ClearLog();
  Started(Cfg());
  moved = MovedAside(state_dir_);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(Read(moved[0]), damaged);
  EXPECT_EQ(Read(moved[1]), "{\"entries\":[");
  EXPECT_TRUE(Logged("kopija=" + moved[1])) << ::testing::PrintToString(LogLines());
}

// Every cut of a real file: nothing of it is taken, the warning is logged
// and the engine decides as usual.
TEST_F(StateTest, EveryTruncationLoadsNothing) {
  // Thousands of starts, each saving on its way out: on a memory file
  // system when there is one, where a flush costs nothing.
  std::string base = "/dev/shm/kelbo-cut-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) base = dir_ + "/cut";
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{base};
  config::Config cfg = Cfg();
  cfg.state_dir = base;
  const std::string path = base + "/state.json";
  {
    Engine& e = Started(cfg);
    Fill(e);
    e.Stop();
  }
  const std::string full = Read(path);
  ASSERT_GT(full.size(), 1000u);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    std::ofstream(path, std::ios::trunc | std::ios::binary) << std::string_view(full).substr(0, n);
    ClearLog();
    Engine& e = Started(cfg);
    ASSERT_TRUE(Logged(kNotLoaded));
    // Each cut is moved aside whole; gone again so the next has the name.
    const std::vector<std::string> moved = MovedAside(base);
    ASSERT_EQ(moved.size(), 1u);
    ASSERT_EQ(Read(moved[0]).size(), n);
    ASSERT_EQ(::unlink(moved[0].c_str()), 0);
    auto snap = StateProbe::Snapshot(e);
    ASSERT_TRUE(snap->entries.empty() && snap->offenses.empty() && snap->allow.empty() && snap->passed.empty());
    ASSERT_FALSE(e.Check(A("100.64.9.9")).allowed);
    e.Report(Ev("198.51.100.200", "block"));
    ASSERT_TRUE(EntryAt("198.51.100.200").has_value());
    engine_.reset();
  }
  ClearLog();
  std::ofstream(path, std::ios::trunc | std::ios::binary) << full;
  Engine& e = Started(cfg);
  EXPECT_FALSE(Logged(kNotLoaded));
  EXPECT_EQ(e.List("").size(), 5u);
  engine_.reset();  // its save on stop, before the directory goes
}

// Two writers race: the one holding the older snapshot must not replace
// the newer file.
TEST_F(StateTest, StaleSnapshotIsSkipped) {
  Engine& e = Started(Cfg());
  e.Report(Ev("203.0.113.9", "block"));
  auto older = StateProbe::Snapshot(e);
  e.Report(Ev("203.0.113.10", "block"));
  auto newer = StateProbe::Snapshot(e);
  ASSERT_TRUE(older && newer);
  EXPECT_LT(older->seq, newer->seq);
  ASSERT_TRUE(StateProbe::Write(e, newer).has_value());
  const std::string written = StateBytes();
  ASSERT_TRUE(StateProbe::Write(e, older).has_value());
  EXPECT_EQ(StateBytes(), written);
  ASSERT_TRUE(StateProbe::Write(e, newer).has_value()) << "an equal one is skipped too";
  EXPECT_EQ(DecodeState(StateBytes())->entries.size(), 2u);
}

// Sweeps write after letting go of the engine lock while decisions go on
// and Stop saves from another thread (a race for the thread sanitizer):
// the file stays whole and the next sweep brings it up to date.
TEST_F(StateTest, ConcurrentSavesKeepTheNewest) {
  Engine& e = Started(Cfg());
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) e.Sweep();
  });
  for (uint32_t i = 0; i < 300; ++i) {
    e.Report(Ev(ipx::Addr::V4(0xC6336400u + i).String(), "block"));  // 198.51.100.0 and on
    if (i == 200) e.Stop();
  }
  stop = true;
  sweeper.join();
  e.Sweep();
  auto loaded = DecodeState(StateBytes());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->entries.size(), 300u);
}

// The same with more entries than one slice of the copy holds, so the
// snapshot is taken in slices while decisions go on (and the table
// rehashes under it as it grows).
TEST_F(StateTest, SnapshotInSlicesKeepsEveryDecision) {
  Engine& e = Started(Cfg());
  constexpr uint32_t kMany = 12288;  // three slices of the copy
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) e.Sweep();
  });
  for (uint32_t i = 0; i < kMany; ++i) e.Report(Ev(ipx::Addr::V4(0x0A000000u + i).String(), "block"));
  stop = true;
  sweeper.join();
  e.Sweep();
  auto loaded = DecodeState(StateBytes());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->entries.size(), kMany);
  EXPECT_EQ(loaded->offenses.size(), kMany);
}

// A slice of the copy ends at its time limit after a few buckets, and
// copying on from where each slice ended copies every member once; with
// time to spare a slice takes its whole range.
TEST(CopyBuckets, SlicesResumeAndCoverTheTable) {
  std::unordered_map<int, int> table;
  for (int i = 0; i < 5000; ++i) table[i * 7] = i;
  const size_t buckets = table.bucket_count();
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    size_t range;             // buckets asked for per call
    Clock::duration budget;   // the time limit of each call
    bool whole_range;         // every call copies its whole range
  };
  const Case cases[] = {
      {"limit passed: a few buckets a call", buckets, -std::chrono::seconds(1), false},
      {"time to spare: the range a call", 1000, std::chrono::hours(1), true},
      {"time to spare, one bucket a call", 1, std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> got;
    size_t calls = 0;
    for (size_t b = 0; b < buckets;) {
      const size_t to = std::min(buckets, b + c.range);
      const size_t next =
          CopyBuckets(table, b, to, Clock::now() + c.budget, got, [](auto& v, const auto& kv) { v.push_back(kv.second); });
      ASSERT_GT(next, b) << "no progress";
      ASSERT_LE(next, to);
      if (c.whole_range) {
        ASSERT_EQ(next, to);
      } else {
        ASSERT_LT(next - b, 100u) << "the limit was not looked at";
      }
      b = next;
      ++calls;
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), table.size());
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
    if (!c.whole_range) {
      EXPECT_GT(calls, buckets / 100);
    }
  }
}

// A failed write is logged, leaves the old file whole and leaves no
// temporary file; the next sweep tries again.
TEST_F(StateTest, FailedWriteIsRetried) {
  Engine& e = Started(Cfg());
  e.Report(Ev("203.0.113.9", "block"));
  e.Sweep();
  const std::string first = StateBytes();
  ASSERT_EQ(Mode(state_dir_), 0700u);
  e.Report(Ev("203.0.113.10", "block"));
  report::Event proxied = Ev("192.0.2.9", "block");
  proxied.proxied = true;
  e.Report(proxied);
  // Root writes through a read-only mode; an immutable directory stops
  // even root, so make the directory unusable by putting a file in its
  // place.
  ASSERT_EQ(::rename(state_dir_.c_str(), (dir_ + "/moved").c_str()), 0);
  std::ofstream(state_dir_) << "x";
  e.Sweep();
  EXPECT_TRUE(Logged("level=ERROR msg=\"čuvanje stanja\" err=")) << ::testing::PrintToString(LogLines());
  EXPECT_TRUE(Logged("level=ERROR msg=\"L7 lista\" err=")) << ::testing::PrintToString(LogLines());
  ASSERT_EQ(::unlink(state_dir_.c_str()), 0);
  ASSERT_EQ(::rename((dir_ + "/moved").c_str(), state_dir_.c_str()), 0);
  EXPECT_EQ(StateBytes(), first);
  ClearLog();
  e.Sweep();
  EXPECT_FALSE(Logged("čuvanje stanja"));
  EXPECT_EQ(DecodeState(StateBytes())->entries.size(), 3u);
  EXPECT_EQ(Read(l7_path_), std::string(kL7Header) + "\n192.0.2.9\tblock\tr1\t2026-12-15T10:10:00Z\n")
      << "the list is retried too";
  for (const auto& f : std::filesystem::directory_iterator(state_dir_)) {
    EXPECT_TRUE(f.path().filename() == "state.json" || f.path().filename() == "l7.txt") << f.path();
  }
}

// The saver: every change goes to the journal; a lone decision is on disk
// within a second without a sweep, a flood of decisions is flushed a few
// times while it lasts (about once a second), never at every decision, its
// last decision reaches the disk too, and state.json is not rewritten for
// a journal smaller than it.
TEST_F(StateTest, ChangesAreSavedWithinASecond) {
  using Clock = std::chrono::steady_clock;
  Make(Cfg()).SaveChangesWithin(Engine::kSaveWithin);
  ASSERT_TRUE(engine_->Start().has_value());
  Engine& e = *engine_;
  auto holds = [&](size_t n) {
    auto loaded = ReadStateDir(state_dir_);
    return loaded.has_value() && loaded->entries.size() == n;
  };
  // A bound against a saver that never comes, wide enough for a sanitizer
  // build on a loaded machine; the pace shows in the count of writes below.
  const auto bound = Engine::kSaveWithin + 10s;
  e.Report(Ev("203.0.113.9", "block"));
  EXPECT_TRUE(testkit::WaitFor([&] { return holds(1); }, bound));

  // Each flush is one write() to the journal, which stamps its change time
  // once as it starts; its size is left out, as a large write grows the file
  // page by page and a look in between would count one flush twice. Any
  // write of state.json replaces the file, a new inode.
  auto signature = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string();
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  };
  const std::string journal = state_dir_ + "/state.journal";
  std::atomic<bool> watching{true};
  int flushes = 0;
  int snapshots = 0;
  std::thread watcher([&] {
    std::string last = signature(journal), last_state = signature(state_path_);
    while (watching) {
      const std::string now = signature(journal), now_state = signature(state_path_);
      if (now != last) ++flushes;
      if (now_state != last_state) ++snapshots;
      last = now;
      last_state = now_state;
      std::this_thread::sleep_for(1ms);
    }
  });
  // A decision every millisecond for 2.5 s.
  const Clock::time_point start = Clock::now();
  uint32_t n = 0;
  while (Clock::now() - start < 2500ms) {
    e.Report(Ev(ipx::Addr::V4(0xC6336400u + n++).String(), "block"));  // 198.51.100.0 and on
    std::this_thread::sleep_for(1ms);
  }
  const size_t listed = e.List("").size();
  EXPECT_GE(listed, n);
  EXPECT_TRUE(testkit::WaitFor([&] { return holds(listed); }, bound))
      << "holds " << ReadStateDir(state_dir_)->entries.size() << " of " << listed;
  watching = false;
  watcher.join();
  // At most one flush a period of what was watched (the flood, then the
  // wait, which a loaded machine draws out), and one for each end.
  const auto watched = Clock::now() - start;
  const int most = static_cast<int>(watched / Engine::kSaveWithin) + 2;
  EXPECT_GE(flushes, 2) << "flushes during the flood, not only after it";
  EXPECT_LE(flushes, std::max(5, most)) << n << " decisions in " << std::chrono::duration<double>(watched).count() << " s";
  EXPECT_EQ(snapshots, 0);
}

// A journal whose last record is cut at any byte (a crash in the middle of
// its write) or damaged: a restart keeps every record before it, drops
// that one with one warning, and cuts the file back, so the next record
// starts a line of its own and survives the next restart.
TEST_F(StateTest, TornJournalRecordIsDroppedAtEveryCut) {
  std::string base = "/dev/shm/kelbo-jcut-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) base = dir_ + "/jcut";
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{base};
  config::Config cfg = Cfg();
  cfg.state_dir = base;
  const std::string journal = base + "/state.journal";
  auto start = [&]() -> Engine& {
    Make(cfg).SaveChangesWithin(Engine::kSaveWithin);
    EXPECT_TRUE(engine_->Start().has_value());
    return *engine_;
  };
  {
    Engine& e = start();
    Fill(e);
    ASSERT_TRUE(e.Block(P("192.0.2.77"), "grey", 1h, "poslednji").has_value());
    engine_.reset();
  }
  const std::string full = Read(journal);
  ASSERT_EQ(full.back(), '\n');
  const size_t last = full.rfind('\n', full.size() - 2) + 1;
  auto entries_of = [&](Engine& e) { return Texts(StateProbe::Snapshot(e)->entries); };
  std::vector<std::string> before, after;
  {
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << full.substr(0, last);
    before = entries_of(start());
    engine_.reset();
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << full;
    after = entries_of(start());
    engine_.reset();
  }
  ASSERT_EQ(after.size(), 6u);
  ASSERT_EQ(before.size(), 5u) << "the last record made the grey entry";
  constexpr std::string_view kDropped = "dnevnik stanja: oštećen ili nedovršen zapis odbačen";
  auto warnings = [&] {
    const std::vector<std::string> lines = LogLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(kDropped) != l.npos; });
  };
  struct Cut {
    std::string name;
    std::string text;
  };
  std::vector<Cut> cuts;
  for (size_t n = last + 1; n < full.size(); ++n) cuts.push_back({"cut at " + std::to_string(n), full.substr(0, n)});
  std::string flipped = full;
  flipped[last + (full.size() - last) / 2] ^= 0x20;
  cuts.push_back({"a damaged byte in the last record", flipped});
  std::string zeros = full.substr(0, last) + std::string(full.size() - last, '\0');
  cuts.push_back({"the last record's room full of zeros", zeros});
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << c.text;
    ClearLog();
    Engine& e = start();
    ASSERT_EQ(entries_of(e), before);
    ASSERT_EQ(warnings(), 1) << ::testing::PrintToString(LogLines());
    ASSERT_FALSE(Logged(kNotLoaded));
    ASSERT_EQ(Read(journal), full.substr(0, last)) << "cut back to the last whole record";
    engine_.reset();
  }
  // The next record after a cut is whole and read back.
  std::ofstream(journal, std::ios::trunc | std::ios::binary) << full.substr(0, full.size() - 1);
  {
    Engine& e = start();
    ASSERT_TRUE(e.Block(P("192.0.2.78"), "block", 1h, "posle").has_value());
    engine_.reset();
  }
  ClearLog();
  Engine& e = start();
  EXPECT_EQ(warnings(), 0) << ::testing::PrintToString(LogLines());
  EXPECT_EQ(entries_of(e).size(), 6u);
  EXPECT_TRUE(EntryAt("192.0.2.78").has_value());
  EXPECT_FALSE(EntryAt("192.0.2.77").has_value());
  engine_.reset();
}

// A journal grown past state.json (and 1 MiB) is compacted by the saver:
// state.json is written anew and the journal starts over, without an error,
// and a restart loads every entry.
TEST_F(StateTest, AnOutgrownJournalIsCompacted) {
  Make(Cfg()).SaveChangesWithin(Engine::kSaveWithin);
  ASSERT_TRUE(engine_->Start().has_value());
  const std::string journal = state_dir_ + "/state.journal";
  const std::string reason(400, 'x');
  uint32_t n = 0;
  auto size_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  };
  while (size_of(journal) <= Engine::kCompactAtLeast) {
    ASSERT_TRUE(engine_->Block(ipx::Prefix(ipx::Addr::V4(0x0A000000u + n++), 32), "block", 1h, reason).has_value());
  }
  // An automatic decision is the saver's to flush (a command flushes its
  // own), and the saver looks at the journal's size after each flush.
  engine_->Report(Ev("203.0.113.9", "block"));
  ASSERT_TRUE(testkit::WaitFor([&] { return size_of(journal) < Engine::kCompactAtLeast / 2; },
                               Engine::kSaveWithin + 20s))
      << size_of(journal) << " " << ::testing::PrintToString(LogLines());
  EXPECT_FALSE(Logged("čuvanje stanja")) << ::testing::PrintToString(LogLines());
  EXPECT_GE(DecodeState(StateBytes())->entries.size(), n) << "written with the compaction";
  const size_t listed = engine_->List("").size();
  ASSERT_GT(listed, n);
  engine_.reset();
  Make(Cfg()).SaveChangesWithin(Engine::kSaveWithin);
  ASSERT_TRUE(engine_->Start().has_value());
  EXPECT_EQ(engine_->List("").size(), listed);
}

// The bytes the process writes, all threads.
uint64_t WrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// 100 manual blocks beside a large state write their records, not the
// state: far less than state.json's size, which stays as it was, and each
// block is on disk when it is answered.
TEST_F(StateTest, BlocksBesideALargeStateWriteOnlyTheirRecords) {
  constexpr uint32_t kLarge = 20000;
  StateFile big;
  big.saved = Now();
  for (uint32_t i = 0; i < kLarge; ++i) {
    Entry x;
    x.subject = ipx::Prefix(ipx::Addr::V4(0x0A000000u + i), 32);
    x.list = report::List::block;
    x.source = "log";
    x.rule = "ssh";
    x.reason = "5 neuspešnih prijava";
    x.created = Now();
    x.enforced = true;
    big.entries.push_back(x);
    big.offenses.emplace_back(x.subject, std::vector<int64_t>{Now().Unix()});
  }
  Result<std::string> text = EncodeState(big);
  ASSERT_TRUE(text.has_value());
  WriteState(*text);
  big = StateFile();
  Make(Cfg()).SaveChangesWithin(Engine::kSaveWithin);
  ASSERT_TRUE(engine_->Start().has_value());
  Engine& e = *engine_;
  ASSERT_EQ(e.List("").size(), kLarge);

  const uint64_t from = WrittenBytes();
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(e.Block(ipx::Prefix(ipx::Addr::V4(0xC6336400u + i), 32), "block", 1h, "proba").has_value());
  }
  // Durable as answered: the files hold every block now.
  auto loaded = ReadStateDir(state_dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->entries.size(), kLarge + 100);
  loaded = StateFile();
  const uint64_t written = WrittenBytes() - from;
  EXPECT_LT(written, text->size() / 20) << written << " bytes beside a state of " << text->size();
  EXPECT_EQ(StateBytes(), *text) << "state.json not rewritten";
}

TEST_F(StateTest, L7List) {
  Engine& e = Started(Cfg());
  e.Sweep();
  EXPECT_EQ(Read(l7_path_), std::string(kL7Header) + "\n") << "the first sweep writes it";
  EXPECT_EQ(Mode(l7_path_), 0644u);

  report::Event a = Ev("192.0.2.9", "block", 0s, "http", "wp_login");
  a.proxied = true;
  e.Report(a);
  report::Event b = Ev("192.0.2.10", "grey", 90min, "log", "");
  b.proxied = true;
  e.Report(b);
  e.Report(Ev("192.0.2.11", "block"));  // not proxied: not listed
  e.Sweep();
  EXPECT_EQ(Read(l7_path_), std::string(kL7Header) +
                                "\n192.0.2.10\tgrey\t\t2026-12-15T11:30:00Z"
                                "\n192.0.2.9\tblock\twp_login\ttrajno\n");
  // An ended proxied entry leaves the list at the sweep that drops it.
  Advance(2h);
  e.Sweep();
  EXPECT_EQ(Read(l7_path_), std::string(kL7Header) + "\n192.0.2.9\tblock\twp_login\ttrajno\n");
}

TEST_F(StateTest, NoStateDirNoFiles) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  {
    config::Config cfg = Cfg();
    cfg.state_dir = "";
    Engine& e = Started(cfg);
    e.Report(Ev("203.0.113.9", "block"));
    e.Sweep();
    e.Stop();
  }
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir_)) names.push_back(f.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"log"});
  std::filesystem::current_path(cwd);
}

// A failed start must not save: a damaged file would be replaced by the
// empty tables it left.
TEST_F(StateTest, FailedStartSavesNothing) {
  WriteState("{damaged");
  fw_.fail_init = true;
  Make(Cfg());
  EXPECT_FALSE(engine_->Start().has_value());
  engine_->Stop();
  EXPECT_NE(::access(state_path_.c_str(), F_OK), 0) << "nothing saved";
  const std::vector<std::string> moved = MovedAside(state_dir_);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Read(moved[0]), "{damaged");
}

TEST_F(StateTest, StopSavesOnce) {
  Engine& e = Started(Cfg());
  e.Report(Ev("203.0.113.9", "block"));
  e.Stop();
  const std::string first = StateBytes();
  ASSERT_EQ(::unlink(state_path_.c_str()), 0);
  e.Stop();
  EXPECT_NE(::access(state_path_.c_str(), F_OK), 0);
  EXPECT_EQ(DecodeState(first)->entries.size(), 1u);
}

}  // namespace
}  // namespace kelbo::engine
