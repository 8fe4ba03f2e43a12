// One download of a feed over libcurl (OpenSSL, TLS 1.2 or newer; opened
// by the first download, see dynlib/curl.h), the cache file and its meta
// record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "dynlib/curl.h"
#include "feeds/feeds.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "statedir/statedir.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::feeds {
namespace {

constexpr std::string_view kFileScheme = "file://";

// What the callbacks of one transfer share.
struct Transfer {
  const dynlib::Curl* curl = nullptr;
  CURL* h = nullptr;
  const Context* ctx = nullptr;
  std::string body;
  // Stays 0 until the first body bytes arrive, because OnWrite fills it in. An answer without a
  // body never sets it.
  long status = 0;
  // OnWrite stops the transfer by returning 0 in two cases, and libcurl reports both as
  // CURLE_WRITE_ERROR. This flag and the next let Fetch tell them apart.
  bool too_big = false;
  bool enough = false;  // an error body reached its quoted length
};

// Must return the number of bytes taken; any smaller count makes libcurl end the transfer. A 200
// body is kept up to the cap, while another answer's body is kept just far enough to be quoted.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->status == 0) t->curl->easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status == 200) {
    // Counted here, as it arrives: an endless body never fills memory.
    if (t->body.size() + len > kMaxBody) {
      t->too_big = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
  // Cannot wrap below zero, since the transfer is ended as soon as the body holds 300 bytes. With
  // 290 held and 50 arriving, room is 10, ten bytes are added and the transfer stops.
  const size_t room = kMaxErrorBody - t->body.size();
  t->body.append(data, std::min(room, len));
  if (t->body.size() >= kMaxErrorBody) {
    t->enough = true;
    return 0;
  }
  return len;
}

// libcurl calls this regularly even while no data flows, so a stalled download still notices a
// stop request or the deadline. A non-zero return ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->stop.stop_requested()) return 1;
  if (std::chrono::steady_clock::now() >= t->ctx->deadline) return 1;
  return 0;
}

// The -1 selects the last request of a redirect chain, so validators come from the final answer
// and not from a redirect. The value belongs to the handle and is copied before the handle goes
// away.
std::string Header(const dynlib::Curl& curl, CURL* h, const char* name) {
  struct curl_header* out = nullptr;
  if (curl.easy_header(h, name, 0, CURLH_HEADER, -1, &out) != CURLHE_OK || out == nullptr) return {};
  return out->value != nullptr ? std::string(out->value) : std::string();
}

struct CurlDeleter {
  const dynlib::Curl* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct ListDeleter {
  const dynlib::Curl* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

Result<Fetched> FetchFile(std::string_view url) {
  const std::string path(url.substr(kFileScheme.size()));
  auto data = files::Read(path);
  if (!data) return Fail(data.error());
  Fetched f;
  f.data = std::move(*data);
  // Calling an empty std::function throws, so even a source with nothing to store gets a commit
  // that succeeds.
  f.commit = [] { return Ok(); };
  return f;
}

}  // namespace

Client NewClient() { return Client{}; }

// A member that is missing or no string reads as empty. Losing the validators this way costs one
// full download and is no error.
Meta ReadMeta(const std::string& path) {
  Meta m;
  auto text = files::Read(path);
  if (!text) return m;
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(*text);
  if (!tree || !tree->root().is_object()) return m;
  auto get = [&](const char* key) -> std::string {
    std::optional<jsonr::Value> x = tree->root().Find(key);
    if (!x || !x->is_string()) return {};
    return x->String();
  };
  m.etag = get("etag");
  m.last_modified = get("last_modified");
  m.url = get("url");
  return m;
}

Result<void> WriteMeta(const std::string& path, const Meta& m) {
  boost::json::object o;
  if (!m.etag.empty()) o["etag"] = m.etag;
  if (!m.last_modified.empty()) o["last_modified"] = m.last_modified;
  if (!m.url.empty()) o["url"] = m.url;
  const std::string text = boost::json::serialize(o);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errs::SysError("open", path, errno);
  // The mode given to open counts only for a newly created file and is reduced by the umask; this
  // sets it on an existing file too.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return errs::SysError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return errs::SysError("close", path, errno);
  return Ok();
}

std::string CacheURL(const std::string& cache_path) { return ReadMeta(cache_path + ".meta").url; }

Result<void> WriteSynced(const std::string& path, std::string_view data) {
  return files::WriteAtomic(path, data, {.mode = 0600, .sync = true, .temp_path = path + ".tmp"});
}

Result<Fetched> Fetch(const Context& ctx, const Client& client, const std::string& cache_path,
                      std::string_view user_agent, std::string_view url, std::string_view type,
                      std::string_view api_key) {
  if (url.starts_with(kFileScheme)) return FetchFile(url);
  const bool keyed = type == "abuseipdb";
  // The key is an account secret: never in the clear.
  if (keyed && !url.starts_with("https://")) {
    return Error("abuseipdb lista mora imati https:// adresu (ključ se ne šalje nešifrovano)");
  }
  Result<const dynlib::Curl*> lib = dynlib::LoadCurl();
  if (!lib) return Fail(lib.error());
  const dynlib::Curl& curl = **lib;
  std::unique_ptr<CURL, CurlDeleter> h(curl.easy_init(), CurlDeleter{&curl});
  if (!h) return Error("curl: nije inicijalizovan");

  const std::string meta_path = cache_path + ".meta";
  const Meta meta = ReadMeta(meta_path);
  auto cached = files::Read(cache_path);
  // Validators are sent only when the body they describe has been read, so a 304 can be answered
  // from memory. A record without a url is accepted for whichever url is asked.
  const bool usable = cached.has_value() && (meta.url.empty() || meta.url == url);

  curl_slist* raw = nullptr;
  // slist_append copies the text, so temporary strings may be passed, and it returns the list's
  // head.
  auto add = [&](const std::string& line) { raw = curl.slist_append(raw, line.c_str()); };
  if (keyed) {
    add(fmt::format("Key: {}", api_key));
    add("Accept: text/plain");
  }
  if (usable && !meta.etag.empty()) add("If-None-Match: " + meta.etag);
  if (usable && !meta.last_modified.empty()) add("If-Modified-Since: " + meta.last_modified);
  std::unique_ptr<curl_slist, ListDeleter> headers(raw, ListDeleter{&curl});

  Transfer t;
  t.curl = &curl;
  t.h = h.get();
  t.ctx = &ctx;
  // A string_view need not end in a zero byte, which libcurl's string options require.
  const std::string url_text(url);
  const std::string agent(user_agent);
  char errbuf[CURL_ERROR_SIZE] = {0};

  long timeout_ms = static_cast<long>(client.timeout.count());
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
    // The shorter of the two limits wins: 90000 ms with 30 s left gives 30000. A deadline already
    // past gives a negative rest, raised to 1 because libcurl takes 0 as no timeout.
    timeout_ms = std::min<long>(timeout_ms, std::max<long>(1, static_cast<long>(left.count())));
  }

  CURL* c = h.get();
  curl.easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, client.ca_file.c_str());
  // A keyed feed follows no redirect: the key would go to whatever host the
  // answer names. A plain list follows up to ten, over http(s) only.
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, keyed ? 0L : 1L);
  curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback is off by default; without this line OnProgress would not run and a stop
  // request would go unnoticed.
  curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl.easy_perform(c);
  // Tested before rc, since the oversized body also shows up as a write error and would get a
  // generic text below.
  if (t.too_big) return Error(std::string(msg::kListaJeVecaOd));
  // An error body cut at its quoted length is no failure of the transfer; it goes on to the HTTP
  // status report at the end.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.enough)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.stop.stop_requested()) return Error("preuzimanje prekinuto");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("preuzimanje je trajalo predugo");
    std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
    return Error(fmt::format("{}: {}", url_text, text));
  }
  long status = 0;
  // Asked again because t.status is still 0 when no body came, as with a 304.
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  Fetched f;
  f.commit = [] { return Ok(); };
  // A 304 without a usable cache has no data to give and falls through to the HTTP error.
  if (status == 304 && usable) {
    f.data = std::move(*cached);
    f.not_modified = true;
    return f;
  }
  if (status == 200) {
    // The headers are read now, while the handle lives; the commit may run long after it is gone
    // and carries its own copies.
    Meta next{.etag = Header(curl, c, "ETag"), .last_modified = Header(curl, c, "Last-Modified"), .url = url_text};
    f.data = std::move(t.body);
    // The commit writes its own copy: the caller may move the data away.
    f.commit = [cache_path, meta_path, next, data = f.data]() -> Result<void> {
      if (auto r = statedir::MakeDirOf(cache_path); !r) return r;
      // The cache is replaced before the meta record, so a failed replacement leaves the old
      // validators beside the old body. In the other order, a later 304 could confirm a body that
      // was never stored.
      if (auto r = WriteSynced(cache_path, data); !r) return r;
      return WriteMeta(meta_path, next);
    };
    return f;
  }
  return Errorf("HTTP {}: {}", status, strs::Trim(t.body));
}

}  // namespace kelbo::feeds
