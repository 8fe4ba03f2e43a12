#include "challenge/page.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::challenge {
namespace {

PageData Sample() {
  PageData d;
  d.host = "primer.rs";
  d.ip = "203.0.113.7";
  d.token = "AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123";
  d.ref = "Ab3dE6";
  d.nonce = "n0nceN0nce12";
  d.ret = "/nazad?x=1";
  d.difficulty = 17;
  d.attempt = 2;
  d.time = "15.12.2026 21:00:00";
  return d;
}

bool Has(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

// The texts and the wire format of the form, byte for byte.
TEST(PageTest, Texts) {
  const std::string page = RenderPage(Sample());
  for (std::string_view text : {
           "<html lang=\"sr-Latn\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<meta name=\"robots\" content=\"noindex, nofollow\">",
           "<title>Provera veze — primer.rs</title>",
           "<h1>Proveravamo vezu</h1>",
           "We noticed unusual traffic from your address. Your browser is completing a short check; you will be "
           "taken to the site automatically.",
           "<noscript><p class=\"err\">Za nastavak je potreban JavaScript. / JavaScript is required to "
           "continue.</p></noscript>",
           "<div class=\"bar\" aria-hidden=\"true\">",
           "role=\"status\" aria-live=\"polite\">Provera je u toku… / Checking…</p>",
           "<form id=\"f\" method=\"post\" action=\"/__kelbo/verify\">",
           "<input type=\"hidden\" name=\"t\" value=\"AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123\">",
           "<input type=\"hidden\" name=\"n\" id=\"n\" value=\"\">",
           "<input type=\"hidden\" name=\"r\" value=\"/nazad?x=1\">",
           "<input type=\"hidden\" name=\"a\" value=\"2\">",
           "<button type=\"button\" id=\"retry\" hidden>Pokušaj ponovo / Try again</button>",
           "Vaša adresa: <code>203.0.113.7</code>",
           "Oznaka za podršku: <code>Ab3dE6</code>, <code>15.12.2026 21:00:00</code>",
           "var TOKEN=\"AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123\",DIFFICULTY=17,ATTEMPT=2;",
           "Provera je završena, nastavljamo na sajt… / Done, continuing…",
           "Provera nije uspela više puta. / The check failed several times.",
       }) {
    EXPECT_TRUE(Has(page, text)) << text;
  }
  EXPECT_TRUE(page.starts_with("<!doctype html>\n")) << page.substr(0, 40);
}

// The page allows only elements with the nonce: both must carry it, and
// nothing else may need it (no inline style attributes or handlers).
TEST(PageTest, NonceOnStyleAndScript) {
  const std::string page = RenderPage(Sample());
  EXPECT_TRUE(Has(page, "<style nonce=\"n0nceN0nce12\">"));
  EXPECT_TRUE(Has(page, "<script nonce=\"n0nceN0nce12\">"));
  size_t styles = 0, scripts = 0;
  for (size_t p = 0; (p = page.find("<style", p)) != std::string::npos; ++p) ++styles;
  for (size_t p = 0; (p = page.find("<script", p)) != std::string::npos; ++p) ++scripts;
  EXPECT_EQ(styles, 1u);
  EXPECT_EQ(scripts, 1u);
  EXPECT_FALSE(Has(page, " style=\""));
  EXPECT_FALSE(Has(page, " onclick="));
  EXPECT_FALSE(Has(page, " onload="));
}

TEST(PageTest, ErrorAndContactLinesOnlyWhenSet) {
  struct Row {
    std::string error, contact;
  } rows[] = {{"", ""}, {"provera je istekla", ""}, {"", "podrska@primer.rs"}, {"neispravan token", "tel 011"}};
  for (const Row& r : rows) {
    PageData d = Sample();
    d.error = r.error;
    d.contact = r.contact;
    const std::string page = RenderPage(d);
    SCOPED_TRACE("error=\"" + r.error + "\" contact=\"" + r.contact + "\"");
    EXPECT_EQ(Has(page, "Provera nije uspela ("), !r.error.empty());
    if (!r.error.empty()) {
      EXPECT_TRUE(Has(page, "<p class=\"err\">Provera nije uspela (" + r.error + ").</p>"));
    }
    EXPECT_EQ(Has(page, "Ako ova stranica ne nestaje: "), !r.contact.empty());
    if (!r.contact.empty()) {
      EXPECT_TRUE(Has(page, "Ako ova stranica ne nestaje: " + r.contact));
    }
  }
}

// Markup in the visitor's or the operator's texts stays text, in element
// content and in attributes.
TEST(PageTest, MarkupShownAsText) {
  PageData d = Sample();
  d.host = "<img src=x onerror=alert(1)>";
  d.contact = "<a href=\"http://zlo\">klikni</a>";
  d.error = "<b>x</b>";
  d.ret = "/\"><script>alert(1)</script>";
  const std::string page = RenderPage(d);
  EXPECT_FALSE(Has(page, "<img"));
  EXPECT_FALSE(Has(page, "<a href"));
  EXPECT_FALSE(Has(page, "<b>x"));
  EXPECT_TRUE(Has(page, "<title>Provera veze — &lt;img src=x onerror=alert(1)&gt;</title>"));
  EXPECT_TRUE(Has(page, "Ako ova stranica ne nestaje: &lt;a href=&quot;http://zlo&quot;&gt;klikni&lt;/a&gt;"));
  EXPECT_TRUE(Has(page, "Provera nije uspela (&lt;b&gt;x&lt;/b&gt;)."));
  EXPECT_TRUE(Has(page, "name=\"r\" value=\"/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"));
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
}

// Decodes the escapes JsString writes; enough to show what a script engine
// reads from the literal.
std::string DecodeJs(std::string_view lit) {
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    if (lit[i] != '\\') {
      out += lit[i];
      continue;
    }
    const char e = lit[++i];
    if (e != 'u') {
      out += e;
      continue;
    }
    const unsigned v = std::stoul(std::string(lit.substr(i + 1, 4)), nullptr, 16);
    i += 4;
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else {  // U+2028, U+2029
      out += static_cast<char>(0xe0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (v & 0x3f));
    }
  }
  return out;
}

// A token holding a quote, a backslash, "</script>", a comment opener, a
// line end or U+2028 cannot end the string or the element, and the script
// still reads the token itself.
TEST(PageTest, TokenCannotEscapeScriptString) {
  for (std::string token : {std::string("a\"b"), std::string("a\\\"b"), std::string("x</script><script>alert(1)//"),
                            std::string("<!--<script>"), std::string("a\nb\rc\td"), std::string("a\u2028b\u2029c"),
                            std::string("a'b&c>d"), std::string("\x7f\x01z")}) {
    PageData d = Sample();
    d.token = token;
    const std::string page = RenderPage(d);
    SCOPED_TRACE(token);
    const size_t script = page.find("<script nonce=");
    ASSERT_NE(script, std::string::npos);
    // Exactly one end of the element, at the end of the script.
    const size_t end = page.find("</script>", script);
    EXPECT_EQ(end, page.rfind("</script>"));
    EXPECT_EQ(page.find("<!--", script), std::string::npos);
    EXPECT_EQ(page.find("<script", script + 1), std::string::npos);
    const size_t start = page.find("var TOKEN=", script);
    ASSERT_NE(start, std::string::npos);
    const size_t stop = page.find(",DIFFICULTY=17,ATTEMPT=2;", start);
    ASSERT_NE(stop, std::string::npos);
    const std::string_view lit(page.data() + start + 10, stop - start - 10);
    // One string literal: no unescaped quote inside, no raw line end.
    ASSERT_GE(lit.size(), 2u);
    EXPECT_EQ(lit.front(), '"');
    EXPECT_EQ(lit.back(), '"');
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      if (lit[i] == '\\') {
        ++i;
        continue;
      }
      EXPECT_NE(lit[i], '"') << lit;
      EXPECT_GE(static_cast<unsigned char>(lit[i]), 0x20) << lit;
    }
    EXPECT_EQ(lit.find("\u2028"), std::string_view::npos);
    EXPECT_EQ(lit.find("\u2029"), std::string_view::npos);
    EXPECT_EQ(DecodeJs(lit), token);
  }
}

TEST(PageTest, JsString) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", "\"\""},
      {"abc.DEF_-09", "\"abc.DEF_-09\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"</script>", "\"\\u003c/script\\u003e\""},
      {"'&", "\"\\u0027\\u0026\""},
      {"\n\x1f\x7f", "\"\\u000a\\u001f\\u007f\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"č", "\"č\""},
  };
  for (const Row& r : rows) EXPECT_EQ(JsString(r.in), r.want) << r.in;
}

TEST(PageTest, NumbersAsIntegers) {
  PageData d = Sample();
  d.difficulty = 26;
  d.attempt = 101;
  EXPECT_TRUE(Has(RenderPage(d), ",DIFFICULTY=26,ATTEMPT=101;"));
  EXPECT_TRUE(Has(RenderPage(d), "name=\"a\" value=\"101\""));
}

// The answer is assembled from the template split once; it must be the
// document that walking the template gives, whatever the values hold: each
// section on and off, every character that either escaping changes, and
// the bytes the split itself looks for.
TEST(PageTest, SameBytesAsTheTemplateWalk) {
  struct Case {
    const char* name;
    void (*edit)(PageData&);
  } cases[] = {
      {"plain", [](PageData&) {}},
      {"contact", [](PageData& d) { d.contact = "admin@primer.rs"; }},
      {"error", [](PageData& d) { d.error = "provera nije rešena"; }},
      {"both", [](PageData& d) {
         d.contact = "<b>\"'&'</b>";
         d.error = "a & b";
       }},
      {"markup everywhere", [](PageData& d) {
         d.host = "<script>\"x\"</script>";
         d.ip = "&amp;";
         d.token = "</script>'\"\\\u2028";
         d.ref = "'";
         d.nonce = "\"";
         d.ret = "/a?b=<c>&d='e'";
         d.time = ">";
       }},
      {"split bytes", [](PageData& d) {
         d.host = "\x01A&\x02";
         d.contact = "\x01B&amp;\x02";
         d.error = std::string("\x01\0\x02", 3);
       }},
      {"empty", [](PageData& d) { d = PageData{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageData d = Sample();
    c.edit(d);
    EXPECT_EQ(RenderPage(d), RenderPageByTemplateForTest(d));
  }
}

// Answers are rendered on many request threads from the one parsed
// template.
TEST(PageTest, ConcurrentRenders) {
  const std::string want = RenderPage(Sample());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(RenderPage(Sample()), want);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace kelbo::challenge
