/*
 * Checks the request and page helpers of the web panel, mostly through tables that pair an input
 * with the exact result wanted. The first three tests call pure string helpers, while the LangOf
 * and RunAPI tests build a Request by hand, headers included. To add a case, add a row; the loop
 * under each table does the rest.
 */
#include "webui/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errs/error.h"

namespace kelbo::webui {
namespace {

// An empty base gives path URLs of the standalone panel; a script name as base moves the same
// targets into the query string. An unknown page name falls back to the home view there.
TEST(PageLinks, PanelAndPlugIn) {
  struct Case {
    std::string got, want;
  };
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

// A weight of zero in any spelling refuses gzip, while 0.001 still accepts it. An explicit gzip
// entry outranks the star: "gzip;q=0, *" is a refusal. Tokens match whole and in any case, so
// "gzipx" does not count.
TEST(AcceptsGzip, NamedStarAndWeights) {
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

// The whole first character is expected, be it one byte or four. Malformed UTF-8 gives U+FFFD,
// written here as EF BF BD, and an empty name gives "?". The literal "\x80" "a" is split because
// 'a' is a hex digit and would otherwise join the escape.
TEST(Initial, OneCodePoint) {
  struct Case {
    std::string in, want;
  };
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
    // An empty column means the header is absent, not sent empty. With neither header naming a
    // language the rows expect "sr".
    if (!c.cookie.empty()) r.headers.emplace_back("Cookie", c.cookie);
    if (!c.accept.empty()) r.headers.emplace_back("Accept-Language", c.accept);
    EXPECT_EQ(LangOf(r), c.want) << c.cookie << " | " << c.accept;
  }
}

// The daemon's refusals reach the English panel in English, whole or as
// the cause under the context; so does a panel that has no service.
TEST(RunAPI, RefusalsInThePanelsLanguage) {
  const auto refusing = [](std::string text) -> UserHandler {
    // The text is captured by value, as the handler outlives the parameter of refusing.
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
    // The header token equals the one passed to RunAPI, so that the answer comes from the handler
    // and not from a token mismatch.
    r.headers = {{"Cookie", "kelbo_lang=en"}, {"X-CSRF-Token", "t0k3n"}};
    const Response res = RunAPI(r, "module_set", "ana", "t0k3n", "192.0.2.7", row.handler);
    // The quotes around the wanted text make it match a complete JSON string; a message with an
    // untranslated remainder would not pass.
    EXPECT_NE(res.body.find("\"" + row.want + "\""), std::string::npos) << row.want << " in " << res.body;
  }
}

}  // namespace
}  // namespace kelbo::webui
