/*
 * Serves the panel as a plugin whose requests are told apart by query parameters: `a` for an
 * asset, `api` for a call, `ui` for a page, tried in that order. WHMHandler parses the templates
 * once and wraps an immutable Plugin in a function. The plugin computes its CSRF token at
 * construction from key, session and user, puts it into each page it renders and hands it to
 * RunAPI with each call. Responses of all routes get the security headers on their way out.
 */
#include "webui/whm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "i18n/i18n.h"
#include "webui/pages.h"

namespace kelbo::webui {

namespace http = boost::beast::http;

namespace {

// Fixed forever: a token made by one version must be checked by the next.
constexpr std::string_view kTokenLabel = "kelbo-whm";
static_assert(kTokenLabel.size() == 9);

// Letters, digits and "-._~" stay, a space becomes "+", and other bytes become %XX: "a b&c" gives
// "a+b%26c".
std::string Escape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// The query without `lang`, its parameters in key order (the values of one
// key in the order given), encoded again.
std::string QueryWithoutLang(std::string_view query) {
  // A query that does not parse counts as having no parameters. Otherwise "ui=x&lang=sr&b=2&b=1"
  // becomes "b=2&b=1&ui=x"; the stable sort keeps 2 before 1.
  auto params = FormPairs(query).value_or(std::vector<std::pair<std::string, std::string>>());
  std::erase_if(params, [](const auto& kv) { return kv.first == "lang"; });
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

class Plugin {
 public:
  // The token is computed from o_, since o has been moved from by then. This relies on o_ being
  // declared before token_, as members are initialized in the order of declaration.
  Plugin(WHMOptions o, std::shared_ptr<const Templates> tpl)
      : o_(std::move(o)), tpl_(std::move(tpl)), token_(WHMToken(o_.key, o_.session, o_.user)) {}

  Response Serve(const Request& req) const {
    Response res = Route(req);
    SecurityHeaders(res, true);
    return res;
  }

 private:
  Response Route(const Request& req) const {
    const bool get = req.method == http::verb::get || req.method == http::verb::head;
    // Another method with `a` set is not an asset request and falls through to the routes below.
    if (const std::string a = req.Query("a"); !a.empty() && get) {
      return ServeAsset(a, !req.Query("v").empty(), o_.base, AcceptsGzip(req.Header("Accept-Encoding")));
    }
    if (const std::string api = req.Query("api"); !api.empty()) {
      if (req.method != http::verb::post) return PlainText(http::status::method_not_allowed, "POST");
      // A header that is present is used as sent, even when empty; `t` is only read when there is
      // none.
      if (req.Has("X-CSRF-Token")) return RunAPI(req, api, o_.user, token_, o_.client, o_.handler);
      // A form or a link cannot send the header; the token comes in `t`.
      Request with = req;
      with.headers.emplace_back("X-CSRF-Token", req.Query("t"));
      return RunAPI(with, api, o_.user, token_, o_.client, o_.handler);
    }
    if (const std::string ui = req.Query("ui"); !ui.empty() && req.method == http::verb::get) {
      if (const std::string lang = req.Query("lang"); !lang.empty()) {
        // `lang` must be gone from the target, or the browser would be redirected to the same
        // address again and again.
        Response r = Redirect(o_.base + "?" + QueryWithoutLang(req.query));
        r.headers.emplace_back("Set-Cookie", fmt::format("kelbo_lang={}; Path=/; Max-Age=31536000; Secure; SameSite=Strict",
                                                         i18n::Norm(lang)));
        return r;
      }
      const auto [lang, theme] = Prefs(req);
      PageData d{.user = o_.user,
                 .csrf = token_,
                 .hostname = o_.hostname,
                 .version = o_.version,
                 .lang = lang,
                 .theme = theme,
                 .base = o_.base};
      // Without a setup_done callback the wizard opens only on ui=setup; with one, every page
      // leads to the wizard until it returns true.
      const bool wizard = ui == "setup" || (o_.setup_done && !o_.setup_done());
      if (wizard) d.mode = "session";
      Response r;
      r.status = 200;
      r.headers.emplace_back("Cache-Control", "no-store");
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      r.body = Render(*tpl_, wizard ? "setup.html" : "index.html", d);
      return r;
    }
    return PlainText(http::status::not_found, "404 page not found");
  }

  const WHMOptions o_;
  const std::shared_ptr<const Templates> tpl_;
  const std::string token_;
};

}  // namespace

// HMAC-SHA256 over label, NUL, session, NUL, user, in hex. The NULs keep session "ab" with user
// "c" apart from "a" with "bc". Equal inputs give an equal token, so none has to be stored.
std::string WHMToken(std::string_view key, std::string_view session, std::string_view user) {
  std::string text(kTokenLabel);
  text += '\0';
  text += session;
  text += '\0';
  text += user;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xa7 gives "a7". The 32 bytes make 64 digits.
    out += kDigits[mac[i] >> 4];
    out += kDigits[mac[i] & 15];
  }
  return out;
}

Result<WHMServe> WHMHandler(WHMOptions opts) {
  auto tpl = ParseTemplates();
  if (!tpl) return Fail(tpl.error());
  if (opts.base.empty()) opts.base = "index.cgi";
  // Copies of the returned function share this one Plugin, which lives as long as the last of
  // them.
  auto p = std::make_shared<const Plugin>(std::move(opts), std::move(*tpl));
  return WHMServe([p](const Request& req) { return p->Serve(req); });
}

}  // namespace kelbo::webui
