#include "challenge/form.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "strs/strs.h"

namespace kelbo::challenge {

namespace {

bool ValidEscapes(std::string_view s) { return boost::urls::make_pct_string_view(s).has_value(); }

// Form decoding: "+" is a blank, %XX a byte.
bool Unescape(std::string_view in, std::string* out) {
  const boost::system::result<boost::urls::pct_string_view> s = boost::urls::make_pct_string_view(in);
  if (!s) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  *out = s->decode(opts);
  return true;
}

}  // namespace

bool Navigation(const NavHeaders& h) {
  if (h.sec_fetch_mode) return *h.sec_fetch_mode == "navigate";
  if (h.sec_fetch_dest) return *h.sec_fetch_dest == "document" || *h.sec_fetch_dest == "iframe";
  if (!h.accept || h.accept->empty() || h.accept->find("text/html") != std::string_view::npos) return true;
  if (*h.accept == "*/*") return !h.requested_with;
  return false;
}

std::string SafeReturn(std::string_view p) {
  if (p.empty() || p.size() > 2000 || p[0] != '/' || p.starts_with("//") || p.starts_with(kVerifyPath)) return "/";
  // Byte by byte: every byte of a multi-byte character is 128 or above, so
  // none of them is a control, DEL or backslash.
  for (char c : p) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '\\') return "/";
  }
  // A plain path: with "/" first there is no scheme, host or opaque part
  // left; what could still fail to parse is a bad escape in the path or
  // the fragment.
  const size_t q = p.find_first_of("?#");
  if (!ValidEscapes(p.substr(0, q))) return "/";
  const size_t hash = p.find('#');
  if (hash != p.npos && !ValidEscapes(p.substr(hash + 1))) return "/";
  return std::string(p);
}

std::string RefererPath(std::string_view referer, std::string_view host) {
  auto u = boost::urls::parse_uri_reference(referer);
  if (!u) return "/";
  std::string_view h = u->encoded_host_and_port();
  if (h.empty() || !strs::EqualFold(h, host)) return "/";
  std::string path(u->encoded_path());
  if (u->has_query()) {
    path += '?';
    path += u->encoded_query();
  }
  return SafeReturn(path);
}

std::string_view HostOnly(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t end = host.find("]:");
    if (end != host.npos && host.find(']') == end) return host.substr(1, end - 1);
    return host;
  }
  const size_t colon = host.find(':');
  if (colon == host.npos || host.find(':', colon + 1) != host.npos) return host;
  return host.substr(0, colon);
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == body.npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string k, v;
    if (!Unescape(pair.substr(0, eq), &k)) continue;
    if (eq != pair.npos && !Unescape(pair.substr(eq + 1), &v)) continue;
    out.emplace(std::move(k), std::move(v));  // the first value stays
  }
  return out;
}

int64_t NextAttempt(std::string_view a) {
  int64_t n = 0;
  std::string_view s = a;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || (a.starts_with('+') && s.starts_with('-'))) n = 0;
  if (n < 0) n = 0;
  if (n > 100) n = 100;
  return n + 1;
}

}  // namespace kelbo::challenge
