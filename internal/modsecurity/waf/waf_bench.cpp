// The WAF's hot paths: the error-log parser (every ModSecurity line of every
// error log), the collector (every accepted line) and the generator (every
// apply), with the memory of a full collector.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/crs.h"
#include "waf/apply.h"
#include "waf/collector.h"
#include "waf/generate.h"
#include "waf/logline.h"

namespace kelbo::waf {
namespace {

// A 1.5 KB mod_security2 line: 8 tags, data, uri and unique id.
std::vector<std::string> ApacheLines() {
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    // The two runs of 300 characters pad the data and the uri. The unique id ends in 1000 + i,
    // from 1000 to 2023, so it has four digits throughout and the lines differ in length only by
    // the digits of the address.
    std::string l = "[Wed Dec 16 05:20:50.123456 2026] [security2:error] [pid 1234:tid 140234567] [client 198.51." +
                    std::to_string(i / 256) + "." + std::to_string(i % 256) +
                    ":51234] ModSecurity: Warning. detected SQLi using libinjection with fingerprint 's&sos' at "
                    "ARGS:comment. [file \"/usr/local/kelbo/waf/crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] "
                    "[line \"46\"] [id \"942100\"] [msg \"SQL Injection Attack Detected via libinjection\"] "
                    "[data \"Matched Data: s&sos found within ARGS:comment: 1' or '1'='1 union select password from "
                    "users where name = 'admin' -- and some more of what the attacker sent in the comment field " +
                    std::string(300, 'x') +
                    "\"] [severity \"CRITICAL\"] [ver \"OWASP_CRS/4.7.0\"] [tag \"application-multi\"] "
                    "[tag \"language-multi\"] [tag \"platform-multi\"] [tag \"attack-sqli\"] [tag \"paranoia-level/1\"] "
                    "[tag \"OWASP_CRS\"] [tag \"capec/1000/152/248/66\"] [tag \"PCI/6.5.2\"] "
                    "[hostname \"shop.example.test\"] [uri \"/wp-admin/admin-ajax.php/some/longer/path/" +
                    std::string(300, 'p') + "\"] [unique_id \"Z2HpQn8AAQEAAAbSfyQAAA" + std::to_string(1000 + i) +
                    "\"]";
    out.push_back(std::move(l));
  }
  return out;
}

// The lines are built before the timed loop and one LogLine is reused for all of them, so the loop
// holds little besides the parser.
void BM_ParseLineApache(benchmark::State& state) {
  const std::vector<std::string> lines = ApacheLines();
  LogLine l;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    bytes += line.size();
    benchmark::DoNotOptimize(ParseLine(line, &l));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["line_bytes"] = static_cast<double>(lines[0].size());
}
BENCHMARK(BM_ParseLineApache);

// What the error logs also carry with the word ModSecurity in it: start-up
// notices that no dialect test takes.
void BM_ParseLineRefusedByDialect(benchmark::State& state) {
  const std::vector<std::string> lines = {
      "2026/12/16 05:20:50 [notice] 4242#4242: ModSecurity-nginx v1.0.3 (rules loaded inline/local/remote: 0/812/0)",
      "[Wed Dec 16 05:20:50.123456 2026] [core:notice] [pid 1234] AH00094: ModSecurity for Apache/2.9.7 configured",
      "2026-12-16 05:20:50.123 [INFO] [31337] ModSecurity engine loaded, version 3.0.9 with PCRE2 support"};
  LogLine l;
  size_t i = 0;
  // The three notices take turns, so the time per item is an average over them.
  for (auto _ : state) benchmark::DoNotOptimize(ParseLine(lines[i++ % lines.size()], &l));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLineRefusedByDialect);

// Aborts when the parser refuses the line, as a benchmark fed with an empty LogLine would measure
// something else without showing it.
LogLine Parsed(const std::string& line) {
  LogLine l;
  if (!ParseLine(line, &l)) std::abort();
  return l;
}

// Three-line transactions (a rule, the refusal, the report) under ever new
// unique ids.
void BM_CollectorThreeLineTransactions(benchmark::State& state) {
  // Head and tail are shared, so the three lines agree on client, host and uri. The unique id "x"
  // is only a placeholder that the loop overwrites.
  const std::string head = "[Wed Dec 16 05:20:50.123456 2026] [security2:error] [pid 1:tid 2] [client 198.51.100.7:1] ";
  const std::string tail = " [hostname \"shop.test\"] [uri \"/index.php\"] [unique_id \"x\"]";
  LogLine l1 = Parsed(head + "ModSecurity: Warning. [file \"f\"] [id \"942100\"] [msg \"SQL Injection\"] "
                             "[tag \"attack-sqli\"] [tag \"OWASP_CRS\"]" + tail);
  LogLine l2 = Parsed(head + "ModSecurity: Access denied with code 403 (phase 2). [file \"f\"] [id \"949110\"] "
                             "[msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"]" + tail);
  LogLine l3 = Parsed(head + "ModSecurity: Warning. [file \"f\"] [id \"980170\"] [msg \"Anomaly Scores: "
                             "(Inbound Scores: blocking=5)\"]" + tail);
  // Declared before the collector, whose callback holds a reference to it, so that it outlives the
  // collector.
  uint64_t emitted = 0;
  Collector c(std::chrono::seconds(3), [&](const Tx&) { ++emitted; });
  // Taken once and passed to every Add: going by the times it is given, the collector sees no time
  // pass during the run.
  const timex::Time t = timex::Time::Now();
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++);
    // The three lines of one iteration get the same id and the next iteration gets a new one,
    // which is what makes each iteration a transaction of its own. Parsing happened before the
    // loop and is not timed.
    l1.UniqueID = l2.UniqueID = l3.UniqueID = id;
    c.Add(t, l1);
    c.Add(t, l2);
    c.Add(t, l3);
  }
  // Each iteration adds three lines, so the rate reported is lines per second, not transactions.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3));  // lines
  state.counters["emitted"] = static_cast<double>(emitted);
}
BENCHMARK(BM_CollectorThreeLineTransactions);

// The heap of a full collector: 20,000 open transactions of 16 hits, every
// text at its cap.
void BM_CollectorMemoryFull(benchmark::State& state) {
  // Filled in by hand instead of parsed, so that the text sizes are exactly those written here.
  // One hit carries 203 + 8 + 303 + 123 + 12 * 83 = 1,633 bytes of text, and the 16 hits of a
  // transaction 26,128, a figure to hold per_tx_KiB against.
  LogLine l;
  l.Engine = "apache";
  l.Client = *ipx::ParseAddr("2001:db8::1");
  l.Host = std::string(258, 'h');
  l.URI = std::string(1003, 'u');
  l.Hit.Msg = std::string(203, 'm');
  l.Hit.Severity = "CRITICAL";
  l.Hit.Data = std::string(303, 'd');
  l.Hit.Target = std::string(123, 't');
  l.Hit.Tags.assign(12, std::string(83, 'g'));
  double bytes = 0;
  for (auto _ : state) {
    // uordblks is glibc's count of bytes in allocated blocks. It is read before the collector
    // exists, so the difference taken below leaves out what the process already held.
    const size_t before = mallinfo2().uordblks;
    {
      // The inner block destroys the collector at the end of the iteration, after its size has
      // been taken.
      Collector c(std::chrono::seconds(3), nullptr);
      const timex::Time t = timex::Time::Now();
      for (size_t k = 0; k < Collector::kMaxOpen; ++k) {
        // A different id for each k opens a new transaction; the 16 Adds below share it and differ
        // only in the rule id, 942100 to 942115.
        l.UniqueID = std::string(60, 'k') + std::to_string(k);
        for (int h = 0; h < 16; ++h) {
          l.Hit.ID = 942100 + h;
          c.Add(t, l);
        }
      }
      // Must be read while the collector is alive, since its destructor gives the memory back.
      bytes = static_cast<double>(mallinfo2().uordblks - before);
      benchmark::DoNotOptimize(c.Open());
    }
  }
  state.counters["heap_MiB"] = bytes / (1024 * 1024);
  // bytes is a double, so neither division drops the fraction.
  state.counters["per_tx_KiB"] = bytes / Collector::kMaxOpen / 1024;
}
// One fill is the whole measurement: the counters hold the heap size of the last iteration, and
// repeating would only take longer.
BENCHMARK(BM_CollectorMemoryFull)->Iterations(1)->Unit(benchmark::kMillisecond);

// A CRS-4-sized tree: about 30 rule files, 3 MB, and 8 plugins.
const testkit::CRSTree& Tree() {
  // Built on the first call and shared by every later one, so writing the files is paid for once
  // and, as the caller asks for the tree before its loop, outside the timing.
  static const testkit::CRSTree* tree = [] {
    // A writable array and not a literal, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/kelbo-waf-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    // Never deleted, so the reference stays valid for the exit handler, which calls Tree() again
    // to find the directory. The filler comes to 25 * 120 KiB = 3,000 KiB.
    auto* t = new testkit::CRSTree(
        testkit::WriteCRS(root, {.filler_files = 25, .filler_bytes = 120 * 1024, .more_plugins = 6}));
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(Tree().crs).parent_path()); });
    return t;
  }();
  return *tree;
}

// The argument is the number of exclusions, each for a site of its own. The options are filled
// before the loop, so only Generate is timed.
void BM_GenerateApache(benchmark::State& state) {
  const testkit::CRSTree& t = Tree();
  GenerateOptions o;
  o.CRSDir = t.crs;
  o.PluginDir = t.plugins;
  o.Plugins = t.names;
  o.Engine = "block";
  o.SkipHosts = R"(^(?:cpanel|webmail|whm|webdisk|cpcalendars|cpcontacts|autodiscover|autoconfig)\.)";
  o.Kind = "apache";
  for (int i = 0; i < state.range(0); ++i) {
    const std::string site = "site" + std::to_string(i) + ".test";
    // Odd indexes exclude two rules under a path, even ones switch a whole site off: an argument
    // of 100 gives 50 of each.
    o.Exclusions.push_back(i % 2 ? Exclusion{.Host = site, .Path = "/wp-admin/", .Rules = {942100, 941100}}
                                 : Exclusion{.Host = site, .Off = true, .Comment = "izuzetak"});
  }
  size_t size = 0;
  for (auto _ : state) {
    Result<Generated> g = Generate(o);
    // A failed generation would return early and look fast, so it ends the run instead.
    if (!g) std::abort();
    size = g->text.size();
  }
  size_t tree = 0;
  // Walked after the timed loop, and only under rules, so rules_MiB leaves the plugins out.
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(t.crs) / "rules")) {
    if (e.is_regular_file()) tree += e.file_size();
  }
  state.counters["text_KiB"] = static_cast<double>(size) / 1024;
  state.counters["rules_MiB"] = static_cast<double>(tree) / (1024 * 1024);
}
BENCHMARK(BM_GenerateApache)->Arg(100)->Arg(9900)->Unit(benchmark::kMillisecond);

// A 3 MB configuration text; `which` makes two texts that differ, so that
// every apply writes.
std::string ThreeMB(int which) {
  std::string t;
  t.reserve(3 << 20);
  // Adds whole lines until the text reaches 3 << 20 = 3,145,728 bytes, so it ends slightly above
  // that. Each rule needs an id of its own, as ModSecurity refuses duplicates: i = 5 gives
  // 2000005.
  for (int i = 0; t.size() < (3u << 20); ++i) {
    t += "SecRule REQUEST_URI \"@beginsWith /p" + std::to_string(i) + "/\" \"id:" + std::to_string(2000000 + i) +
         ",phase:1,pass,nolog,ctl:ruleRemoveById=942100\"\n";
  }
  // The only difference between the two texts is this last line, "# 0" or "# 1": they have the
  // same length, and a comparison has to read to the end to tell them apart.
  t += "# " + std::to_string(which) + "\n";
  return t;
}

// The staged apply of a 3 MB text with the canary's answer cached, the
// server's test and reload taken out (a runner that answers at once): the
// time the apply itself adds to the server's commands.
void BM_ApplyStagedOutsideTheServer(benchmark::State& state) {
  char tmpl[] = "/tmp/kelbo-apply-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/waf/kelbo-modsec.conf";
  // Not a valid Apache file, and with the runner below no server parses it; it only holds the
  // define's name and the path of the staged copy.
  std::ofstream(dir + "/include.conf") << "KELBO_WAF_TEST " << path << ".new\n";
  // The number of words tells the calls apart: the plain test (apachectl -t) and the reload
  // (apachectl graceful) have two and get an empty answer, a longer command gets the canary's
  // complaint. The error stays empty, so ok() is true for all of them.
  Applier a({.path = path, .run = [](const std::vector<std::string>& argv) {
               // The canary's complaint, so the staging is trusted.
               return Ran{.out = argv.size() > 2 ? "Invalid command 'KelboStageCanary'" : "", .status = 0};
             }});
  a.SetServer({.kind = "apache",
               .test = {"/usr/sbin/apachectl", "-t"},
               .reload = {"/usr/sbin/apachectl", "graceful"},
               .include = dir + "/include.conf",
               .staged = true});
  // Both texts are built before the loop, which alternates between them so that each apply finds
  // the other one in place.
  const std::string texts[2] = {ThreeMB(0), ThreeMB(1)};
  int n = 0;
  for (auto _ : state) {
    Applied r = a.Apply(texts[n++ % 2], false);
    // An apply that changed nothing would have skipped the work being measured.
    if (r.error || !r.result.changed) std::abort();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApplyStagedOutsideTheServer)->Unit(benchmark::kMillisecond);

// The same against the real Apache (apache2 -t on a configuration of its
// own that loads the staged include), no reload: the whole apply.
void BM_ApplyStagedRealApache(benchmark::State& state) {
  const char* apache = "/usr/sbin/apache2";
  const std::string mods = "/usr/lib/apache2/modules";
  // Checked before the temporary directory is made, so this early return leaves nothing behind.
  if (::access(apache, X_OK) != 0 || ::access((mods + "/mod_security2.so").c_str(), R_OK) != 0) {
    state.SkipWithError("no apache2 with mod_security2");
    return;
  }
  char tmpl[] = "/tmp/kelbo-apply-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/waf/kelbo-modsec.conf";
  // With -D KELBO_WAF_TEST Apache reads the .new copy, without it the live file, never both.
  // IncludeOptional accepts a missing file, which matters before the first apply, when there is no
  // live one.
  std::ofstream(dir + "/include.conf") << "<IfDefine KELBO_WAF_TEST>\n  IncludeOptional " << path
                                       << ".new\n</IfDefine>\n<IfDefine !KELBO_WAF_TEST>\n  IncludeOptional " << path
                                       << "\n</IfDefine>\n";
  // No setenvif here, unlike in the server tests: the texts of ThreeMB hold nothing but SecRule
  // lines and a comment.
  std::ofstream(dir + "/httpd.conf") << "ServerRoot \"" << dir << "\"\nServerName localhost\nPidFile " << dir
                                     << "/httpd.pid\nErrorLog " << dir << "/error.log\nListen 127.0.0.1:8080\n"
                                     << "LoadModule mpm_event_module " << mods << "/mod_mpm_event.so\n"
                                     << "LoadModule unique_id_module " << mods << "/mod_unique_id.so\n"
                                     << "LoadModule security2_module " << mods << "/mod_security2.so\n"
                                     << "<IfModule security2_module>\n  SecDataDir " << dir << "\n  Include " << dir
                                     << "/include.conf\n</IfModule>\n";
  Applier a({.path = path});
  // No reload command is given, as no server is started from this configuration.
  a.SetServer({.kind = "apache",
               .test = {apache, "-f", dir + "/httpd.conf", "-t"},
               .include = dir + "/include.conf",
               .staged = true});
  const std::string texts[2] = {ThreeMB(0), ThreeMB(1)};
  int n = 0;
  for (auto _ : state) {
    Applied r = a.Apply(texts[n++ % 2], false);
    // An apply that skipped the server's test, or left a note, did not take the full path and its
    // time would mislead. SkipWithError does not leave the loop, hence the break; the directory is
    // still removed afterwards.
    if (r.error || !r.result.tested || !r.result.note.empty()) {
      state.SkipWithError(r.error ? r.error->message().c_str() : r.result.note.c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
// Six iterations write each of the two texts three times; the count is fixed because every one
// starts a real Apache.
BENCHMARK(BM_ApplyStagedRealApache)->Unit(benchmark::kMillisecond)->Iterations(6);

// One cold module probe of the real Apache (apache2 -M), which the
// environment caches for 600 s.
void BM_ModuleProbeRealApache(benchmark::State& state) {
  const char* apache = "/usr/sbin/apache2";
  const std::string mods = "/usr/lib/apache2/modules";
  if (::access(apache, X_OK) != 0) {
    state.SkipWithError("no apache2");
    return;
  }
  char tmpl[] = "/tmp/kelbo-probe-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Only the modules are loaded and no rules are included, so the time is that of starting Apache
  // and listing them.
  std::ofstream(dir + "/httpd.conf") << "ServerRoot \"" << dir << "\"\nServerName localhost\nPidFile " << dir
                                     << "/httpd.pid\nErrorLog " << dir << "/error.log\nListen 127.0.0.1:8080\n"
                                     << "LoadModule mpm_event_module " << mods << "/mod_mpm_event.so\n"
                                     << "LoadModule unique_id_module " << mods << "/mod_unique_id.so\n"
                                     << "LoadModule security2_module " << mods << "/mod_security2.so\n";
  // The test command must end in "-t": ModuleLoaded swaps that last word for "-M" and so runs
  // apache2 -f httpd.conf -M. The empty runner passed below makes it use runCmd, and "da" is its
  // answer for a loaded module.
  const Server s{.kind = "apache", .test = {apache, "-f", dir + "/httpd.conf", "-t"}};
  for (auto _ : state) {
    if (ModuleLoaded({}, s) != "da") state.SkipWithError("apache2 -M does not list security2_module");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ModuleProbeRealApache)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelbo::waf
