/*
 * Runs tables of input and expected output through the link builders, header readers, form
 * decoder, API runner and asset lookup of the web panel. The functions are called directly, with
 * no server or socket, and a Request is built by hand with just the fields its test needs. The
 * checks are EXPECTs inside loops, so a failing row does not hide the rows after it.
 */
#include "webui/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errs/error.h"

namespace kelbo::webui {
namespace {

TEST(PageLinks, PanelAndPlugIn) {
  struct Case {
    std::string got, want;
  };
  // An empty first argument gives the panel's own paths, a non-empty one gives query strings on
  // that URL. The font's link carries no version while app.css gets v=0.9.3. The "api" links end
  // in "/" or "=" so that a command can be appended. The token appears in the plug-in's api link
  // alone, and a page name it does not know falls back to ui=1.
  const std::vector<Case> cases = {
      {AssetURL("", "0.9.3", "app.css"), "/assets/app.css?v=0.9.3"},
      {AssetURL("", "0.9.3", "fonts/ibm-plex-sans-latin-400-normal.woff2"),
       "/assets/fonts/ibm-plex-sans-latin-400-normal.woff2"},
      {AssetURL("index.cgi", "0.9.3", "app.js"), "index.cgi?a=app.js&v=0.9.3"},
      {AppURL("", "tok", "api"), "/api/"},
      {AppURL("", "tok", "setup"), "/setup"},
      {AppURL("", "tok", "home"), "/"},
      {AppURL("index.cgi", "tok", "api"), "index.cgi?t=tok&api="},
      {AppURL("index.cgi", "tok", "setup"), "index.cgi?ui=setup"},
      {AppURL("index.cgi", "tok", "bilo šta"), "index.cgi?ui=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AcceptsGzip, NamedStarAndWeights) {
  // Codings match as whole names in any letter case, with x-gzip counted as gzip. A weight refuses
  // only when it is zero: 0.000 does, 0.001 does not. An entry that names gzip outranks the star,
  // so "gzip;q=0, *" is still a refusal.
  const struct {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip, br", true},
      {"br, GZIP", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"br, identity", false},
      {"gzipx, xgzip", false},
      {",,;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << "\"" << c.header << "\"";
}

TEST(Initial, OneCodePoint) {
  struct Case {
    std::string in, want;
  };
  // The result is a whole code point, not a byte: "Š" takes two bytes and the emoji four. Empty
  // input gives "?", while input that starts with invalid UTF-8 gives U+FFFD. The literal "\x80"
  // "a" is split because a hex escape would otherwise take the letter a as another digit.
  const std::vector<Case> cases = {
      {"", "?"},
      {"ana", "a"},
      {"Šime", "Š"},
      {"€uro", "€"},
      {"😀x", "😀"},
      {"\xC5", "\xEF\xBF\xBD"},          // cut short
      {"\xC0\xAFx", "\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},  // a surrogate
      {"\x80" "a", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Initial(c.in), c.want) << c.in;
}

// The language cookie is a cookie of exactly that name; another cookie
// whose name ends so, or a value that merely holds it, chooses nothing.
TEST(LangOf, TheCookieOfThatName) {
  struct Case {
    std::string cookie, accept, want;
  } cases[] = {
      {"kelbo_lang=en", "", "en"},
      {"a=1; kelbo_lang=en", "sr", "en"},
      {"kelbo_lang=sr", "en-US", "sr"},
      {"xkelbo_lang=en", "", "sr"},
      {"xkelbo_lang=sr", "en", "en"},
      {"a=kelbo_lang=en", "", "sr"},
      {"", "en-GB,en;q=0.9", "en"},
  };
  for (const Case& c : cases) {
    Request r;
    // An empty column leaves the header out instead of sending it empty. With both present the
    // cookie wins, so "kelbo_lang=sr" beats "en-US"; with neither usable the answer is "sr".
    if (!c.cookie.empty()) r.headers.emplace_back("Cookie", c.cookie);
    if (!c.accept.empty()) r.headers.emplace_back("Accept-Language", c.accept);
    EXPECT_EQ(LangOf(r), c.want) << c.cookie << " | " << c.accept;
  }
}

// The daemon's refusals reach the English panel in English, whole or as
// the cause under the context; so does a panel that has no service.
TEST(RunAPI, RefusalsInThePanelsLanguage) {
  // The inner lambda copies text, since it is called long after refusing has returned.
  const auto refusing = [](std::string text) -> UserHandler {
    return [text](const std::string&, const control::Request&) -> Result<control::Value> { return errs::Error(text); };
  };
  struct Row {
    UserHandler handler;
    std::string want;
  } rows[] = {
      {nullptr, "the panel is not connected to the service"},
      {refusing("neispravna izmena: očekivan objekat"), "invalid change: an object was expected"},
      {refusing("neispravna izmena: nema podataka"), "invalid change: no data"},
      {refusing("neispravan izbor: nema podataka"), "invalid choice: no data"},
      {refusing("daemon nije pokrenut"), "the daemon is not running"},
      {refusing("mehanizam odlučivanja nije pokrenut"), "the decision engine is not running"},
      {refusing("statistika nije pokrenuta"), "the statistics are not running"},
      {refusing("WAF menadžer nije pokrenut"), "the WAF manager is not running"},
      {refusing("nema fajla korisnika"), "there is no users file"},
  };
  for (const Row& row : rows) {
    Request r;
    // The header repeats the token passed to RunAPI below as the session's own, so the row is
    // about the handler's answer and not about a CSRF mismatch.
    r.headers = {{"Cookie", "kelbo_lang=en"}, {"X-CSRF-Token", "t0k3n"}};
    const Response res = RunAPI(r, "module_set", "ana", "t0k3n", "192.0.2.7", row.handler);
    // The quotes around want make it match a complete JSON string, so a message with an
    // untranslated part or extra text around it fails.
    EXPECT_NE(res.body.find("\"" + row.want + "\""), std::string::npos) << row.want << " in " << res.body;
  }
}

}  // namespace
}  // namespace kelbo::webui

namespace kelbo::webui {
namespace {

using FormList = std::vector<std::pair<std::string, std::string>>;

// Hostile and odd texts: bad escapes, raw bytes that must be escaped and
// NULs spoil the whole text; duplicates stay for the reader to choose.
TEST(FormPairs, DecodedInOrderOrNone) {
  struct Case {
    std::string text;
    // An empty list and nullopt differ: empty text is valid and has no pairs, spoiled text has no
    // result at all.
    std::optional<FormList> want;
  };
  // Empty pieces between "&" are skipped, but a name without "=" and a value without a name are
  // both kept, so "&&a&=x&" gives two pairs. Only the first "=" splits a piece. The last row
  // passes its length, 4, because a plain literal would end at the NUL and become the valid "a=1".
  const std::vector<Case> cases = {
      {"", FormList{}},
      {"a=1&b=2", FormList{{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d%2B%20", FormList{{"a b", "c d+ "}}},
      {"a=1&a=2", FormList{{"a", "1"}, {"a", "2"}}},
      {"&&a&=x&", FormList{{"a", ""}, {"", "x"}}},
      {"u=%C5%A1", FormList{{"u", "\xc5\xa1"}}},
      {"next=/x?y=1", FormList{{"next", "/x?y=1"}}},
      {"a=%zz", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=1&b=%", std::nullopt},
      {"a=x y", std::nullopt},
      {"a=\xc5\xa1", std::nullopt},
      {"a=<x>", std::nullopt},
      {"a=1%00", std::nullopt},
      {"%00=1", std::nullopt},
      {std::string("a=1\0", 4), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormPairs(c.text), c.want) << c.text;
}

TEST(FormPairs, QueryAndFormTakeTheFirstValue) {
  Request r;
  r.query = "lang=en&lang=sr&x=%41";
  EXPECT_EQ(r.Query("lang"), "en");
  EXPECT_EQ(r.Query("x"), "A");
  EXPECT_EQ(r.Query("y"), "");
  r.query = "lang=en&x=%zz";
  // The bad escape sits in x, yet lang is lost too, because a query that does not decode as a
  // whole yields no values.
  EXPECT_EQ(r.Query("lang"), "");

  const auto form = ParseForm("user=ana&user=eve&=x&password=a%26b%3Dc");
  // Four pairs become two: the second user is dropped, and so is the pair with the empty name,
  // which FormPairs itself would keep.
  EXPECT_EQ(form.size(), 2u);
  EXPECT_EQ(FormValue(form, "user"), "ana");
  // Splitting comes before decoding, so an escaped "&" or "=" stays part of the value.
  EXPECT_EQ(FormValue(form, "password"), "a&b=c");
  EXPECT_TRUE(ParseForm("user=ana&password=%00").empty());
  // A long text decodes as a short one does.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(FormValue(ParseForm("v=" + big), "v"), big);
}

// A name never leaves the embedded files, however it climbs.
TEST(ServeAsset, NamesStayInsideTheFiles) {
  struct Case {
    std::string name;
    int status;
  };
  // A ".." at the top has nothing left to remove and is dropped: "../../../app.css" becomes
  // app.css, and "../../etc/passwd" becomes etc/passwd, which is not among the files. Names that
  // reduce to nothing, such as "fonts/..", give 404. Dots inside a name, as in "app..css", do not
  // climb.
  const std::vector<Case> cases = {
      {"app.css", 200},           {"/app.css", 200},         {"./app.css", 200},  {"x/../app.css", 200},
      {"../app.css", 200},        {"../../../app.css", 200}, {"fonts//../app.css", 200},
      {"../../etc/passwd", 404},  {"..", 404},               {"", 404},           {"fonts/..", 404},
      {"app.css/..", 404},        {"app..css", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(ServeAsset(c.name, false, "").status, c.status) << c.name;
}

}  // namespace
}  // namespace kelbo::webui
