#include "update/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <boost/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "dynlib/curl.h"
#include "files/files.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::update {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidVersion(std::string_view v) {
  // digits, point, digits, point, digits: checked by hand, a regular
  // expression would cost more than the check.
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++groups;
    if (i == v.size()) return groups == 3;
    if (v[i] != '.' || groups == 3) return false;
    ++i;
  }
}

int64_t Number(std::string_view piece) {
  if (auto dash = piece.find('-'); dash != std::string_view::npos) piece = piece.substr(0, dash);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return n;
}

struct CurlDeleter {
  const dynlib::Curl* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct ListDeleter {
  const dynlib::Curl* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

// What the callbacks of one request share.
struct Transfer {
  const dynlib::Curl* curl = nullptr;
  CURL* h = nullptr;
  const Context* ctx = nullptr;
  const Body* body = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool begun = false;
  std::optional<Error> failure;  // the body's own error
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  t->curl->easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return len;  // the body of a refusal is not wanted
  if (!t->begun) {
    t->begun = true;
    if (t->body->begin) {
      if (auto r = t->body->begin(); !r) {
        t->failure = r.error();
        return 0;
      }
    }
  }
  if (auto r = t->body->write(std::string_view(data, len)); !r) {
    t->failure = r.error();
    return 0;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->stop.stop_requested()) return 1;
  if (std::chrono::steady_clock::now() >= t->deadline) return 1;
  return 0;
}

timex::Time HTTPDate(const dynlib::Curl& curl, const std::string& text) {
  if (text.empty()) return {};
  // curl_getdate reads the three HTTP forms (RFC 1123, RFC 850, asctime).
  time_t t = curl.getdate(text.c_str(), nullptr);
  if (t == -1) return {};
  return timex::Time::FromUnix(t);
}

std::string Header(const dynlib::Curl& curl, CURL* h, const char* name) {
  struct curl_header* out = nullptr;
  if (curl.easy_header(h, name, 0, CURLH_HEADER, -1, &out) != CURLHE_OK || out == nullptr) return {};
  return out->value != nullptr ? std::string(out->value) : std::string();
}

std::string SchemeOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  return std::string(u->scheme());
}

}  // namespace

Result<Release> ParseVersionFile(std::string_view data) {
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text.push_back(data[i]);
  }
  std::vector<std::string_view> lines;
  for (std::string_view rest = text;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  size_t first = lines.size();
  std::string_view line;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = TrimSpace(lines[i]);
    if (l.starts_with(kBOM)) l = TrimSpace(l.substr(kBOM.size()));
    if (l.empty()) continue;
    first = i;
    line = l;
    break;
  }
  if (first == lines.size()) return errs::Error(msg::F(msg::kJePrazan, kVersionFile));
  std::string_view v = line;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  if (!ValidVersion(v)) {
    return errs::Error(msg::F(msg::kPrviRedMoraBiti, kVersionFile, line));
  }
  Release r;
  r.version = std::string(v);
  std::string notes;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (i > first + 1) notes.push_back('\n');
    notes.append(lines[i]);
  }
  r.notes = std::string(TrimSpace(notes));
  return r;
}

std::array<int64_t, 3> Parts(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    std::string_view piece = version.substr(0, dot);
    out[static_cast<size_t>(i)] = Number(piece);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto x = Parts(a), y = Parts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return false;
}

std::string MaskURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_password()) return std::string(text);
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

Result<std::string> Source::Resolve(std::string_view name) const {
  auto parsed = boost::urls::parse_uri(base_);
  if (!parsed) return Errorf("adresa {}: {}", quote::Quote(MaskURL(base_)), parsed.error().message());
  boost::urls::url base(*parsed);
  if (base.encoded_path().empty() || !base.encoded_path().ends_with('/')) {
    base.set_encoded_path(std::string(base.encoded_path()) + "/");
  }
  auto ref = boost::urls::parse_uri_reference(name);
  if (!ref) return Errorf("ime {}: {}", quote::Quote(name), ref.error().message());
  boost::urls::url out;
  if (auto r = boost::urls::resolve(base, *ref, out); !r) {
    return Errorf("ime {}: {}", quote::Quote(name), r.error().message());
  }
  const std::string text(out.buffer());
  if (out.scheme() != "https" && out.scheme() != "file") {
    return errs::Error(msg::F(msg::kAdresaNijeHttpsNi, MaskURL(text)));
  }
  return text;
}

Result<timex::Time> Source::Open(const Context& ctx, std::string_view name, const Body& body) const {
  auto url = Resolve(name);
  if (!url) return Fail(url.error());
  auto parsed = boost::urls::parse_uri(*url);
  if (parsed->scheme() == "file") return OpenFile(*url, std::string(parsed->path()), body);
  return OpenHTTPS(ctx, *url, body);
}

Result<timex::Time> Source::OpenFile(const std::string& url, const std::string& path, const Body& body) const {
  auto fd = files::OpenRegular(path);
  if (!fd) {
    if (fd.error().Is(errs::kNotExist)) return Error(kNotFound, fmt::format("{}: {}", MaskURL(url), kNotFoundText));
    return Fail(fd.error());
  }
  struct stat st{};
  timex::Time mtime;
  if (fstat(fd->get(), &st) == 0) {
    mtime = timex::Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  if (body.begin) {
    if (auto r = body.begin(); !r) return Fail(r.error());
  }
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::SysError("read", path, errno);
    if (n == 0) break;
    if (auto r = body.write(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return Fail(r.error());
  }
  return mtime;
}

Result<timex::Time> Source::OpenHTTPS(const Context& ctx, const std::string& first, const Body& body) const {
  Result<const dynlib::Curl*> lib = dynlib::LoadCurl();
  if (!lib) return Fail(lib.error());
  const dynlib::Curl& curl = **lib;
  // One deadline over the whole chain of redirects and the body.
  auto deadline = std::chrono::steady_clock::now() + client_.timeout;
  deadline = std::min(deadline, ctx.deadline);

  curl_slist* raw = nullptr;
  for (const char* line : {"User-Agent: kelbo-update", "Cache-Control: no-cache", "Accept-Encoding: identity",
                           "Accept:"}) {
    raw = curl.slist_append(raw, line);
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw, ListDeleter{&curl});

  std::string url = first;
  // Redirects are followed here, not by curl, so that each target is
  // checked and the refusals read as the operator expects.
  for (int requests = 1;; ++requests) {
    std::unique_ptr<CURL, CurlDeleter> h(curl.easy_init(), CurlDeleter{&curl});
    if (!h) return Error("curl: nije inicijalizovan");
    CURL* c = h.get();
    Transfer t;
    t.curl = &curl;
    t.h = c;
    t.ctx = &ctx;
    t.body = &body;
    t.deadline = deadline;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    curl.easy_setopt(c, CURLOPT_URL, url.c_str());
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!client_.ca_file.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, client_.ca_file.c_str());
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl.easy_perform(c);
    if (t.failure) return Fail(*t.failure);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.stop.stop_requested()) return Error("preuzimanje prekinuto");
      if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
        return Errorf("Get {}: preuzimanje je trajalo predugo", quote::Quote(MaskURL(url)));
      }
      std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
      return Errorf("Get {}: {}", quote::Quote(MaskURL(url)), text);
    }
    long status = 0;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (!t.begun && body.begin) {
        if (auto r = body.begin(); !r) return Fail(r.error());
      }
      return HTTPDate(curl, Header(curl, c, "Last-Modified"));
    }
    if (status == 404) return Error(kNotFound, fmt::format("{}: HTTP 404: {}", MaskURL(url), kNotFoundText));
    char* target = nullptr;
    curl.easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
    if (status < 300 || status > 399 || target == nullptr) return Errorf("{}: HTTP {}", MaskURL(url), status);
    const std::string next(target);
    if (SchemeOf(next) != "https") {
      return Errorf("Get {}: preusmerenje na {} nije https://, odbijeno", quote::Quote(MaskURL(next)),
                    quote::Quote(MaskURL(next)));
    }
    if (requests >= 5) return Errorf("Get {}: previše preusmerenja", quote::Quote(MaskURL(next)));
    url = next;
  }
}

Result<Release> Source::Latest(const Context& ctx) const {
  std::string data;
  Body body{.begin = nullptr, .write = [&](std::string_view b) -> Result<void> {
              // One byte past the cap is enough to tell "too large".
              data.append(b.substr(0, kMaxVersionFile + 1 - data.size()));
              if (data.size() > kMaxVersionFile) return errs::Error(msg::F(msg::kJeVeciOdBajtova, kVersionFile, kMaxVersionFile));
              return Ok();
            }};
  auto mtime = Open(ctx, kVersionFile, body);
  if (!mtime) return Fail(mtime.error());
  if (!data.empty() && data.front() == '<') {
    return errs::Error(msg::F(msg::kServerJeVratioHTML, kVersionFile));
  }
  auto r = ParseVersionFile(data);
  if (!r) return Fail(r.error());
  r->date = *mtime;
  return r;
}

}  // namespace kelbo::update
