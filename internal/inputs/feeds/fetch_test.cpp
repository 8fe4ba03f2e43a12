// Downloads against real servers: nginx over HTTPS for the conditional GET
// and the cache, and a server of the test's own for error codes, size
// limits, slow bodies, the headers sent and redirects.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "feeds/feeds.h"
#include "files/files.h"
#include "testkit/feedserver.h"
#include "testkit/testkit.h"

namespace kelbo::feeds {
namespace {

using testserver::Answer;
using testserver::Request;
using testserver::Writer;

class FetchTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running. The test CA becomes the client's
  // trust root, so certificate checks stay on against the local servers.
  void SetUp() override {
    certs_ = testserver::MakeCerts(dir_.path());
    if (certs_.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
    client_.ca_file = certs_.ca;
    client_.timeout = std::chrono::seconds(20);
  }

  // The empty Context has no stop source and no deadline, so client_.timeout alone bounds the
  // call.
  Result<Fetched> Get(const std::string& url, std::string_view type = "list", std::string_view key = "") {
    return Fetch(Context{}, client_, cache_, "kelbo/0.9.3", url, type, key);
  }

  testkit::TempDir dir_;
  testserver::Certs certs_;
  Client client_;
  // Uses dir_, so it must be declared after it: members are initialised in declaration order. The
  // state/feeds directories do not exist yet, which makes the commit create them.
  std::string cache_ = dir_.path() + "/state/feeds/list.txt";
};

// Permission bits alone, without the file type. The zeroed struct makes a missing file read as
// mode 0.
mode_t Mode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(FetchTest, NginxConditionalGetAndCache) {
  if (access(testserver::Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  if (!testserver::EnterPrivateNet()) GTEST_SKIP() << "needs root for a private network namespace";
  testserver::Nginx nginx(dir_.path() + "/nginx", certs_);
  const std::string body = "# fixture\n1.2.3.0/24\n5.6.7.8\n";
  // The temporary stream closes at the end of the statement, so the body is on disk before nginx
  // is asked for it.
  std::ofstream(nginx.www() + "/list.netset") << body;
  const std::string url = nginx.URL("list.netset");

  auto first = Get(url);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->data, body);
  EXPECT_FALSE(first->not_modified);
  EXPECT_FALSE(std::filesystem::exists(cache_)) << "nothing is stored before the commit";
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(*files::Read(cache_), body);
  EXPECT_EQ(Mode(cache_), 0600u);
  EXPECT_EQ(Mode(dir_.path() + "/state/feeds"), 0700u);
  EXPECT_EQ(Mode(cache_ + ".meta"), 0600u);
  Meta m = ReadMeta(cache_ + ".meta");
  EXPECT_FALSE(m.etag.empty());
  EXPECT_FALSE(m.last_modified.empty());
  EXPECT_EQ(m.url, url);
  EXPECT_EQ(CacheURL(cache_), url);

  // nginx itself answers 304 to the stored validators.
  auto again = Get(url);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->not_modified);
  EXPECT_EQ(again->data, body);

  // A cache of another URL is not used: a full download.
  ASSERT_TRUE(WriteMeta(cache_ + ".meta", {.etag = m.etag, .last_modified = m.last_modified, .url = url + "?x"}));
  auto other = Get(url);
  ASSERT_TRUE(other) << other.error().message();
  // The record now names url + "?x", so Fetch sends no validators and nginx has no reason to
  // answer 304, although the ETag is still right.
  EXPECT_FALSE(other->not_modified);
  EXPECT_EQ(other->data, body);
}

// Every row must fail with the status and the trimmed body. In the long one, 280 spaces and 100
// letters are cut at 300 bytes, which leaves 20 letters once the spaces are trimmed.
TEST_F(FetchTest, AnswersOtherThanOK) {
  struct Row {
    std::string name;
    std::string answer;
    bool with_cache;
    std::string want;
  } rows[] = {
      {"not found", Answer(404, "  nema\n"), false, "HTTP 404: nema"},
      {"long error body", Answer(500, std::string(280, ' ') + std::string(100, 'e')), false,
       "HTTP 500: " + std::string(20, 'e')},
      {"empty body", Answer(503, ""), false, "HTTP 503: "},
      {"304 without a cache", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", false, "HTTP 304: "},
      {"304 with the cache of another URL", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", true,
       "HTTP 304: "},
  };
  for (const Row& r : rows) {
    // A new server per row, so its first recorded request belongs to this row.
    testserver::Server srv(certs_, "127.0.0.1", [&](const Request&, const Writer& w) { w(r.answer); });
    // Clears the cache a previous row may have left, so rows without a cache really start without
    // one.
    std::filesystem::remove_all(dir_.path() + "/state");
    if (r.with_cache) {
      ASSERT_TRUE(files::EnsureDir(dir_.path() + "/state/feeds"));
      ASSERT_TRUE(WriteSynced(cache_, "1.1.1.1\n"));
      ASSERT_TRUE(WriteMeta(cache_ + ".meta", {.etag = "\"x\"", .url = "https://elsewhere/"}));
    }
    auto got = Get(srv.base() + "/l");
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.want) << r.name;
    if (r.with_cache) {
      // The 304 is unasked for: a cache of another address must add no condition to the request,
      // and its body must not be handed out as this list's.
      EXPECT_FALSE(srv.requests().at(0).Has("if-none-match")) << r.name;
    }
  }
}

TEST_F(FetchTest, BodyCapCountedAsItArrives) {
  struct Row {
    std::string name;
    size_t size;
    bool length_header;
    bool ok;
  } rows[] = {
      {"exactly 32 MiB", kMaxBody, true, true},
      {"one byte more", kMaxBody + 1, true, false},
      {"no length, far too long", kMaxBody + (size_t{4} << 20), false, false},
  };
  for (const Row& r : rows) {
    testserver::Server srv(certs_, "127.0.0.1", [&](const Request&, const Writer& w) {
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (r.length_header) head += "Content-Length: " + std::to_string(r.size) + "\r\n";
      // A failed write means the client has hung up, which is expected once the cap is passed; the
      // handler then just ends.
      if (!w(head + "\r\n")) return;
      const std::string chunk(1 << 20, '7');
      for (size_t sent = 0; sent < r.size;) {
        // The last piece is cut to fit: 32 MiB + 1 goes out as 32 full chunks and a single byte,
        // so the refusal hinges on that byte.
        size_t n = std::min(chunk.size(), r.size - sent);
        if (!w(std::string_view(chunk).substr(0, n))) return;
        sent += n;
      }
    });
    auto got = Get(srv.base() + "/big");
    if (r.ok) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message();
      EXPECT_EQ(got->data.size(), r.size) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message(), "lista je veća od 32 MB") << r.name;
    }
  }
}

TEST_F(FetchTest, SlowBodyEndsWithTheClientTimeout) {
  std::atomic<bool> done{false};
  testserver::Server srv(certs_, "127.0.0.1", [&](const Request&, const Writer& w) {
    // One byte of a long body, then nothing until the client is done.
    if (!w("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n1")) return;
    // Keeps the connection open. Closing it early would end the download with a short-body error
    // instead of the timeout under test.
    testkit::WaitFor([&] { return done.load(); });
  });
  client_.timeout = std::chrono::milliseconds(300);
  auto got = Get(srv.base() + "/slow");
  // Set before the assertions, because a failing ASSERT leaves the test at once while the handler
  // is still waiting for this flag.
  done = true;
  ASSERT_FALSE(got);
  // The missing first letter lets the check match both "Timed out" and "timed out" in libcurl's
  // text.
  EXPECT_NE(got.error().message().find("imed out"), std::string::npos) << got.error().message();
}

TEST_F(FetchTest, CancelledByTheStopToken) {
  std::atomic<bool> done{false};
  testserver::Server srv(certs_, "127.0.0.1", [&](const Request&, const Writer& w) {
    // One byte of a long body, then nothing until the client is done.
    if (!w("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n1")) return;
    testkit::WaitFor([&] { return done.load(); });
  });
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the server has seen the request, so the stop lands in the middle of a transfer
    // and not before it begins.
    testkit::WaitFor([&] { return !srv.requests().empty(); });
    stop.request_stop();
  });
  auto got = Fetch(Context{.stop = stop.get_token()}, client_, cache_, "kelbo/0.9.3", srv.base() + "/s", "list", "");
  done = true;
  ASSERT_FALSE(got);
  // This text belongs to the stop token; a passed deadline ends through the same callback but
  // gives another message.
  EXPECT_EQ(got.error().message(), "preuzimanje prekinuto");
}

TEST_F(FetchTest, HeadersByFeedType) {
  testserver::Server srv(certs_, "127.0.0.1", [](const Request&, const Writer& w) { w(Answer(200, "1.1.1.1\n")); });
  ASSERT_TRUE(Get(srv.base() + "/a", "abuseipdb", "tajni-kljuc"));
  // The key is passed here as well, to show that the feed type decides whether it is sent, not its
  // presence.
  ASSERT_TRUE(Get(srv.base() + "/b", "list", "tajni-kljuc"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Get("key"), "tajni-kljuc");
  EXPECT_EQ(reqs[0].Get("accept"), "text/plain");
  EXPECT_EQ(reqs[0].Get("user-agent"), "kelbo/0.9.3");
  EXPECT_FALSE(reqs[1].Has("key"));
  // A plain list sets no Accept header of its own, so libcurl's default goes out.
  EXPECT_NE(reqs[1].Get("accept"), "text/plain");
  EXPECT_EQ(reqs[1].Get("user-agent"), "kelbo/0.9.3");
}

// The key of an abuseipdb feed never leaves in the clear nor to another host.
TEST_F(FetchTest, KeyOnlyOverHTTPSAndToTheNamedHost) {
  // Declared before the redirecting server, whose handler reads other's address. The second
  // loopback address makes it a different host.
  testserver::Server other(certs_, "127.0.0.2", [](const Request&, const Writer& w) { w(Answer(200, "2.2.2.2\n")); });
  testserver::Server first(certs_, "127.0.0.1", [&](const Request&, const Writer& w) {
    w("HTTP/1.1 302 Found\r\nLocation: " + other.base() + "/list\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });

  // Takes the port after the last colon of the server's https address and asks for it over http.
  // The refusal comes before a connection is made, so the server records nothing.
  auto plain = Get("http://127.0.0.1:" + first.base().substr(first.base().rfind(':') + 1) + "/x", "abuseipdb", "k");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "abuseipdb lista mora imati https:// adresu (ključ se ne šalje nešifrovano)");
  EXPECT_TRUE(first.requests().empty());

  auto keyed = Get(first.base() + "/x", "abuseipdb", "k");
  ASSERT_FALSE(keyed);
  // With redirects off the 302 is itself the final answer, and its empty body leaves nothing after
  // the colon.
  EXPECT_EQ(keyed.error().message(), "HTTP 302: ");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty()) << "the key followed the redirect";

  // A plain list follows it.
  auto list = Get(first.base() + "/x");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->data, "2.2.2.2\n");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].Has("key"));
}

TEST_F(FetchTest, LocalFile) {
  const std::string path = dir_.path() + "/local.txt";
  std::ofstream(path) << "9.9.9.9\n";
  auto got = Get("file://" + path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "9.9.9.9\n");
  EXPECT_FALSE(got->not_modified);
  // Succeeds without storing anything, so a caller can commit without asking where the data came
  // from.
  ASSERT_TRUE(got->commit());
  EXPECT_FALSE(std::filesystem::exists(cache_)) << "a local source has no cache";
  auto missing = Get("file://" + dir_.path() + "/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("none.txt"), std::string::npos);
}

TEST_F(FetchTest, FailedCommitReportsAndKeepsTheOldCache) {
  testserver::Server srv(certs_, "127.0.0.1",
                         [](const Request&, const Writer& w) { w(Answer(200, "3.3.3.3\n", "ETag: \"new\"\r\n")); });
  // The cache path's directory is a file: no directory can be made.
  ASSERT_TRUE(files::EnsureDir(dir_.path() + "/state"));
  std::ofstream(dir_.path() + "/state/feeds") << "x";
  auto got = Get(srv.base() + "/l");
  ASSERT_TRUE(got) << got.error().message();
  // The download itself succeeds, and the failure appears only in the commit, where the directory
  // is made.
  EXPECT_FALSE(got->commit());

  // The rename fails (the cache path is a directory): the meta record stays.
  std::filesystem::remove(dir_.path() + "/state/feeds");
  // Makes the cache path itself a non-empty directory, which a file cannot be renamed over. It
  // cannot be read as a cache either, so the next request is unconditional.
  ASSERT_TRUE(files::EnsureDir(cache_ + "/busy"));
  ASSERT_TRUE(WriteMeta(cache_ + ".meta", {.etag = "\"old\""}));
  got = Get(srv.base() + "/l");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->commit());
  // Still the old ETag although the answer carried "new": the commit stops at the failed rename
  // and does not reach the meta record.
  EXPECT_EQ(ReadMeta(cache_ + ".meta").etag, "\"old\"");
  EXPECT_FALSE(std::filesystem::exists(cache_ + ".tmp"));
}

}  // namespace
}  // namespace kelbo::feeds
