// The release directory: "version.txt" and its parsing, version order,
// addresses, and reading files over file:// and over https from the real
// nginx and from a server of the test's own (the headers sent, statuses).
#include "update/source.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "jsonw/encode.h"
#include "testkit/feedserver.h"
#include "testkit/testkit.h"

namespace kelbo::update {
namespace {

TEST(VersionFileTest, Parse) {
  struct Case {
    std::string name, data, version, notes, error;
  };
  const std::vector<Case> cases = {
      {"plain", "1.2.3\n", "1.2.3", "", ""},
      {"lower v", "v1.2.3", "1.2.3", "", ""},
      {"upper V", "V1.2.3", "1.2.3", "", ""},
      {"lower then upper", "vV1.2.3", "1.2.3", "", ""},
      {"blank lines and a byte-order mark first", "\n  \n\xEF\xBB\xBF 0.9.4 \nfix", "0.9.4", "fix", ""},
      {"notes trimmed, inner blank line kept", "1.0.0\n\nfirst\n\nsecond\n", "1.0.0", "first\n\nsecond", ""},
      {"CR LF", "1.0.0\r\n\r\na\r\nb\r\n", "1.0.0", "a\nb", ""},
      {"two numbers", "1.2", "", "", "version.txt: prvi red mora biti verzija (npr. 0.8.1), a ne \"1.2\""},
      {"pre-release", "1.2.3-rc1", "", "", "version.txt: prvi red mora biti verzija (npr. 0.8.1), a ne \"1.2.3-rc1\""},
      {"four numbers", "1.2.3.4", "", "", "version.txt: prvi red mora biti verzija (npr. 0.8.1), a ne \"1.2.3.4\""},
      {"a word first", "kelbo 1.2.3", "", "", "version.txt: prvi red mora biti verzija (npr. 0.8.1), a ne \"kelbo 1.2.3\""},
      {"upper then lower", "Vv1.2.3", "", "", "version.txt: prvi red mora biti verzija (npr. 0.8.1), a ne \"Vv1.2.3\""},
      {"blank only", "\n \r\n\t\n", "", "", "version.txt je prazan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseVersionFile(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->notes, c.notes);
    EXPECT_TRUE(r->date.IsZero());
  }
}

TEST(VersionFileTest, JSONLeavesOutEmptyNotesButWritesZeroDate) {
  EXPECT_EQ(jsonw::Encode(Release{.version = "1.2.3"}), R"({"version":"1.2.3","date":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(jsonw::Encode(Release{.version = "1.2.3", .notes = "x", .date = timex::Time::FromUnix(0)}),
            R"({"version":"1.2.3","notes":"x","date":"1970-01-01T00:00:00Z"})");
}

TEST(VersionOrderTest, Newer) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false}, {"1.2.3", "1.2.3", false},
      {"1.2.3-beta", "1.2.3", false}, {"1.2", "1.2.0", false}, {"v2.0.0", "1.9.9", true},
      {"1.x.5", "1.0.4", true},  {"1.2.3.4", "1.2.3", false}, {"0.9.4", "0.9.3", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " over " << c.b;
  EXPECT_EQ(Parts("1.2.3.4"), (std::array<int64_t, 3>{1, 2, 0}));
  EXPECT_EQ(Parts("3-rc1.+4"), (std::array<int64_t, 3>{3, 4, 0}));
}

TEST(ResolveTest, Addresses) {
  struct Case {
    std::string base, want, error;
  };
  const std::vector<Case> cases = {
      {"https://h.example/rel/", "https://h.example/rel/version.txt", ""},
      {"https://h.example/rel", "https://h.example/rel/version.txt", ""},
      {"https://h.example", "https://h.example/version.txt", ""},
      {"file:///srv/rel", "file:///srv/rel/version.txt", ""},
      {"http://h.example/rel/", "", "adresa \"http://h.example/rel/version.txt\" nije https:// ni file://"},
      {"ftp://u:secret@h.example/", "", "adresa \"ftp://u:xxxxx@h.example/version.txt\" nije https:// ni file://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = Source(c.base).Resolve("version.txt");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(Source("::not a url").Resolve("version.txt"));
}

TEST(FileSource, LatestReadsVersionAndModificationTime) {
  testkit::TempDir dir;
  std::ofstream(dir.path() + "/version.txt") << "0.9.4\nnovo\n";
  timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((dir.path() + "/version.txt").c_str(), tv), 0);
  auto r = Source("file://" + dir.path()).Latest({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "0.9.4");
  EXPECT_EQ(r->notes, "novo");
  EXPECT_EQ(r->date, timex::Time::FromUnix(1700000000));
}

TEST(FileSource, Refusals) {
  struct Case {
    std::string name;
    std::string data;  // none written when empty
    std::string error;
    bool not_found = false;
  };
  const std::string big(kMaxVersionFile - 6, 'x');
  const std::vector<Case> cases = {
      {"missing", "", "version.txt: nema fajla", true},
      {"HTML", "<html>0.9.4</html>", "version.txt: server je vratio HTML stranicu umesto verzije"},
      {"HTML even after nothing else", "<", "version.txt: server je vratio HTML stranicu umesto verzije"},
      {"one byte over the cap", "1.0.0\n" + big + "x", "version.txt je veći od 65536 bajtova"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    if (!c.data.empty()) std::ofstream(dir.path() + "/version.txt") << c.data;
    auto r = Source("file://" + dir.path()).Latest({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    EXPECT_EQ(r.error().Is(kNotFound), c.not_found);
  }
  testkit::TempDir dir;
  std::ofstream(dir.path() + "/version.txt") << "1.0.0\n" + big;
  auto r = Source("file://" + dir.path()).Latest({});
  ASSERT_TRUE(r) << "exactly 64 KiB is accepted: " << r.error().message();
  EXPECT_EQ(r->notes, big);
}

using feeds::testserver::Answer;
using feeds::testserver::Request;
using feeds::testserver::Writer;

class HTTPSSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = feeds::testserver::MakeCerts(dir_.path());
    if (certs_.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
    client_.ca_file = certs_.ca;
    client_.timeout = std::chrono::seconds(20);
  }
  testkit::TempDir dir_;
  feeds::testserver::Certs certs_;
  Client client_;
};

TEST_F(HTTPSSourceTest, ExactlyTheThreeHeadersAndStatuses) {
  feeds::testserver::Server srv(certs_, "127.0.0.1", [](const Request& r, const Writer& w) {
    if (r.target == "/ok/version.txt") {
      w(Answer(200, "0.9.4\n", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    } else if (r.target == "/nodate/version.txt") {
      w(Answer(200, "0.9.4\n"));
    } else if (r.target == "/fail/version.txt") {
      w(Answer(500, "down"));
    } else if (r.target == "/noloc/version.txt") {
      w(Answer(302, ""));
    } else {
      w(Answer(404, "<html>not here</html>"));
    }
  });
  auto ok = Source(srv.base() + "/ok", client_).Latest({});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->version, "0.9.4");
  EXPECT_EQ(ok->date, timex::Time::FromUnix(784111777));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::map<std::string, std::string> want = {{"host", "127.0.0.1:" + srv.base().substr(srv.base().rfind(':') + 1)},
                                             {"user-agent", "kelbo-update"},
                                             {"cache-control", "no-cache"},
                                             {"accept-encoding", "identity"}};
  EXPECT_EQ(reqs[0].headers, want);

  auto nodate = Source(srv.base() + "/nodate/", client_).Latest({});
  ASSERT_TRUE(nodate) << nodate.error().message();
  EXPECT_TRUE(nodate->date.IsZero());

  auto missing = Source(srv.base() + "/missing/", client_).Latest({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), srv.base() + "/missing/version.txt: HTTP 404: nema fajla");
  EXPECT_TRUE(missing.error().Is(kNotFound));

  for (const char* path : {"/fail/", "/noloc/"}) {
    auto r = Source(srv.base() + path, client_).Latest({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              srv.base() + path + "version.txt: HTTP " + (std::string(path) == "/fail/" ? "500" : "302"));
    EXPECT_FALSE(r.error().Is(kNotFound));
  }
}

TEST_F(HTTPSSourceTest, UntrustedCertificateRefused) {
  feeds::testserver::Server srv(certs_, "127.0.0.1", [](const Request&, const Writer& w) { w(Answer(200, "1.0.0")); });
  auto r = Source(srv.base(), Client{.timeout = std::chrono::seconds(20)}).Latest({});
  ASSERT_FALSE(r);
}

// The real nginx: redirects of its own, a missing file, an HTML answer.
TEST_F(HTTPSSourceTest, NginxRedirectsMissingAndHTML) {
  if (access(feeds::testserver::Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  if (!feeds::testserver::EnterPrivateNet()) GTEST_SKIP() << "needs root for a private network namespace";
  const std::string h = "https://127.0.0.1:8443";
  std::string extra;
  auto hop = [&](const std::string& from, const std::string& to) {
    extra += "    location = " + from + "version.txt { return 302 " + to + "version.txt; }\n";
  };
  hop("/five/", h + "/four/");
  hop("/four/", h + "/three/");
  hop("/three/", h + "/two/");
  hop("/two/", h + "/one/");
  hop("/one/", h + "/rel/");
  hop("/plain/", "http://127.0.0.1:8080/rel/");
  extra += "    location = /html/version.txt { default_type text/html; return 200 '<html>nema</html>'; }\n";
  feeds::testserver::Nginx nginx(dir_.path() + "/nginx", certs_, extra);
  std::filesystem::create_directories(nginx.www() + "/rel");
  std::ofstream(nginx.www() + "/rel/version.txt") << "0.9.5\nizmene\n";

  auto direct = Source(h + "/rel", client_).Latest({});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->version, "0.9.5");
  EXPECT_FALSE(direct->date.IsZero()) << "nginx sends Last-Modified";

  auto four = Source(h + "/four/", client_).Latest({});
  ASSERT_TRUE(four) << "four redirects are followed: " << four.error().message();
  EXPECT_EQ(four->version, "0.9.5");

  struct Case {
    std::string base, error;
    bool not_found = false;
  };
  const std::vector<Case> cases = {
      {h + "/five/", "Get \"" + h + "/rel/version.txt\": previše preusmerenja"},
      {h + "/plain/", "Get \"http://127.0.0.1:8080/rel/version.txt\": preusmerenje na "
                      "\"http://127.0.0.1:8080/rel/version.txt\" nije https://, odbijeno"},
      {h + "/nothing/", h + "/nothing/version.txt: HTTP 404: nema fajla", true},
      {h + "/html/", "version.txt: server je vratio HTML stranicu umesto verzije"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = Source(c.base, client_).Latest({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().Is(kNotFound), c.not_found);
  }
}

}  // namespace
}  // namespace kelbo::update
