// The request-feed includes and their transactions over a fixture tree:
// files under a test root, the servers' commands answered by a recorder.
#include "integrate/feeds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "files/files.h"
#include "integrate/env.h"
#include "testkit/testkit.h"

namespace kelbo::integrate {
namespace {

namespace fs = std::filesystem;

// "a\nb\n" gives {"a", "b"} and start ends at 4, the size of the text. A last line without its
// line feed is not returned, and the check below reports it.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return out;
}

// A host tree with Apache's and nginx's commands as recorded stand-ins;
// the tests set which of them fail.
struct FeedHost {
  testkit::TempDir dir{"integrate-feeds"};
  std::vector<std::string> ran;
  // Keyed by the words of the command joined with blanks, like ran. A command not listed here
  // succeeds with status 0.
  std::map<std::string, waf::Ran> failing;
  std::string dump = "user  www-data;\nworker_processes 1;\n";  // what nginx -T prints

  // The runner points back into this FeedHost, so the System must not outlive it; failures set
  // later are still seen by it.
  System sys() {
    System s{.root = dir.Path("root"),
             .run =
                 [this](const std::vector<std::string>& argv) {
                   std::string key;
                   for (const std::string& w : argv) key += (key.empty() ? "" : " ") + w;
                   // Recorded before the outcome is chosen, so failing commands appear in ran as
                   // well.
                   ran.push_back(key);
                   // Looked up first: a failing nginx -T returns its own output and never the
                   // dump.
                   if (auto it = failing.find(key); it != failing.end()) return it->second;
                   return waf::Ran{.out = key == "/usr/sbin/nginx -T" ? dump : "", .status = 0};
                 },
             .running = [](const std::vector<std::string>&) { return true; }};
    // Configured commands keep most tests independent of what detection would find in the tree;
    // ConnectFeeds clears them to test just that.
    s.commands["apache"] = {.test = {"apachectl", "-t"}, .reload = {"apachectl", "graceful"}};
    s.commands["nginx"] = {.test = {"nginx", "-t"}, .reload = {"nginx", "-s", "reload"}};
    return s;
  }
  std::string Full(const std::string& p) { return dir.Path("root") + p; }
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(Full(path)).parent_path());
    std::ofstream(Full(path)) << text;
  }
  void Dir(const std::string& path) { fs::create_directories(Full(path)); }
  std::string Read(const std::string& path) {
    Result<std::string> r = files::Read(Full(path));
    // A missing file reads as a text no include has, so a comparison fails with a clear message
    // and the test goes on.
    return r ? *r : "<none>";
  }
  bool Present(const std::string& path) {
    struct stat st;
    // lstat sees a link even when its target is missing, so a link left behind by an undo or a
    // removal is noticed.
    return ::lstat(Full(path).c_str(), &st) == 0;
  }
  std::string LinkOf(const std::string& path) {
    std::error_code ec;
    // The link's text as it is stored, not resolved; "" when path is missing or is no link.
    return fs::read_symlink(Full(path), ec).string();
  }
};

const waf::Ran kFails{.out = "a\nb\nc\nSyntax error on line 12\n", .status = 1, .error = "izlazni status 1"};

// Compares both forms line by line. The lines at index 8, the comment listing the fields, and at
// index 10, the LogFormat, are the only two that may differ.
TEST(ApacheInclude, ThePipeAndTheEarlierForm) {
  struct Row {
    std::string cfg;
    std::string pipe;
  };
  // No configuration path and the default one must give the same pipe; only the third row gets
  // "-c".
  const std::vector<Row> rows = {
      {"", "/opt/k/kelbo logpipe"},
      {"/etc/kelbo/kelbo.conf", "/opt/k/kelbo logpipe"},
      {"/srv/k/kelbo.conf", "/opt/k/kelbo -c /srv/k/kelbo.conf logpipe"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cfg);
    const std::vector<std::string> now = SplitLines(ApacheInclude("/opt/k/kelbo", r.cfg));
    ASSERT_EQ(now.size(), 13u);
    EXPECT_EQ(now[0], "# kelbo: Apache šalje svaki zahtev daemonu (cPanel EA4).");
    EXPECT_EQ(now[8], "# metod, putanja bez query stringa, status, User-Agent, query string.");
    // A raw string, since the file must hold a backslash and a "t" for Apache to read, not a tab.
    EXPECT_EQ(now[10], R"(    LogFormat "%{sec}t\t%{c}a\t%a\t%v\t%m\t%U\t%>s\t%{User-Agent}i\t%q" kelbo)");
    EXPECT_EQ(now[11], "    GlobalLog \"||" + r.pipe + "\" kelbo");
    EXPECT_EQ(now[12], "</IfModule>");

    const std::vector<std::string> old = SplitLines(OldApacheInclude("/opt/k/kelbo", r.cfg));
    ASSERT_EQ(old.size(), 13u);
    EXPECT_EQ(old[8], "# metod, putanja bez query stringa, status, User-Agent.");
    EXPECT_EQ(old[10], R"(    LogFormat "%{sec}t\t%{c}a\t%a\t%v\t%m\t%U\t%>s\t%{User-Agent}i" kelbo)");
    // Eleven of the thirteen lines have to be the same, so the earlier form differs in nothing but
    // the added field.
    for (size_t i = 0; i < 13; ++i) {
      if (i != 8 && i != 10) {
        EXPECT_EQ(old[i], now[i]) << "line " << i + 1;
      }
    }
  }
  // Only the pipe's own text is replaced, not the path in the comment.
  EXPECT_NE(ApacheInclude("/x/kelbo", "").find("# Instalira se kao /etc/apache2/conf.d/kelbo.conf"), std::string::npos);
  // The default program's directory may not be left anywhere, which also shows that the text names
  // it only once.
  EXPECT_EQ(ApacheInclude("/x/kelbo", "").find("/usr/local/kelbo"), std::string::npos);
}

TEST(ExeFile, TheRunningProgramResolved) {
  const std::string self = ExeFile();
  EXPECT_EQ(self, fs::canonical("/proc/self/exe").string());
  // Tied to the name of the test binary; renaming the build target means changing this too.
  EXPECT_TRUE(self.ends_with("/kelbo_integrate_test")) << self;
}

// For each layout, one host accepts the configuration and a second one refuses it. The last two
// hosts cover a failed reload and a tree without any place for the include.
TEST(ConnectApache, EachLayoutWithTestAndUndo) {
  struct Row {
    std::string layout;  // the directory that exists
    std::string path;
    std::string link;
  };
  // Only Debian's layout has a link; an empty link skips the checks on it.
  const std::vector<Row> rows = {
      {"/etc/apache2/conf.d", "/etc/apache2/conf.d/kelbo.conf", ""},
      {"/etc/httpd/conf.d", "/etc/httpd/conf.d/kelbo.conf", ""},
      {"/etc/apache2/conf-available", "/etc/apache2/conf-available/kelbo.conf", "/etc/apache2/conf-enabled/kelbo.conf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.layout);
    auto layout = [&](FeedHost& h) {
      h.Dir(r.layout);
      // The directory for the link has to be there as well, since the layout directory does not
      // imply it.
      if (!r.link.empty()) h.Dir("/etc/apache2/conf-enabled");
    };
    {
      FeedHost h;
      layout(h);
      const Connected c = h.sys().ConnectApache("/opt/k/kelbo", "/srv/k.conf");
      ASSERT_FALSE(c.error) << c.error->message();
      // The link is not reported, only the file that was written.
      EXPECT_EQ(c.paths, std::vector<std::string>{r.path});
      EXPECT_EQ(h.Read(r.path), ApacheInclude("/opt/k/kelbo", "/srv/k.conf"));
      if (!r.link.empty()) {
        // A relative target stays right under the test root; an absolute one would lead to the
        // real host.
        EXPECT_EQ(h.LinkOf(r.link), "../conf-available/kelbo.conf");
      }
      // The order counts: the test comes first, then the reload.
      EXPECT_EQ(h.ran, (std::vector<std::string>{"apachectl -t", "apachectl graceful"}));
    }
    {
      // A refused test puts the earlier file back and takes the new link away.
      FeedHost h;
      layout(h);
      // An include that was there before, so the undo has a text to bring back and not just a file
      // to delete.
      h.Put(r.path, "# moje\n");
      h.failing["apachectl -t"] = kFails;
      const Connected c = h.sys().ConnectApache("/opt/k/kelbo", "");
      ASSERT_TRUE(c.error);
      EXPECT_EQ(c.error->message(), "apachectl -t ne prihvata konfiguraciju: b | c | Syntax error on line 12");
      EXPECT_TRUE(c.paths.empty());
      EXPECT_EQ(h.Read(r.path), "# moje\n");
      if (!r.link.empty()) {
        EXPECT_FALSE(h.Present(r.link));
      }
      // After a refused test the server must not be reloaded.
      EXPECT_EQ(h.ran, std::vector<std::string>{"apachectl -t"});
    }
  }
  // A failed reload leaves the include and says why.
  FeedHost h;
  h.Dir("/etc/apache2/conf.d");
  h.failing["apachectl graceful"] = kFails;
  const Connected c = h.sys().ConnectApache("/opt/k/kelbo", "");
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message(),
            "apachectl graceful: b | c | Syntax error on line 12; izmena je upisana i ostaje, ali je server još nije "
            "učitao: učitaće je komandom apachectl graceful");
  // Error and path are both set: the include was accepted and stays, only the reload is still to
  // be done.
  EXPECT_EQ(c.paths, std::vector<std::string>{"/etc/apache2/conf.d/kelbo.conf"});
  EXPECT_TRUE(h.Present("/etc/apache2/conf.d/kelbo.conf"));
  // No place at all.
  FeedHost none;
  // The root has none of the three directories, so connecting ends before anything is written or
  // run.
  EXPECT_EQ(none.sys().ConnectApache("/opt/k/kelbo", "").error->message(),
            "ne nalazim direktorijum za Apache include (/etc/apache2/conf.d, /etc/httpd/conf.d ili "
            "/etc/apache2/conf-available)");
}

// Paths that would split the pipe's arguments or open a directive of their
// own never reach a server's configuration.
TEST(DirectivePaths, RefusedBeforeAnythingIsWritten) {
  struct Row {
    std::string program, cfg, socket;
    std::string err;
  };
  // The end shared by all the messages. Before it stands what the path is, then the path itself in
  // quotes.
  const std::string tail =
      " sadrži razmak, navodnik, obrnutu kosu crtu, ;, zarez, vitičastu zagradu, # ili kontrolni znak, pa ne može u "
      "konfiguraciju web servera";
  // The expected messages show the path escaped: a quote as \" and a line feed as \n, so even a
  // path with line breaks stays on one line of the message. The rows cover a blank, a quote, a
  // line feed, "#", a backslash, ";" and ",".
  const std::vector<Row> rows = {
      {"/opt/my kelbo", "", "", "putanja programa \"/opt/my kelbo\"" + tail},
      {"/opt/k\"\n  Include /tmp/x", "", "", "putanja programa \"/opt/k\\\"\\n  Include /tmp/x\"" + tail},
      {"/opt/k/kelbo", "/srv/k.conf\" kelbo\nGlobalLog \"|/bin/sh", "",
       "putanja konfiguracije \"/srv/k.conf\\\" kelbo\\nGlobalLog \\\"|/bin/sh\"" + tail},
      {"/opt/k/kelbo", "/srv/k#.conf", "", "putanja konfiguracije \"/srv/k#.conf\"" + tail},
      {"/opt/k\\kelbo", "", "", "putanja programa \"/opt/k\\\\kelbo\"" + tail},
      {"", "", "/run/kelbo/n.sock;\n  include /tmp/x", "nginx_socket \"/run/kelbo/n.sock;\\n  include /tmp/x\"" + tail},
      {"", "", "/run/kelbo/n.sock,tag=x", "nginx_socket \"/run/kelbo/n.sock,tag=x\"" + tail},
      {"", "", "/run/kelbo/n sock", "nginx_socket \"/run/kelbo/n sock\"" + tail},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err);
    FeedHost h;
    // Both directories exist, so without the check the files would really be written and the test
    // would notice.
    h.Dir("/etc/apache2/conf.d");
    h.Dir("/etc/nginx/conf.d");
    // A row with a socket goes to nginx, the others to Apache.
    const Connected c = r.socket.empty() ? h.sys().ConnectApache(r.program, r.cfg) : h.sys().ConnectNginx(r.socket);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->message(), r.err);
    EXPECT_FALSE(h.Present("/etc/apache2/conf.d/kelbo.conf"));
    EXPECT_FALSE(h.Present("/etc/nginx/conf.d/kelbo.conf"));
    // The refusal comes before the server's own test, so not even that command has run.
    EXPECT_TRUE(h.ran.empty());
  }
  // Dots, dashes, digits and underscores are ordinary in paths and must pass.
  for (const char* ok : {"/usr/local/kelbo/kelbo", "/opt/kelbo-2.1/bin/kelbo_x", "/etc/kelbo/kelbo.conf"}) {
    EXPECT_TRUE(CheckDirectivePath("putanja programa", ok).has_value()) << ok;
  }
}

TEST(RefreshApache, OnlyTheUntouchedEarlierFormOfThisProgram) {
  // Built for the same program and configuration that the refresh below is called with; the rows
  // that use other paths must not match it.
  const std::string kOld = OldApacheInclude("/opt/k/kelbo", "/srv/k.conf");
  struct Row {
    std::string what;
    std::string layout, path, link;
    std::string text;
    bool linked;
    bool refreshed;
  };
  // Just two rows are refreshed, both with exactly kOld. One added line, another program or
  // another configuration is enough to leave the file as it is.
  const std::vector<Row> rows = {
      {"the earlier form", "/etc/apache2/conf.d", "/etc/apache2/conf.d/kelbo.conf", "", kOld, false, true},
      {"the current form", "/etc/apache2/conf.d", "/etc/apache2/conf.d/kelbo.conf", "",
       ApacheInclude("/opt/k/kelbo", "/srv/k.conf"), false, false},
      {"edited by hand", "/etc/httpd/conf.d", "/etc/httpd/conf.d/kelbo.conf", "", kOld + "# moje\n", false, false},
      {"another program", "/etc/httpd/conf.d", "/etc/httpd/conf.d/kelbo.conf", "",
       OldApacheInclude("/usr/local/kelbo/kelbo", "/srv/k.conf"), false, false},
      {"another configuration", "/etc/httpd/conf.d", "/etc/httpd/conf.d/kelbo.conf", "",
       OldApacheInclude("/opt/k/kelbo", ""), false, false},
      {"Debian, enabled", "/etc/apache2/conf-available", "/etc/apache2/conf-available/kelbo.conf",
       "/etc/apache2/conf-enabled/kelbo.conf", kOld, true, true},
      {"Debian, disabled by hand", "/etc/apache2/conf-available", "/etc/apache2/conf-available/kelbo.conf",
       "/etc/apache2/conf-enabled/kelbo.conf", kOld, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FeedHost h;
    h.Dir(r.layout);
    h.Put(r.path, r.text);
    // In the row disabled by hand the link is missing while the file has the earlier text;
    // refreshing it would switch the include on again.
    if (r.linked) {
      h.Dir("/etc/apache2/conf-enabled");
      ASSERT_EQ(::symlink("../conf-available/kelbo.conf", h.Full(r.link).c_str()), 0);
    }
    const Connected c = h.sys().RefreshApache("/opt/k/kelbo", "/srv/k.conf");
    // Leaving a file alone is a normal outcome, not an error.
    ASSERT_FALSE(c.error) << c.error->message();
    if (r.refreshed) {
      EXPECT_EQ(c.paths, std::vector<std::string>{r.path});
      EXPECT_EQ(h.Read(r.path), ApacheInclude("/opt/k/kelbo", "/srv/k.conf"));
      EXPECT_EQ(h.ran, (std::vector<std::string>{"apachectl -t", "apachectl graceful"}));
    } else {
      EXPECT_TRUE(c.paths.empty());
      EXPECT_EQ(h.Read(r.path), r.text);
      EXPECT_TRUE(h.ran.empty());
      if (!r.link.empty()) {
        // A refresh that does nothing must not create the link either.
        EXPECT_EQ(h.Present(r.link), r.linked);
      }
    }
  }
  // Unlike ConnectApache, a refresh on a host without Apache's directories is silent: no error and
  // no path.
  FeedHost none;
  const Connected c = none.sys().RefreshApache("/opt/k/kelbo", "");
  EXPECT_FALSE(c.error);
  EXPECT_TRUE(c.paths.empty());
}

TEST(DisconnectApache, LinkBeforeFileAndUndo) {
  {
    FeedHost h;
    h.Dir("/etc/apache2/conf.d");
    // The directory is there but has no include in it.
    const Removed r = h.sys().DisconnectApache();
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.paths.empty());
    EXPECT_TRUE(h.ran.empty()) << "nothing removed: no test, no reload";
  }
  // The same Debian tree twice, once with the test accepting the removal and once refusing it.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    FeedHost h;
    const std::string text = ApacheInclude("/opt/k/kelbo", "");
    h.Put("/etc/apache2/conf-available/kelbo.conf", text);
    h.Dir("/etc/apache2/conf-enabled");
    ASSERT_EQ(::symlink("../conf-available/kelbo.conf", h.Full("/etc/apache2/conf-enabled/kelbo.conf").c_str()), 0);
    if (refused) h.failing["apachectl -t"] = kFails;
    const Removed r = h.sys().DisconnectApache();
    if (!refused) {
      ASSERT_FALSE(r.error) << r.error->message();
      // The link is reported before its file, in the order of removal; the other way round would
      // leave a dangling link for a moment.
      EXPECT_EQ(r.paths, (std::vector<std::string>{"/etc/apache2/conf-enabled/kelbo.conf",
                                                   "/etc/apache2/conf-available/kelbo.conf"}));
      EXPECT_FALSE(h.Present("/etc/apache2/conf-enabled/kelbo.conf"));
      EXPECT_FALSE(h.Present("/etc/apache2/conf-available/kelbo.conf"));
      EXPECT_EQ(h.ran, (std::vector<std::string>{"apachectl -t", "apachectl graceful"}));
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(),
                "apachectl -t ne prihvata konfiguraciju: b | c | Syntax error on line 12; include je vraćen");
      // The undo has to make the link again with its relative target, not put a copy of the file
      // in its place.
      EXPECT_EQ(h.LinkOf("/etc/apache2/conf-enabled/kelbo.conf"), "../conf-available/kelbo.conf");
      EXPECT_EQ(h.Read("/etc/apache2/conf-available/kelbo.conf"), text);
      EXPECT_EQ(h.ran, std::vector<std::string>{"apachectl -t"});
    }
  }
}

TEST(NginxIncludes, TextsWithTheSocket) {
  // Both texts must end in this same line, so a request is sent in the same form from either
  // place.
  const std::string line = "access_log syslog:server=unix:/run/x/n.sock,tag=kelbo,nohostname kelbo;";
  const std::vector<std::string> http = SplitLines(NginxHTTPInclude("/run/x/n.sock"));
  // The log_format is put together from several literals in the source but is one line of the
  // file, at index 6.
  ASSERT_EQ(http.size(), 12u);
  EXPECT_EQ(http[0], "# kelbo: format zapisa koji nginx šalje kelbo-u (http kontekst).");
  EXPECT_EQ(http[6],
            R"(log_format kelbo escape=default '$msec\t$realip_remote_addr\t$remote_addr\t$server_name\t$request_method\t$request_uri\t$status\t$http_user_agent';)");
  EXPECT_EQ(http[11], line);
  const std::vector<std::string> server = SplitLines(NginxServerInclude("/run/x/n.sock"));
  ASSERT_EQ(server.size(), 9u);
  EXPECT_EQ(server[2], "# Drugi nginx: include /etc/nginx/kelbo-server.conf; u svaki server blok.");
  EXPECT_EQ(server[8], line);
  EXPECT_EQ(NginxServerInclude("/run/kelbo/nginx.sock").find("/run/x"), std::string::npos);
  // Bytes, not characters: the line has 72 characters with its line feed, and each of the two "č"
  // takes two bytes in UTF-8.
  EXPECT_EQ(kNginxMarker.size(), 74u);
}

// The detected commands: a host with the servers' unit files that systemd
// does not run (a container, another init) reloads through the server's
// own tool; systemctl only where systemd runs. A reload that fails keeps
// the written files and says how to load them.
TEST(ConnectFeeds, DetectedReloadWithAndWithoutSystemd) {
  // systemd tells whether the host runs it; the unit files are there in all four rows, so they
  // alone must not lead to systemctl.
  const struct {
    std::string what;
    bool systemd;
    bool nginx;
    std::string test, reload;
  } rows[] = {
      {"nginx, no systemd", false, true, "/usr/sbin/nginx -t", "/usr/sbin/nginx -s reload"},
      {"nginx under systemd", true, true, "/usr/sbin/nginx -t", "systemctl reload nginx"},
      {"Apache, no systemd", false, false, "/usr/sbin/apachectl -t", "/usr/sbin/apachectl graceful"},
      {"Apache under systemd", true, false, "/usr/sbin/apachectl -t", "systemctl reload apache2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Builds the same tree on whichever host it is given, so the failing run differs from the good
    // one only in its reload.
    const auto connect = [&](FeedHost& h) {
      // The files are empty, as only their presence counts. Both servers are installed in each
      // row, and the call decides which one is used.
      for (const char* f : {"/usr/sbin/nginx", "/usr/sbin/apachectl", "/lib/systemd/system/nginx.service",
                            "/lib/systemd/system/apache2.service"}) {
        h.Put(f, "");
      }
      h.Dir("/etc/nginx/conf.d");
      h.Dir("/etc/apache2/conf.d");
      // This directory exists only where systemd is the running init, and it is the usual sign to
      // check for that.
      if (r.systemd) h.Dir("/run/systemd/system");
      System sys = h.sys();
      // Without configured commands the System has to find the test and the reload in the tree.
      sys.commands.clear();  // what detection finds
      return r.nginx ? sys.ConnectNginx("/run/x/n.sock") : sys.ConnectApache("/opt/k/kelbo", "");
    };
    FeedHost h;
    const Connected c = connect(h);
    ASSERT_FALSE(c.error) << c.error->message();
    ASSERT_FALSE(h.ran.empty());
    // Only the first and the last command are compared, because connecting nginx also runs nginx
    // -T between them.
    EXPECT_EQ(h.ran.front(), r.test);
    EXPECT_EQ(h.ran.back(), r.reload);

    // The reload fails: the files stay, and the answer says so and how
    // to load them.
    FeedHost f;
    // The failure is keyed by the expected reload command, so a different one would succeed and
    // the assertion on the error would fail.
    f.failing[r.reload] = kFails;
    const Connected kept = connect(f);
    ASSERT_TRUE(kept.error);
    // The same paths as in the good run: the failed reload has taken nothing back.
    EXPECT_EQ(kept.paths, c.paths);
    for (const std::string& p : kept.paths) EXPECT_TRUE(f.Present(p)) << p;
    EXPECT_EQ(kept.error->message(), r.reload +
                                         ": b | c | Syntax error on line 12; izmena je upisana i ostaje, ali je "
                                         "server još nije učitao: učitaće je komandom " +
                                         r.reload);
  }
}

TEST(ConnectNginx, PlaceUserAndUndo) {
  struct Row {
    std::string what;
    bool ea;
    std::string dump;
    bool dump_fails;
    std::string user;
  };
  // The first dump has a commented user line, which is skipped, then an indented one that wins
  // over the later "user nginx;". In the second, "username" only begins like the directive. In the
  // third, the text would name www-data, but the output of a failed command is not used.
  const std::vector<Row> rows = {
      {"ea-nginx, user after blanks", true, "# user x;\nevents {}\n   user   www-data  adm;\nuser nginx;\n", false,
       "www-data"},
      {"manual, no user line", false, "worker_processes 1;\nusername x;\n", false, "nobody"},
      {"manual, nginx -T fails", false, "user www-data;\n", true, "nobody"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FeedHost h;
    h.Dir("/etc/nginx/conf.d");
    if (r.ea) h.Dir("/etc/nginx/conf.d/server-includes");
    h.dump = r.dump;
    if (r.dump_fails) h.failing["/usr/sbin/nginx -T"] = kFails;
    // With the server-includes directory the server part goes there, otherwise into the file that
    // is included by hand.
    const std::string place = r.ea ? "/etc/nginx/conf.d/server-includes/kelbo.conf" : "/etc/nginx/kelbo-server.conf";
    const Connected c = h.sys().ConnectNginx("/run/x/n.sock");
    ASSERT_FALSE(c.error) << c.error->message();
    EXPECT_EQ(c.manual, !r.ea);
    EXPECT_EQ(c.user, r.user);
    EXPECT_EQ(c.paths, (std::vector<std::string>{"/etc/nginx/conf.d/kelbo.conf", place}));
    EXPECT_EQ(h.Read("/etc/nginx/conf.d/kelbo.conf"), NginxHTTPInclude("/run/x/n.sock"));
    EXPECT_EQ(h.Read(place), NginxServerInclude("/run/x/n.sock"));
    // The dump comes after the test and before the reload, and its failure does not stop the
    // reload. It is asked at nginx's full path, not through the configured command.
    EXPECT_EQ(h.ran, (std::vector<std::string>{"nginx -t", "/usr/sbin/nginx -T", "nginx -s reload"}));
  }
  // A refused test puts both places back as they were.
  FeedHost h;
  h.Dir("/etc/nginx/conf.d");
  // What an earlier disconnect leaves behind; the refused connection must bring back this line,
  // not delete the file.
  h.Put("/etc/nginx/kelbo-server.conf", std::string(kNginxMarker));
  h.failing["nginx -t"] = kFails;
  const Connected c = h.sys().ConnectNginx("/run/x/n.sock");
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message(), "nginx -t ne prihvata konfiguraciju: b | c | Syntax error on line 12");
  // manual is set on the failure as well, since the layout is known before anything is written.
  EXPECT_TRUE(c.manual);
  // Empty and not "nobody": the user is looked up only after the test has passed.
  EXPECT_EQ(c.user, "");
  EXPECT_TRUE(c.paths.empty());
  EXPECT_FALSE(h.Present("/etc/nginx/conf.d/kelbo.conf"));
  EXPECT_EQ(h.Read("/etc/nginx/kelbo-server.conf"), kNginxMarker);
  EXPECT_EQ(h.ran, std::vector<std::string>{"nginx -t"});
}

TEST(DisconnectNginx, EmptiesTheHandIncludedFileAndUndoes) {
  // A server part that still logs, so it differs from the marker and has to be emptied.
  const std::string text = NginxServerInclude("/run/kelbo/nginx.sock");
  struct Row {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    bool refused;
    std::vector<std::string> reported;
    std::vector<std::string> ran;
  };
  // The "h" and "s" stand for any text: those two files are removed whatever they hold. Only the
  // hand-included file is compared, with the marker. The manual rows expect its path last, with a
  // note that it was emptied.
  const std::vector<Row> rows = {
      {"ea-nginx: both removed, server part first",
       {{"/etc/nginx/conf.d/kelbo.conf", "h"}, {"/etc/nginx/conf.d/server-includes/kelbo.conf", "s"}},
       false,
       {"/etc/nginx/conf.d/server-includes/kelbo.conf", "/etc/nginx/conf.d/kelbo.conf"},
       {"nginx -t", "nginx -s reload"}},
      {"manual: emptied, not removed",
       {{"/etc/nginx/conf.d/kelbo.conf", "h"}, {"/etc/nginx/kelbo-server.conf", text}},
       false,
       {"/etc/nginx/conf.d/kelbo.conf", "/etc/nginx/kelbo-server.conf (ispražnjen)"},
       {"nginx -t", "nginx -s reload"}},
      {"manual, refused: everything back",
       {{"/etc/nginx/conf.d/kelbo.conf", "h"}, {"/etc/nginx/kelbo-server.conf", text}},
       true,
       {},
       {"nginx -t"}},
      {"already disconnected: nothing done", {{"/etc/nginx/kelbo-server.conf", std::string(kNginxMarker)}}, false, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FeedHost h;
    for (const auto& [path, data] : r.files) h.Put(path, data);
    if (r.refused) h.failing["nginx -t"] = kFails;
    const Removed out = h.sys().DisconnectNginx();
    EXPECT_EQ(out.paths, r.reported);
    EXPECT_EQ(h.ran, r.ran);
    if (r.refused) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(),
                "nginx -t ne prihvata konfiguraciju: b | c | Syntax error on line 12; fajlovi su vraćeni");
      // Covers both ways back: the file that was removed and the one that was emptied in place.
      for (const auto& [path, data] : r.files) EXPECT_EQ(h.Read(path), data) << path;
      // The checks below describe a finished disconnect and do not hold after an undo.
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_FALSE(h.Present("/etc/nginx/conf.d/kelbo.conf"));
    EXPECT_FALSE(h.Present("/etc/nginx/conf.d/server-includes/kelbo.conf"));
    // True only in the manual rows; ea-nginx has no such file.
    if (h.Present("/etc/nginx/kelbo-server.conf")) {
      EXPECT_EQ(h.Read("/etc/nginx/kelbo-server.conf"), kNginxMarker);
      EXPECT_EQ(h.sys().ConnectedInputs(), std::vector<std::string>{}) << "an emptied file feeds nothing";
    }
  }
}

// A write that fails half-way (the file-size limit stands for a full disk)
// leaves the hand-included file with its old text, not cut to nothing.
TEST(DisconnectNginx, AFailedWriteKeepsTheHandIncludedFile) {
  const std::string text = NginxServerInclude("/run/kelbo/nginx.sock");
  FeedHost h;
  h.Put("/etc/nginx/kelbo-server.conf", text);
  // The limit on file size holds for a whole process, so it is set in a child and the other tests
  // keep theirs. Each early return has its own code, which tells the parent what check failed.
  const int code = testkit::InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Less than the marker line: the new text cannot be written whole.
    const rlimit lim{.rlim_cur = 8, .rlim_max = RLIM_INFINITY};
    // With a limit of 8 the first write stores 8 of the marker's 74 bytes and the next one fails;
    // SIGXFSZ is ignored so that the failure comes back as an error instead of ending the child.
    // The way back rewrites only those 8 bytes, which fits within the limit, and the file has kept
    // its length all along.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    const Removed out = h.sys().DisconnectNginx();
    if (!out.error) return 3;
    // The failure must be that of the writing, not of the opening, the reading or the shortening.
    if (out.error->message().find("write") == std::string::npos) return 4;
    // These words are in the message only when the old text could not be put back.
    if (out.error->message().find("nije vraćen") != std::string::npos) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Read by the parent, without the limit, from the same tree the child worked on.
  EXPECT_EQ(h.Read("/etc/nginx/kelbo-server.conf"), text);
}

}  // namespace
}  // namespace kelbo::integrate
