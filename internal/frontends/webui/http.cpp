#include "webui/http.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <boost/url/parse_query.hpp>

#include <fmt/format.h>

#include "control/words.h"
#include "i18n/i18n.h"
#include "jsonw/writer.h"
#include "msg/msg.h"
#include "strs/strs.h"
#include "webui/assets.h"

namespace kelbo::webui {

namespace http = boost::beast::http;

namespace {

bool ConstEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "/" + name cleaned, without the leading "/": a ".." never climbs above
// the root of the embedded files.
std::string CleanName(std::string_view name) {
  std::string clean = strs::CleanPath("/" + std::string(name));
  clean.erase(0, 1);
  return clean;
}

std::string JsonAnswer(bool ok, std::string_view error, std::string_view raw) {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("ok");
  w.Bool(ok);
  if (!error.empty()) {
    w.Key("error");
    w.String(error);
  }
  if (!raw.empty()) {
    w.Key("data");
    w.Raw(raw);
  }
  w.EndObject();
  return w.str() + "\n";
}

Response Json(http::status status, std::string body) {
  Response r;
  r.status = static_cast<int>(status);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strs::EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return strs::EqualFold(kv.first, name); });
}

std::string Request::CookieValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!strs::EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = strs::Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || strs::Trim(part.substr(0, eq)) != name) continue;
      std::string_view val = strs::Trim(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  if (auto pairs = FormPairs(query)) {
    for (auto& [k, v] : *pairs) {
      if (k == name) return std::move(v);
    }
  }
  return {};
}

void Response::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return strs::EqualFold(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

Request FromBeast(http::request<http::string_body>&& r, const ipx::Addr& client) {
  Request out;
  out.method = r.method();
  out.target = std::string(r.target());
  const size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& f : r) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(r.body());
  out.client = client;
  out.keep_alive = r.keep_alive();
  return out;
}

http::response<http::string_body> ToBeast(Response&& r, bool head) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(r.status == 0 ? 200 : r.status));
  for (auto& [k, v] : r.headers) out.insert(k, v);
  const size_t n = r.body.size();
  if (!head) out.body() = std::move(r.body);
  out.content_length(n);
  out.keep_alive(r.keep);
  return out;
}

Response PlainText(http::status status, std::string_view text) {
  Response r;
  r.status = static_cast<int>(status);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

Response Redirect(std::string_view location) {
  Response r;
  r.status = 303;
  r.headers.emplace_back("Location", std::string(location));
  return r;
}

Response JsonError(http::status status, std::string_view text) { return Json(status, JsonAnswer(false, text, "")); }

Response JsonOk(const control::Value& data) {
  if (!data.has_value()) return Json(http::status::ok, JsonAnswer(true, "", ""));
  auto text = data.Encode();
  if (!text) return Json(http::status::ok, JsonAnswer(false, text.error().message(), ""));
  return Json(http::status::ok, JsonAnswer(true, "", *text));
}

Response JsonOkRaw(std::string_view data) { return Json(http::status::ok, JsonAnswer(true, "", data)); }

void SecurityHeaders(Response& r, bool whm) {
  static constexpr std::string_view kPolicy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
      "connect-src 'self'; form-action 'self'; frame-ancestors ";
  r.Set("Content-Security-Policy", std::string(kPolicy) + (whm ? "'self'" : "'none'") + "; base-uri 'none'");
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("X-Frame-Options", whm ? "SAMEORIGIN" : "DENY");
  r.Set("Referrer-Policy", "same-origin");
}

std::string LangOf(const Request& req) {
  // A cookie of exactly that name: "xkelbo_lang=en" is another cookie.
  if (const std::string v = req.CookieValue("kelbo_lang"); !v.empty()) return i18n::Norm(v);
  return strs::Lower(strs::Trim(req.Header("Accept-Language"))).starts_with("en") ? "en" : "sr";
}

std::pair<std::string, std::string> Prefs(const Request& req) {
  return {LangOf(req), req.CookieValue("kelbo_theme") == "light" ? "light" : "dark"};
}

std::optional<Response> SetLang(const Request& req) {
  const std::string lang = req.Query("lang");
  if (lang.empty()) return std::nullopt;
  Response r = Redirect(req.path);
  r.headers.emplace_back("Set-Cookie",
                         fmt::format("kelbo_lang={}; Path=/; Max-Age=31536000; Secure; SameSite=Strict",
                                     i18n::Norm(lang)));
  return r;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> named, any;
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string coding = strs::Lower(strs::Trim(item.substr(0, semi)));
    bool wanted = true;
    if (semi != std::string_view::npos) {
      // q=0, 0.0, 0.00, 0.000 refuse; any other weight takes it.
      std::string param = strs::Lower(strs::Trim(item.substr(semi + 1)));
      param.erase(std::remove(param.begin(), param.end(), ' '), param.end());
      if (param.starts_with("q=")) {
        const std::string_view q = std::string_view(param).substr(2);
        wanted = !q.empty() && q.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") named = wanted;
    if (coding == "*") any = wanted;
  }
  return named ? *named : any.value_or(false);
}

Response ServeAsset(std::string_view name, bool immutable, std::string_view base, bool gzip) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},            {".png", "image/png"},                      {".txt", "text/plain; charset=utf-8"}};
  const std::string clean = CleanName(name);
  const size_t slash = clean.rfind('/');
  const size_t dot = clean.rfind('.');
  std::string_view type;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string_view ext = std::string_view(clean).substr(dot);
    for (const auto& [e, t] : kTypes) {
      if (e == ext) type = t;
    }
  }
  auto data = type.empty() || clean.find("..") != std::string::npos ? std::nullopt : EmbeddedFile(clean);
  if (!data) return PlainText(http::status::not_found, "404 page not found");
  Response r;
  r.status = 200;
  // The WHM plug-in's style sheet is rewritten below, so it goes out as
  // it is.
  const auto packed = clean == "app.css" && !base.empty() ? std::nullopt : EmbeddedFile(clean + ".gz");
  if (packed) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (packed && gzip) {
    r.body = std::string(*packed);
    r.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    r.body = std::string(*data);
  }
  if (clean == "app.css" && !base.empty()) {
    std::string out;
    const std::string from = "url(fonts/", to = "url(" + std::string(base) + "?a=fonts/";
    size_t at = 0;
    for (size_t hit; (hit = r.body.find(from, at)) != std::string::npos; at = hit + from.size()) {
      out.append(r.body, at, hit - at);
      out += to;
    }
    out.append(r.body, at);
    r.body = std::move(out);
  }
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Cache-Control", immutable || clean.starts_with("fonts/")
                                              ? "private, max-age=31536000, immutable"
                                              : "no-cache");
  return r;
}

std::optional<std::vector<std::pair<std::string, std::string>>> FormPairs(std::string_view text) {
  const boost::system::result<boost::urls::params_encoded_view> params = boost::urls::parse_query(text);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::vector<std::pair<std::string, std::string>> out;
  for (const boost::urls::param_pct_view p : *params) {
    if (p.key.empty() && !p.has_value) continue;
    std::string key = p.key.decode(opts);
    std::string value = p.has_value ? p.value.decode(opts) : std::string();
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return std::nullopt;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::map<std::string, std::string, std::less<>> ParseForm(std::string_view body) {
  std::map<std::string, std::string, std::less<>> out;
  if (auto pairs = FormPairs(body)) {
    for (auto& [k, v] : *pairs) {
      if (!k.empty()) out.emplace(std::move(k), std::move(v));
    }
  }
  return out;
}

std::string_view FormValue(const std::map<std::string, std::string, std::less<>>& form, std::string_view key) {
  auto it = form.find(key);
  return it == form.end() ? std::string_view() : std::string_view(it->second);
}

Response RunAPI(const Request& req, std::string_view cmd, const std::string& user, std::string_view csrf,
                const std::string& client, const UserHandler& handler) {
  const std::string lang = LangOf(req);
  if (csrf.empty() || !req.Has("X-CSRF-Token") || !ConstEq(req.Header("X-CSRF-Token"), csrf)) {
    return JsonError(http::status::forbidden, i18n::T(lang, msg::kNeispravanCSRFTokenOsvezi));
  }
  if (!control::PanelAllowed(cmd)) {
    return JsonError(http::status::not_found, i18n::T(lang, msg::kNepoznataKomandaPanel));
  }
  control::Request r;
  if (req.body.size() > 65536) return JsonError(http::status::bad_request, i18n::T(lang, msg::kZahtevJePrevelik));
  if (!req.body.empty()) {
    auto d = control::DecodeRequest(req.body);
    if (!d) return JsonError(http::status::bad_request, i18n::T(lang, msg::kNeispravanJSON));
    r = std::move(*d);
  }
  r.cmd = std::string(cmd);
  r.by.clear();  // the handler names the actor, never the browser
  r.client = client;
  r.lang = lang;
  if (!handler) return JsonError(http::status::ok, i18n::T(lang, msg::kPanelNijePovezan));
  Result<control::Value> v = handler(user, r);
  if (!v) return JsonError(http::status::ok, i18n::Text(lang, v.error().message()));
  if (lang == "en" && v->has_value()) {
    auto text = v->Encode();
    if (text) return JsonOkRaw(i18n::JSON(lang, *text));
  }
  return JsonOk(*v);
}

std::string AssetURL(std::string_view base, std::string_view version, std::string_view name) {
  if (!base.empty()) return fmt::format("{}?a={}&v={}", base, name, version);
  if (name.starts_with("fonts/")) return fmt::format("/assets/{}", name);
  return fmt::format("/assets/{}?v={}", name, version);
}

std::string AppURL(std::string_view base, std::string_view csrf, std::string_view name) {
  if (name == "api") return base.empty() ? "/api/" : fmt::format("{}?t={}&api=", base, csrf);
  if (name == "setup") return base.empty() ? "/setup" : fmt::format("{}?ui=setup", base);
  return base.empty() ? "/" : fmt::format("{}?ui=1", base);
}

std::string Initial(std::string_view text) {
  if (text.empty()) return "?";
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) return std::string(text.substr(0, 1));
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
  const std::string bad = "\xEF\xBF\xBD";
  if (n == 0 || text.size() < n) return bad;
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return std::string(text.substr(0, n));
}

}  // namespace kelbo::webui
