// The page's own script in a real browser: it solves the puzzle and posts
// the form as rendered, and its SHA-256 agrees with the server's count.
#include "testkit/browser.h"

#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "challenge/page.h"
#include "challenge/pow.h"

namespace kelbo::challenge {
namespace {

using namespace std::chrono_literals;

constexpr auto kBrowserTimeout = 60s;

// Fields of an URL-encoded form body.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == pair.npos ? "" : decode(pair.substr(eq + 1));
    body = amp == body.npos ? std::string_view() : body.substr(amp + 1);
  }
  return out;
}

TEST(BrowserTest, SolvesAndPostsTheForm) {
  if (!testkit::HaveChromium()) GTEST_SKIP() << testkit::kChromium << " nije instaliran (paket chromium)";
  PageData d;
  d.host = "primer.rs";
  d.ip = "127.0.0.1";
  // The shape of a real token: 27 + 1 + 24 characters, so token ":" n
  // spans the one- and two-block lengths of SHA-256.
  d.token = "AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123";
  d.ref = "Ab3dE6";
  d.nonce = "n0nceN0nce12";
  d.ret = "/nazad?x=1&y=2";
  d.difficulty = 10;
  d.attempt = 0;
  d.time = "15.12.2026 21:00:00";
  const std::string page = RenderPage(d);
  testkit::LoopbackHttpServer server([&](const testkit::HttpRequest& r) {
    if (r.method == "GET" && r.target == "/") return testkit::HttpReply{503, "text/html; charset=utf-8", page};
    if (r.method == "POST" && r.target == "/__kelbo/verify") return testkit::HttpReply{200, "text/html", "<p>primljeno</p>"};
    return testkit::HttpReply{404, "text/plain", "nema\n"};
  });
  testkit::BrowserRun run;
  std::thread browser([&] { run = testkit::RunChromium(server.Url("/"), kBrowserTimeout, {"--virtual-time-budget=30000"}); });
  const bool posted = server.WaitForRequest("POST", "/__kelbo/verify", kBrowserTimeout);
  browser.join();
  ASSERT_TRUE(posted) << "exit " << run.exit_code << " timed out " << run.timed_out << "\n" << run.log;
  std::map<std::string, std::string> form;
  for (const testkit::HttpRequest& r : server.Requests()) {
    if (r.method == "POST") form = ParseForm(r.body);
  }
  EXPECT_EQ(form["t"], d.token);
  EXPECT_EQ(form["r"], d.ret);
  EXPECT_EQ(form["a"], "0");
  ASSERT_FALSE(form["n"].empty());
  EXPECT_GE(LeadingZeroBits(form["t"], form["n"]), d.difficulty) << "n=" << form["n"];
  // The search goes up from 0: the first answer the server accepts is the
  // one the browser finds, so every smaller candidate counted alike too.
  int first = 0;
  while (LeadingZeroBits(d.token, std::to_string(first)) < d.difficulty) ++first;
  EXPECT_EQ(form["n"], std::to_string(first));
}

}  // namespace
}  // namespace kelbo::challenge
