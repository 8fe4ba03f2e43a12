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

// Real-time limit given to each Chromium run and, in the first test, to the wait for the POST as
// well. The --virtual-time-budget flags are separate: they count milliseconds of the page's own
// clock.
constexpr auto kBrowserTimeout = 60s;

// Fields of an URL-encoded form body.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  // Undoes form encoding: "%2Fnazad%3Fx%3D1" gives "/nazad?x=1". A '%' with fewer than two
  // characters after it is kept as it stands; two that do not start with a hex digit make
  // std::stoi throw.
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
    // Splitting comes before decoding, so an encoded '&' or '=' stays inside its value. A repeated
    // name keeps its last value, and a pair without '=' gets an empty one.
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == pair.npos ? "" : decode(pair.substr(eq + 1));
    // The npos test ends the loop: npos + 1 wraps to 0, so substr would return the same last pair
    // again and again.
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
  // Holds '?', '=' and '&', so it comes back equal only if both the HTML attribute and the form
  // encoding preserve them.
  d.ret = "/nazad?x=1&y=2";
  // Ten zero bits take about 1024 tries on average, little work for the browser and for the
  // recount below.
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
  // Chromium runs on its own thread so that this one can wait for the POST meanwhile. The thread
  // writes run, which must not be read before the join.
  std::thread browser([&] { run = testkit::RunChromium(server.Url("/"), kBrowserTimeout, {"--virtual-time-budget=30000"}); });
  const bool posted = server.WaitForRequest("POST", "/__kelbo/verify", kBrowserTimeout);
  // Must precede the ASSERT: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  browser.join();
  ASSERT_TRUE(posted) << "exit " << run.exit_code << " timed out " << run.timed_out << "\n" << run.log;
  std::map<std::string, std::string> form;
  for (const testkit::HttpRequest& r : server.Requests()) {
    if (r.method == "POST") form = ParseForm(r.body);
  }
  // A field missing from the form reads as an empty string here, so it shows up as a mismatch.
  EXPECT_EQ(form["t"], d.token);
  EXPECT_EQ(form["r"], d.ret);
  EXPECT_EQ(form["a"], "0");
  ASSERT_FALSE(form["n"].empty());
  EXPECT_GE(LeadingZeroBits(form["t"], form["n"]), d.difficulty) << "n=" << form["n"];
  // The search goes up from 0: the first answer the server accepts is the
  // one the browser finds, so every smaller candidate counted alike too.
  int first = 0;
  while (LeadingZeroBits(d.token, std::to_string(first)) < d.difficulty) ++first;
  // Compared as text, so the page must also write the number in plain decimal, without leading
  // zeros.
  EXPECT_EQ(form["n"], std::to_string(first));
}

// With three failed attempts behind it the page waits for the visitor:
// it says so, shows the button and posts nothing by itself.
TEST(BrowserTest, ThirdAttemptWaitsForTheButton) {
  if (!testkit::HaveChromium()) GTEST_SKIP() << testkit::kChromium << " nije instaliran (paket chromium)";
  PageData d;
  d.host = "primer.rs";
  d.token = "AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123";
  d.nonce = "n0nceN0nce12";
  d.ret = "/";
  // Cheap on purpose, about 256 tries on average: a page that did solve and post by itself would
  // have a good chance to do so within the run.
  d.difficulty = 8;
  d.attempt = 3;
  const std::string page = RenderPage(d);
  testkit::LoopbackHttpServer server([&](const testkit::HttpRequest&) {
    return testkit::HttpReply{503, "text/html; charset=utf-8", page};
  });
  const testkit::BrowserRun run = testkit::RunChromium(server.Url("/"), kBrowserTimeout, {"--virtual-time-budget=3000"});
  ASSERT_EQ(run.exit_code, 0) << run.log;
  EXPECT_NE(run.dom.find("Provera nije uspela više puta. / The check failed several times."), std::string::npos)
      << run.dom;
  // Matches the exact attribute order of the rendered tag; the button counts as shown when
  // "hidden" does not directly follow its id.
  EXPECT_EQ(run.dom.find("id=\"retry\" hidden"), std::string::npos) << run.dom;
  for (const testkit::HttpRequest& r : server.Requests()) EXPECT_NE(r.method, "POST");
}

// Two lower-case digits a byte, so 0x0a 0xff gives "0aff"; buf has room for both and the closing
// NUL.
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}

// The page's SHA-256 against OpenSSL's, over the lengths where padding
// changes (55, 56, 63, 64 bytes and their neighbours), and its zero count
// against LeadingZeroBits on answers with many leading zero bits.
TEST(BrowserTest, HashAgreesWithServer) {
  if (!testkit::HaveChromium()) GTEST_SKIP() << testkit::kChromium << " nije instaliran (paket chromium)";
  struct Input {
    std::string token, answer;
  };
  std::vector<Input> inputs;
  for (size_t len : {0, 1, 2, 3, 54, 55, 56, 57, 63, 64, 65, 100, 118, 119, 120, 128, 200}) {
    std::string token;
    // Steps through the 94 printable ASCII characters from '!' to '~', for example '(' at i = 1
    // and '%' at i = 14. Quotes and backslashes turn up in the longer tokens, so JsString has to
    // escape them correctly, and each character is one byte on both sides.
    for (size_t i = 0; i < len; ++i) token += static_cast<char>('!' + (i * 7) % 94);
    inputs.push_back({token, std::to_string(len * 31)});
  }
  const std::string token = "AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123";
  int found = 0;
  // About one answer in 16384 has 14 leading zero bits, so four are expected within some 65000
  // tries. The upper bound only keeps the loop finite.
  for (int n = 0; found < 4 && n < 2000000; ++n) {
    if (LeadingZeroBits(token, std::to_string(n)) >= 14) {
      inputs.push_back({token, std::to_string(n)});
      ++found;
    }
  }
  std::string list;
  // The comma after the last element adds no entry to a JavaScript array, so the page sees as many
  // inputs as the vector holds.
  for (const Input& in : inputs) list += JsString(in.token + ":" + in.answer) + ",";
  // The script writes one record per input, in order: the first two hash words as 16 hex digits, a
  // space and the zero count, with '|' between records. Each word is padded to eight digits, so
  // 0x1f becomes "0000001f"; without that the text could not match Hex.
  const std::string page = "<!doctype html><html><body><pre id=\"out\"></pre><script>(function(){\"use strict\";\n" +
                           std::string(HashScriptForTest()) + "var inputs=[" + list +
                           "];var out=[];for(var i=0;i<inputs.length;i++){var h=sha256Head(inputs[i]);"
                           "out.push((\"0000000\"+h[0].toString(16)).slice(-8)+(\"0000000\"+h[1].toString(16)).slice(-8)"
                           "+\" \"+zeroBits(h));}document.getElementById(\"out\").textContent=out.join(\"|\");})();"
                           "</script></body></html>";
  testkit::LoopbackHttpServer server([&](const testkit::HttpRequest&) {
    return testkit::HttpReply{200, "text/html; charset=utf-8", page};
  });
  const testkit::BrowserRun run = testkit::RunChromium(server.Url("/"), kBrowserTimeout, {"--virtual-time-budget=2000"});
  ASSERT_EQ(run.exit_code, 0) << run.log;
  const size_t start = run.dom.find("<pre id=\"out\">");
  const size_t end = run.dom.find("</pre>");
  ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << run.dom;
  // 14 is the length of the opening tag searched for above. The view points into run.dom, which
  // must outlive it.
  std::string_view results(run.dom.data() + start + 14, end - start - 14);
  for (const Input& in : inputs) {
    const size_t bar = results.find('|');
    const std::string_view got = results.substr(0, bar);
    const std::string text = in.token + ":" + in.answer;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Capped at 64, the number of bits in the two hash words that the page prints.
    const int zeros = std::min(64, LeadingZeroBits(in.token, in.answer));
    EXPECT_EQ(got, Hex(digest, 8) + " " + std::to_string(zeros)) << "input of " << text.size() << " bytes: " << text;
    // After the last record the view becomes empty, so if the page wrote too few records the
    // remaining inputs compare against an empty string and fail.
    results = bar == std::string_view::npos ? std::string_view() : results.substr(bar + 1);
  }
}

}  // namespace
}  // namespace kelbo::challenge
