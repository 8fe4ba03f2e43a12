#include "httpin/parse.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace kelbo::httpin {
namespace {

constexpr size_t npos = std::string_view::npos;

// Empties *req but keeps the strings' buffers for the next line.
void Clear(Request* req) {
  req->Peer = ipx::Addr();
  req->Client = ipx::Addr();
  req->Vhost.clear();
  req->Method.clear();
  req->URI.clear();
  req->Query.clear();
  req->Status = 0;
  req->UA.clear();
}

// A decimal integer with an optional sign, filling the whole text; 0 for
// anything else.
int Status(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// False when text cannot be an address whatever ParseAddr makes of it: a
// byte before any zone that no address text holds. Failed parses build an
// error message, which vhost tokens and "-" fields would pay for per line.
bool MaybeAddr(std::string_view text) {
  for (char c : text) {
    if (c == '%') return true;
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == ':' || c == '.' || c == '[' || c == ']' || c == ' ' || c == '\t' ||
                    c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if (!ok) return false;
  }
  return !text.empty();
}

std::optional<ipx::Addr> Addr(std::string_view text) {
  if (!MaybeAddr(text)) return std::nullopt;
  Result<ipx::Addr> a = ipx::ParseAddr(text);
  if (!a) return std::nullopt;
  return *std::move(a);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of n digits at text[at...], or -1 when any is not a digit.
int Digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

// 1..12 for an English month abbreviation in any letter case, else 0.
int Month(std::string_view text) {
  static constexpr std::string_view kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() != 3) return 0;
  char low[3];
  for (int i = 0; i < 3; ++i) {
    const char c = text[i];
    low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(low, 3) == kNames[i]) return i + 1;
  }
  return 0;
}

// The access-log time "02/Jan/2006:15:04:05 -0700" (hour of one or two
// digits), the whole text and nothing else.
bool ParseLogTime(std::string_view s, LogTime* out) {
  const int day = Digits(s, 0, 2);
  if (day < 0 || s.size() < 3 || s[2] != '/') return false;
  const int month = Month(s.substr(3, 3));
  if (month == 0 || s.size() < 7 || s[6] != '/') return false;
  const int year = Digits(s, 7, 4);
  if (year < 0 || s.size() < 12 || s[11] != ':') return false;
  size_t at = 12;
  const size_t hour_len = at + 1 < s.size() && IsDigit(s[at + 1]) ? 2 : 1;
  const int hour = Digits(s, at, hour_len);
  at += hour_len;
  if (hour < 0 || at >= s.size() || s[at] != ':') return false;
  const int minute = Digits(s, at + 1, 2);
  at += 3;
  if (minute < 0 || at >= s.size() || s[at] != ':') return false;
  const int second = Digits(s, at + 1, 2);
  at += 3;
  if (second < 0 || s.size() != at + 6 || s[at] != ' ') return false;
  const char sign = s[at + 1];
  const int off_h = Digits(s, at + 2, 2);
  const int off_m = Digits(s, at + 4, 2);
  if ((sign != '+' && sign != '-') || off_h < 0 || off_m < 0) return false;
  if (day < 1 || month < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59 || off_h > 23 || off_m > 59) {
    return false;
  }
  const int offset = (sign == '-' ? -1 : 1) * (off_h * 3600 + off_m * 60);
  const int64_t local =
      timex::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  out->time = timex::Time::FromUnix(local - offset);
  out->offset_seconds = offset;
  return true;
}

// The index of the double quote that closes a quoted text starting at
// `from`; a backslash makes the scan skip the byte after it.
size_t ClosingQuote(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return npos;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first word of s, words separated by white space.
std::string_view FirstWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !IsSpace(s[j])) ++j;
  return s.substr(i, j - i);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every "%XX" of p into *out; false (and *out untouched) when any
// "%" lacks two hex digits, so a half-encoded path is matched as written.
bool PercentDecode(std::string_view p, std::string* out) {
  for (size_t i = p.find('%'); i != npos; i = p.find('%', i + 3)) {
    if (i + 2 >= p.size() || HexValue(p[i + 1]) < 0 || HexValue(p[i + 2]) < 0) return false;
  }
  out->clear();
  out->reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%') {
      out->push_back(static_cast<char>(HexValue(p[i + 1]) * 16 + HexValue(p[i + 2])));
      i += 2;
    } else {
      out->push_back(p[i]);
    }
  }
  return true;
}

// Lexical cleaning of a path that begins with "/": one slash between
// elements, "." elements gone, ".." removing the element before it (and
// nothing at the root), no trailing slash except for the root.
std::string CleanRooted(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      const size_t slash = out.rfind('/');
      if (slash != npos) out.resize(slash);
      continue;
    }
    out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

// Whether p holds "//" or "/.": one pass instead of a search for each.
bool NeedsCleaning(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.')) return true;
  }
  return false;
}

}  // namespace

bool Parse(std::string_view line, Request* req) {
  std::string_view f[9];
  size_t n = 0;
  size_t pos = 0;
  while (n < 8) {
    const size_t tab = line.find('\t', pos);
    if (tab == npos) break;
    f[n++] = line.substr(pos, tab - pos);
    pos = tab + 1;
  }
  f[n++] = line.substr(pos);
  std::string_view& last = f[n - 1];
  while (!last.empty() && (last.back() == '\r' || last.back() == '\n')) last.remove_suffix(1);

  Clear(req);
  if (n < 7) return false;
  std::optional<ipx::Addr> peer = Addr(f[1]);
  if (!peer) return false;
  req->Peer = *std::move(peer);
  // Most records name no other client: the same text parses the same.
  if (f[2] == f[1]) {
    req->Client = req->Peer;
  } else {
    std::optional<ipx::Addr> client = Addr(f[2]);
    req->Client = client ? *std::move(client) : req->Peer;
  }
  req->Vhost.assign(f[3]);
  req->Method.assign(f[4]);
  req->URI.assign(f[5]);
  req->Status = Status(f[6]);
  if (n >= 8 && f[7] != "-") req->UA.assign(f[7]);
  if (n >= 9) {
    std::string_view q = f[8];
    if (!q.empty() && q.front() == '?') q.remove_prefix(1);
    req->Query.assign(q);
  }
  return true;
}

std::optional<std::string_view> StripSyslog(std::string_view datagram) {
  if (datagram.empty() || datagram.front() != '<') return datagram;
  constexpr std::string_view kTag = " kelbo: ";
  const size_t at = datagram.find(kTag);
  if (at == npos) return std::nullopt;
  return datagram.substr(at + kTag.size());
}

bool ParseCombined(std::string_view line, Request* req, LogTime* time) {
  Clear(req);
  *time = LogTime{};
  auto bad = [&] {
    Clear(req);
    *time = LogTime{};
    return false;
  };

  size_t sp = line.find(' ');
  if (sp == npos) return false;
  const std::string_view first = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  if (std::optional<ipx::Addr> a = Addr(first)) {
    req->Peer = *std::move(a);
  } else {
    sp = rest.find(' ');
    if (sp == npos) return false;
    std::optional<ipx::Addr> b = Addr(rest.substr(0, sp));
    if (!b) return false;
    req->Peer = *std::move(b);
    const size_t colon = first.rfind(':');
    req->Vhost.assign(colon != npos && colon >= 1 ? first.substr(0, colon) : first);
    rest = rest.substr(sp + 1);
  }
  req->Client = req->Peer;

  const size_t lb = rest.find('[');
  const size_t rb = rest.find(']');
  if (lb == npos || rb == npos || rb < lb) return bad();
  if (!ParseLogTime(rest.substr(lb + 1, rb - lb - 1), time)) return bad();

  const std::string_view after = rest.substr(rb + 1);
  const size_t open = after.find('"');
  if (open == npos) return bad();
  const size_t close = ClosingQuote(after, open + 1);
  if (close == npos) return bad();
  const std::string_view request = after.substr(open + 1, close - open - 1);
  const std::string_view tail = after.substr(close + 1);

  const size_t sp1 = request.find(' ');
  if (sp1 == npos) {
    req->Method.assign(request);
  } else {
    req->Method.assign(request.substr(0, sp1));
    std::string_view target = request.substr(sp1 + 1);
    target = target.substr(0, target.find(' '));
    const size_t q = target.find('?');
    if (q != npos) req->Query.assign(target.substr(q + 1));
    req->URI = NormalizePath(target);
  }

  req->Status = Status(FirstWord(tail));

  // The user agent is the last quoted field; escaped quotes are not
  // recognised here.
  const size_t ua_end = tail.rfind('"');
  if (ua_end != npos && ua_end > 0) {
    const size_t ua_start = tail.rfind('"', ua_end - 1);
    if (ua_start != npos) {
      const std::string_view ua = tail.substr(ua_start + 1, ua_end - ua_start - 1);
      if (ua != "-") req->UA.assign(ua);
    }
  }
  return true;
}

std::string NormalizePath(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  if (p.starts_with("http://") || p.starts_with("https://")) {
    const size_t authority = p.find("//") + 2;
    const size_t slash = p.find('/', authority);
    p = slash == npos ? std::string_view("/") : p.substr(slash);
  }
  std::string out;
  if (p.find('%') == npos || !PercentDecode(p, &out)) out.assign(p);
  if (!out.empty() && out.front() == '/' && NeedsCleaning(out)) {
    const bool trailing = out.back() == '/';
    out = CleanRooted(out);
    if (trailing && out != "/") out.push_back('/');
  }
  return out;
}

std::string DeniedPath(std::string_view path) {
  constexpr size_t kMax = 200;
  path = path.substr(0, path.find('?'));
  std::string out(path);
  if (!out.empty() && out.front() == '/' && NeedsCleaning(out)) {
    const bool trailing = out.back() == '/';
    out = CleanRooted(out);
    if (trailing && out != "/") out.push_back('/');
  }
  size_t n = 0;
  while (n < out.size() && n < kMax) {
    const unsigned char c = static_cast<unsigned char>(out[n]);
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '"') break;
    ++n;
  }
  out.resize(n);
  return out;
}

}  // namespace kelbo::httpin
