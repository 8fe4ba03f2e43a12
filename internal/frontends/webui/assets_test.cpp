#include "webui/assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "i18n/table.h"
#include "webui/http.h"
#include "webui/pages.h"

namespace kelbo::webui {
namespace {

// Appends code point c as UTF-8.
void Utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The JavaScript string literal opening at src[*at] (a double quote),
// decoded; *at ends past its closing quote. None when it is not closed.
std::optional<std::string> Literal(std::string_view src, size_t* at) {
  std::string out;
  for (size_t i = *at + 1; i < src.size(); i++) {
    const char c = src[i];
    if (c == '"') {
      *at = i + 1;
      return out;
    }
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= src.size()) return std::nullopt;
    switch (src[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        if (i + 4 >= src.size()) return std::nullopt;
        Utf8(static_cast<uint32_t>(std::stoul(std::string(src.substr(i + 1, 4)), nullptr, 16)), &out);
        i += 4;
        break;
      default: out.push_back(src[i]);
    }
  }
  return std::nullopt;
}

size_t SkipSpace(std::string_view src, size_t at) {
  while (at < src.size() && (src[at] == ' ' || src[at] == '\n' || src[at] == '\t')) at++;
  return at;
}

// The literal first arguments of the scripts' translation calls T("…")
// and N("…"), in order.
std::vector<std::string> Translated(std::string_view src) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 2 < src.size(); at++) {
    if ((src[at] != 'T' && src[at] != 'N') || src[at + 1] != '(') continue;
    if (at > 0) {
      const char b = src[at - 1];
      if (std::isalnum(static_cast<unsigned char>(b)) || b == '_' || b == '$' || b == '.') continue;
    }
    size_t p = SkipSpace(src, at + 2);
    if (p >= src.size() || src[p] != '"') continue;
    if (std::optional<std::string> s = Literal(src, &p)) out.push_back(*s);
  }
  return out;
}

// The pairs of i18n.js's table, in order, keys possibly repeated.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view src) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t open = src.find("const EN = {");
  const size_t close = src.find("\n  };", open);
  if (open == std::string_view::npos || close == std::string_view::npos) return out;
  size_t at = src.find('{', open) + 1;
  while (true) {
    at = SkipSpace(src, at);
    if (at >= close || src[at] != '"') break;
    std::optional<std::string> key = Literal(src, &at);
    at = SkipSpace(src, at);
    if (!key || at >= close || src[at] != ':') break;
    at = SkipSpace(src, at + 1);
    if (at >= close || src[at] != '"') break;
    std::optional<std::string> value = Literal(src, &at);
    if (!value) break;
    out.emplace_back(*key, *value);
    at = SkipSpace(src, at);
    if (at < close && src[at] == ',') at++;
  }
  EXPECT_EQ(SkipSpace(src, at), close + 3) << "i18n.js's table is not read to its end: " << src.substr(at, 80);
  return out;
}

// The numbered places {0}, {1} … of a text.
std::multiset<std::string> Places(const std::string& s) {
  std::multiset<std::string> out;
  for (size_t at = s.find('{'); at != std::string::npos; at = s.find('{', at + 1)) {
    const size_t end = s.find('}', at);
    if (end == std::string::npos) break;
    const std::string in = s.substr(at + 1, end - at - 1);
    if (!in.empty() && in.find_first_not_of("0123456789") == std::string::npos) out.insert(in);
  }
  return out;
}

TEST(ScriptsEnglish, ScannerReadsCallsAndEscapes) {
  const std::vector<std::string> got = Translated(
      "T(\"a\"); N( \"b \\\"c\\\"\"); x.T(\"no\"); LT(\"no\"); T(v); T(\"\\u0161 {0}\", 1);");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b \"c\"", "\xc5\xa1 {0}"}));
  EXPECT_EQ(Pairs("const EN = {\n    \"a\": \"A\",\n    \"b {0}\": \"B {0}\",\n  };"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "A"}, {"b {0}", "B {0}"}}));
}

// A Serbian text that both the scripts and the server translate reads the
// same in English wherever it is shown (the wizard's review and the mode
// card say one thing).
TEST(ScriptsEnglish, SameTextSameEnglishAsTheServer) {
  const std::optional<std::string_view> table = EmbeddedFile("i18n.js");
  ASSERT_TRUE(table);
  int shared = 0;
  for (const auto& [key, value] : Pairs(*table)) {
    if (key.find('{') != std::string::npos) continue;
    const std::string server = i18n::T("en", key);
    if (server == key) continue;  // the server's table does not have it
    shared++;
    EXPECT_EQ(value, server) << key;
  }
  EXPECT_GT(shared, 0);
}

// Every Serbian text that the page scripts (the panel's modules and
// setup.js) translate has its English in i18n.js, once, with the same
// numbered places; otherwise the English panel shows Serbian or drops an
// argument.
TEST(ScriptsEnglish, EveryTranslatedTextHasItsPair) {
  const std::optional<std::string_view> table = EmbeddedFile("i18n.js");
  ASSERT_TRUE(table);
  std::map<std::string, std::string> en;
  for (const auto& [key, value] : Pairs(*table)) {
    EXPECT_TRUE(en.emplace(key, value).second) << "twice in i18n.js: " << key;
    EXPECT_FALSE(value.empty()) << key;
    EXPECT_EQ(Places(key), Places(value)) << key << " → " << value;
  }
  ASSERT_FALSE(en.empty());

  std::set<std::string> used;
  std::vector<std::string_view> scripts;
  for (std::string_view name : EmbeddedNames()) {
    if (name.ends_with(".js") && name != "i18n.js") scripts.push_back(name);
  }
  for (std::string_view script : scripts) {
    const std::optional<std::string_view> src = EmbeddedFile(script);
    ASSERT_TRUE(src) << script;
    const std::vector<std::string> texts = Translated(*src);
    // The panel's entry only loads the modules: its texts are theirs.
    if (script != "app.js") {
      EXPECT_FALSE(texts.empty()) << script;
    }
    for (const std::string& t : texts) {
      EXPECT_TRUE(en.contains(t)) << script << " shows \"" << t << "\" with no English in i18n.js";
      used.insert(t);
    }
  }
  // The wizard and the panel's modules were read: a text of the wizard
  // and of the last view.
  EXPECT_TRUE(used.contains("Lozinke se ne poklapaju."));
  EXPECT_TRUE(used.contains("Podešavanja"));
  EXPECT_GT(scripts.size(), 3u);
}

// The texts of a page template's translation sections {{#t}}…{{/t}}.
std::vector<std::string> TemplateTexts(std::string_view src) {
  std::vector<std::string> out;
  for (size_t at = src.find("{{#t}}"); at != std::string_view::npos; at = src.find("{{#t}}", at + 1)) {
    const size_t end = src.find("{{/t}}", at);
    if (end == std::string_view::npos) break;
    out.emplace_back(src.substr(at + 6, end - at - 6));
  }
  return out;
}

// Every text the page templates translate is a row of the server's table,
// so the English pages show no Serbian heading or explanation; and no text
// the English panel shows for two things reads the same twice (the
// wizard's review and the dashboard).
TEST(TemplatesEnglish, EveryTranslatedTextIsARow) {
  std::set<std::string_view> rows;
  for (const i18n::Pair& p : i18n::Pairs()) rows.insert(p.sr);
  int seen = 0;
  for (const char* page : {"index.html", "login.html", "setup.html"}) {
    const std::optional<std::string_view> src = EmbeddedFile(page);
    ASSERT_TRUE(src) << page;
    for (const std::string& t : TemplateTexts(*src)) {
      ++seen;
      // Names that read the same in both languages need no row.
      if (t == "WAF") continue;
      EXPECT_TRUE(rows.contains(t)) << page << " shows \"" << t << "\" with no English row in the table";
    }
  }
  EXPECT_GT(seen, 40);
  const std::optional<std::string_view> setup = EmbeddedFile("setup.html");
  ASSERT_TRUE(setup);
  for (const std::string& t : TemplateTexts(*setup)) {
    EXPECT_NE(i18n::T("en", t), "Overview") << "the wizard's \"" << t << "\" reads as the dashboard's title";
  }
}

// The panel's page links every module of its script, in the panel and in
// the plug-in, with the version; each is embedded, and goes out as the
// entry does: a script, compressed to a browser that takes it, kept for a
// year under a versioned link. A module left out of the page or of the
// build would leave the panel without its views.
TEST(PanelModules, LinkedAndServedAsTheEntry) {
  auto t = ParseTemplates();
  ASSERT_TRUE(t) << t.error().message();
  std::set<std::string> embedded;
  for (std::string_view name : EmbeddedNames()) {
    if (name.ends_with(".js") && name != "app.js" && name != "i18n.js" && name != "setup.js") embedded.emplace(name);
  }
  EXPECT_TRUE(embedded.contains("ui.js"));
  for (const std::string base : {"", "index.cgi"}) {
    SCOPED_TRACE("base " + base);
    const std::string page = Render(**t, "index.html", {.csrf = "c", .version = "0.9.3", .base = base});
    std::set<std::string> linked;
    const std::string tag = R"(<link rel="modulepreload" href=")";
    for (size_t at = page.find(tag); at != std::string::npos; at = page.find(tag, at + 1)) {
      const size_t from = at + tag.size();
      std::string href = page.substr(from, page.find('"', from) - from);
      for (size_t amp; (amp = href.find("&amp;")) != std::string::npos;) href.replace(amp, 5, "&");
      const std::string prefix = base.empty() ? "/assets/" : base + "?a=";
      const std::string suffix = base.empty() ? "?v=0.9.3" : "&v=0.9.3";
      ASSERT_TRUE(href.starts_with(prefix) && href.ends_with(suffix)) << href;
      const std::string name = href.substr(prefix.size(), href.size() - prefix.size() - suffix.size());
      EXPECT_TRUE(linked.insert(name).second) << "linked twice: " << name;
      const Response r = ServeAsset(name, true, base, true);
      ASSERT_EQ(r.status, 200) << name;
      std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
      EXPECT_EQ(h["Content-Type"], "text/javascript; charset=utf-8") << name;
      EXPECT_EQ(h["Content-Encoding"], "gzip") << name;
      EXPECT_EQ(h["Cache-Control"], "private, max-age=31536000, immutable") << name;
      EXPECT_EQ(r.body, EmbeddedFile(name + ".gz").value_or("")) << name;
      EXPECT_EQ(ServeAsset(name, true, base, false).body, EmbeddedFile(name).value_or("-")) << name;
    }
    EXPECT_EQ(linked, embedded);
  }
}

}  // namespace
}  // namespace kelbo::webui
