// The command line as operators and scripts meet it: the real binary, its
// output streams and exit statuses.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli.h"
#include "version/version.h"
#include "sys/fd.h"
#include "sys/unixaddr.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "usage.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;
using testbin::Outcome;

TEST(CommandLine, UsageVersionAndExitStatuses) {
  const std::string usage = UsageText(kVersion);
  const std::string version = "kelbo 0.9.3\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Row> rows = {
      {{}, 2, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-c", "/tmp/x.conf", "version"}, 0, version, ""},
      {{"-x", "status"}, 2, "", "greška: nepoznata opcija -x\n"},
      {{"-c"}, 2, "", "greška: -c traži putanju\n"},
      {{"bla"}, 2, "", "nepoznata komanda \"bla\"\n\n" + usage},
      {{""}, 2, "", "nepoznata komanda \"\"\n\n" + usage},
      {{"Status"}, 2, "", "nepoznata komanda \"Status\"\n\n" + usage},
      {{"mode"}, 2, "", "greška: upotreba: kelbo mode enforce|log\n"},
      {{"mode", "enforce", "now"}, 2, "", "greška: upotreba: kelbo mode enforce|log\n"},
      {{"mode", "strict"}, 2, "", "greška: upotreba: kelbo mode enforce|log\n"},
      {{"mode", "on"}, 2, "", "greška: upotreba: kelbo mode enforce|log\n"},
      // A flag the command has no use for is refused, not dropped.
      {{"version", "--json"}, 2, "", "greška: kelbo version nema mašinski izlaz (--json)\n"},
      {{"help", "--json"}, 2, "", "greška: kelbo help nema mašinski izlaz (--json)\n"},
      {{"-c", "/nonexistent/k.conf", "replay", "--json", "a.log"}, 2, "",
       "greška: kelbo replay nema mašinski izlaz (--json)\n"},
      {{"-c", "/nonexistent/k.conf", "update", "install", "--json"}, 2, "",
       "greška: kelbo update install nema mašinski izlaz (--json)\n"},
      {{"-c", "/nonexistent/k.conf", "waf", "generate", "--json"}, 2, "",
       "greška: kelbo waf generate nema mašinski izlaz (--json)\n"},
      {{"-c", "/nonexistent/k.conf", "web-user"}, 2, "", "greška: upotreba: kelbo web-user add <ime> | del <ime> | list\n"},
      {{"probe", "0"}, 1, "", "greška: broj linija \"0\": ceo broj od 1 do 10000000\n"},
      {{"probe", "10000001"}, 1, "", "greška: broj linija \"10000001\": ceo broj od 1 do 10000000\n"},
      {{"probe", "+5"}, 1, "", "greška: broj linija \"+5\": ceo broj od 1 do 10000000\n"},
      {{"daemon", "-c", "/x"}, 2, "", ""},
      {{"daemon", "--json"}, 2, "", ""},
      {{"daemon", "-h"}, 0, "", ""},
  };
  for (const Row& r : rows) {
    std::string name;
    for (const std::string& a : r.args) name += "[" + a + "]";
    SCOPED_TRACE("kelbo " + name);
    Outcome got = Kelbo(r.args);
    EXPECT_EQ(got.status, r.status) << got.err;
    EXPECT_EQ(got.out, r.out);
    // The daemon's option reader words its own complaint; only its status
    // and stream matter.
    if (r.args.empty() || r.args[0] != "daemon") {
      EXPECT_EQ(got.err, r.err);
    } else if (r.status == 2) {
      EXPECT_NE(got.err.find("-debug"), std::string::npos) << got.err;
    }
  }
}

// The client, the WHM CGI and logpipe run once per command, request or web
// server start, and each pays for every library the loader maps before
// main. The libraries that only downloads, archives and systemd's
// hand-over use are opened by those paths (internal/base/dynlib), never by the
// loader.
TEST(CommandLine, StartsWithoutTheLibrariesOnlySomePathsUse) {
  const std::string out = testbin::UniqueFile("kelbo-loaded");
  const std::string cmd = std::string("LD_TRACE_LOADED_OBJECTS=1 ") + KELBO_BINARY + " version >" + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string loaded = testbin::Slurp(out);
  unlink(out.c_str());
  EXPECT_NE(loaded.find("libc.so.6"), std::string::npos) << loaded;
  for (const char* lib : {"libcurl.so", "libarchive.so", "libsystemd.so"}) {
    EXPECT_EQ(loaded.find(lib), std::string::npos) << lib << " is mapped at start:\n" << loaded;
  }
}

TEST(Usage, LayoutAndColumns) {
  const std::string usage = UsageText("0.9.3");
  EXPECT_EQ(usage.rfind("kelbo 0.9.3 — WAF/IPS za cPanel servere\n\nUpotreba: kelbo [-c konfiguracija] <komanda> [argumenti]\n\n", 0), 0u);
  EXPECT_EQ(usage.find('\t'), std::string::npos);
  EXPECT_EQ(usage.find("%s"), std::string::npos);
  EXPECT_NE(usage.find(std::string(config::kDefaultUpdateURL)), std::string::npos);
  EXPECT_EQ(usage.find("whm-cgi"), std::string::npos);
  EXPECT_EQ(usage.find("modules"), std::string::npos);
  // Every description starts at column 36 (35 characters before it).
  size_t start = 0;
  int described = 0;
  for (size_t nl; (nl = usage.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = usage.substr(start, nl - start);
    if (line.rfind("  ", 0) != 0 || line.size() <= 35) continue;
    size_t gap = line.find("   ", 2);
    if (gap == std::string::npos || gap >= 35) continue;
    size_t desc = line.find_first_not_of(' ', gap);
    if (line.find("waf unexclude") != std::string::npos) continue;  // its remark follows the synopsis
    EXPECT_EQ(desc, 35u) << line;
    ++described;
  }
  EXPECT_GT(described, 20);
}

// A client whose configuration does not read falls back to the default
// socket and says so first, naming the file and the reason; a usage error
// comes before the configuration is read, and a file that reads warns of
// nothing.
TEST(ClientConfig, AConfigurationThatDoesNotReadIsNamedBeforeTheError) {
  const testkit::TempDir tmp("kelbo-clientcfg");
  const std::string dir = tmp.path() + "/";
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + name) << text;
    return dir + name;
  };
  const std::string sock = dir + "none.sock";
  const std::string warn = "upozorenje: konfiguracija nije učitana, koristim podrazumevani socket /run/kelbo/control.sock: ";
  const std::string fallback = "greška: daemon nije dostupan na /run/kelbo/control.sock";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string first_line;  // of standard error, without its line feed
    std::string then;        // the start of what follows it ("" when nothing)
  };
  const std::string missing = dir + "nema.conf";
  const std::string broken = write("broken.conf", "{\"control_socket\": \"" + sock + "\",");
  const std::string typed = write("typed.conf", "{\"control_socket\": \"" + sock + "\", \"mode\": 5}");
  const std::string good = write("good.conf", "{\"control_socket\": \"" + sock + "\"}");
  const std::vector<Row> rows = {
      {"missing file", {"-c", missing, "status"}, warn + "open " + missing + ": No such file or directory", fallback},
      {"broken JSON", {"-c", broken, "list"}, warn + broken + ": ", fallback},
      {"wrong type", {"-c", typed, "check", "192.0.2.7", "--json"}, warn + typed + ": ", fallback},
      {"usage error first", {"-c", broken, "block"},
       "greška: upotreba: kelbo block <ip|cidr> [trajanje, bez njega trajno] [razlog]", ""},
      {"file that reads", {"-c", good, "status"}, "greška: daemon nije dostupan na " + sock, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome got = Kelbo(r.args);
    // A usage error ends with 2, every other error with 1.
    EXPECT_EQ(got.status, r.first_line.starts_with("greška: upotreba:") ? 2 : 1);
    EXPECT_EQ(got.out, "");
    const size_t nl = got.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << got.err;
    const std::string first = got.err.substr(0, nl), rest = got.err.substr(nl + 1);
    // The reason of a file that does not decode is the decoder's; only the
    // file must be named, and the line must stay one line.
    EXPECT_EQ(first.substr(0, r.first_line.size()), r.first_line) << got.err;
    if (r.first_line.back() == ' ') {
      EXPECT_GT(first.size(), r.first_line.size()) << got.err;
    }
    if (r.then.empty()) {
      EXPECT_EQ(rest, "") << got.err;
    } else {
      EXPECT_EQ(rest.substr(0, r.then.size()), r.then) << got.err;
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << got.err;
    }
  }
}

}  // namespace
}  // namespace kelbo::cli

namespace kelbo::cli {
namespace {

// logpipe finds the HTTP socket through the configuration and sends what
// it reads on standard input there.
TEST(LogPipe, SendsStandardInputToTheConfiguredSocket) {
  const testkit::TempDir tmp("kelbo-logpipe");
  const std::string& dir = tmp.path();
  const std::string sock = dir + "/http.sock";
  sys::Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  Result<sys::UnixAddr> sa = sys::MakeUnixAddr(sock);
  ASSERT_TRUE(sa.has_value()) << sa.error().message();
  ASSERT_EQ(bind(fd.get(), sa->get(), sa->len), 0);
  timeval tv{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::ofstream(dir + "/kelbo.conf") << "{\"http_socket\": \"" << sock << "\"}\n";
  std::ofstream(dir + "/in") << "prva linija\ndruga linija\n";

  testbin::Outcome o = testbin::Kelbo({"-c", dir + "/kelbo.conf", "logpipe"}, dir + "/in");
  EXPECT_EQ(o.status, 0) << o.err;
  std::string got;
  char buf[65536];
  while (got.find("druga linija\n") == std::string::npos) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("prva linija\ndruga linija\n"), std::string::npos) << got;
}

// Started while the configuration does not load, logpipe says once on
// standard error which socket it uses instead, and why.
TEST(LogPipe, AConfigurationThatDoesNotLoadIsNamedOnce) {
  const testkit::TempDir tmp("kelbo-logpipe");
  const std::string& dir = tmp.path();
  std::ofstream(dir + "/kelbo.conf") << "{\"http_socket\": \"" << dir << "/http.sock\",";
  std::ofstream(dir + "/in") << "prva linija\ndruga linija\n";
  const std::string warn = "upozorenje: konfiguracija nije učitana, koristim podrazumevani socket /run/kelbo/http.sock: ";
  for (const std::string& conf : {dir + "/kelbo.conf", dir + "/nema.conf"}) {
    SCOPED_TRACE(conf);
    testbin::Outcome o = testbin::Kelbo({"-c", conf, "logpipe"}, dir + "/in");
    ASSERT_EQ(o.err.substr(0, warn.size()), warn) << o.err;
    const size_t nl = o.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << o.err;
    EXPECT_NE(o.err.find(conf, warn.size()), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(warn, nl), std::string::npos) << "once: " << o.err;
  }
}

}  // namespace
}  // namespace kelbo::cli
