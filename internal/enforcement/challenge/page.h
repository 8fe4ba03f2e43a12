// The challenge page: the HTML document a grey-listed browser gets, with
// the proof-of-work solver inline. One template, parsed once at first use;
// every field is escaped for the context it lands in (HTML text, attribute,
// script string, number).
//
// Thread safety: RenderPage may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelbo::challenge {

struct PageData {
  std::string host;     // the site name the visitor asked for
  std::string ip;       // the visitor's address
  std::string token;    // the challenge token
  std::string ref;      // 6-character support reference
  std::string nonce;    // 12-character nonce of the style and script
  std::string ret;      // safe path to return to
  std::string contact;  // operator's contact, or empty
  std::string error;    // why the previous attempt failed, or empty
  int64_t difficulty = 0;
  int64_t attempt = 0;
  std::string time;  // local time of the answer, "dd.mm.yyyy hh:mm:ss"
};

// The whole document for one answer.
std::string RenderPage(const PageData& d);

// s as a double-quoted script string that cannot end the string or the
// script element, whatever s holds (quotes, "</script>", U+2028).
std::string JsString(std::string_view s);

// The page's SHA-256 functions as script text (sha256Head, zeroBits), for
// the browser test that checks them against the server's count.
std::string_view HashScriptForTest();

// The document as the mustache template renders it directly, walking its
// tree; RenderPage must give the same bytes. For tests.
std::string RenderPageByTemplateForTest(const PageData& d);

}  // namespace kelbo::challenge
