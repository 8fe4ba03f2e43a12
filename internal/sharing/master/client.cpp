/*
 * Carries requests to the master over one reused curl handle and turns every outcome into a
 * Result. The constructor loads libcurl and sets the options that hold for the handle's whole
 * life; Do adds those of a single request, performs it and words its failure. Changes and
 * SendReport build path and body, go through Do and decode the JSON answer. When a fingerprint is
 * configured, an OpenSSL callback judges the certificate during the handshake and leaves its
 * verdict in the shared Curl record, where Do picks it up.
 */
#include "master/client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "dynlib/curl.h"
#include "jsonr/decode.h"
#include "quote/quote.h"
#include "strs/strs.h"

namespace kelbo::master {
namespace {

// "AB:cd:..." or "abcd..." as 64 upper-case hex digits, as given otherwise.
std::string NormalFingerprint(std::string_view fp) {
  // Brings the configured text into the form LeafDigest produces, so that the two compare as plain
  // strings: "ab:cd" becomes "ABCD". Length and digits are not checked here; a text of another
  // shape matches no certificate. An empty one stays empty and selects the ordinary verification.
  std::string out;
  out.reserve(fp.size());
  for (char c : fp) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// SHA-256 over the certificate's DER form, two digits a byte, high half first: 0xAF gives "AF", 32
// bytes give 64 digits. A failed digest returns an empty string, which counts as a mismatch,
// because Verify is installed only when the wanted fingerprint is not empty.
std::string LeafDigest(X509* leaf) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf, EVP_sha256(), md, &n) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Keeps the first letter and lowers the rest for the error texts: "GET" becomes "Get".
std::string Verb(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Whole seconds are written as such, anything else in milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string Span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// The handle and what its callbacks share. The pin check runs inside the
// handshake, so its verdict is kept here and becomes the request's error
// in place of curl's general words for a failed handshake.
struct Client::Curl {
  const dynlib::Curl* lib = nullptr;  // null: not opened, see missing
  std::optional<Error> missing;
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  // A copy of Client::want_, since the callbacks are handed only this record.
  std::string want;
  std::string verdict;  // of the last handshake's pin check; empty: none or passed

  ~Curl() {
    // A handle exists only if lib was set, so lib needs no check. The handle goes first because it
    // still refers to the header list, which curl does not copy.
    if (h != nullptr) lib->easy_cleanup(h);
    if (headers != nullptr) lib->slist_free_all(headers);
  }

  // Replaces the chain and name checks of every handshake of the handle.
  static CURLcode OnContext(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The handle has curl's own peer check switched off, and under SSL_VERIFY_NONE a client
    // handshake goes on whatever the verification says. This setting makes the 0 returned by
    // Verify end it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Curl::Verify, user);
    return CURLE_OK;
  }

  static int Verify(X509_STORE_CTX* store, void* user) {
    auto* c = static_cast<Curl*>(user);
    // Borrowed from the store, so it is not freed here.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
      c->verdict = std::string(kNoCertificate);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    if (LeafDigest(leaf) != c->want) {
      c->verdict = std::string(kPinMismatch);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
};

namespace {

// One request's body and its callbacks' state.
struct Transfer {
  const dynlib::Curl* lib = nullptr;
  CURL* h = nullptr;
  std::stop_token stop;
  std::string* answer = nullptr;  // a 200's body; null: not read
  std::string refusal;            // the head of any other status's body
  bool cut = false;               // the refusal's body was cut short on purpose
  bool too_big = false;
};

// Called by curl once for each piece of the body, after the headers, so the status is already
// known. Returning anything but the piece's length makes curl end the transfer with
// CURLE_WRITE_ERROR; `cut` and `too_big` tell Do which of the two reasons it was.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  t->lib->easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // The subtraction cannot wrap: once the text is full the transfer ends, so there is still room
    // on entry. With 250 bytes held and 100 arriving, 50 are taken and the rest is dropped.
    t->refusal.append(data, std::min(len, Client::kRefusalText - t->refusal.size()));
    if (t->refusal.size() < Client::kRefusalText) return len;
    t->cut = true;
    return 0;  // nothing more of it is wanted
  }
  if (t->answer == nullptr) return len;
  // Checked before appending, so the answer never grows past the bound; a body of exactly
  // kMaxAnswer bytes still passes.
  if (t->answer->size() + len > Client::kMaxAnswer) {
    t->too_big = true;
    return 0;
  }
  t->answer->append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 aborts the transfer. Curl calls this while no data moves too, so a stop
  // request also ends the wait for a silent master.
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Client::Client(std::string_view url, std::string node, std::string key, std::string_view fingerprint,
               std::chrono::milliseconds timeout)
    : url_(url), node_(std::move(node)), key_(std::move(key)), want_(NormalFingerprint(fingerprint)),
      timeout_(timeout), curl_(std::make_unique<Curl>()) {
  // Paths passed to Do begin with "/", so the base address must not end with one.
  if (url_.ends_with('/')) url_.pop_back();
  curl_->want = want_;
  Result<const dynlib::Curl*> lib = dynlib::LoadCurl();
  if (!lib) {
    // A constructor has no result to return, so the error is kept and Do reports it for every
    // request.
    curl_->missing = lib.error();
    return;
  }
  const dynlib::Curl& curl = **lib;
  curl_->lib = &curl;
  curl_->h = curl.easy_init();
  CURL* h = curl_->h;
  if (h == nullptr) return;
  // A name with nothing after the colon removes a header curl would add by itself. Without
  // "Expect:" curl could hold back a larger body while it waits for the server's "100 Continue".
  for (const std::string& line : {"Authorization: Bearer " + key_, "X-Kelbo-Node: " + node_,
                                  std::string("Content-Type: application/json"), std::string("Expect:"),
                                  std::string("Accept:")}) {
    // Curl copies the line, so the temporary strings may go; the list itself must live as long as
    // the handle uses it.
    curl_->headers = curl.slist_append(curl_->headers, line.c_str());
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, curl_->headers);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // "" switches every proxy off, those of the environment included.
  curl.easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so the node's key goes to the configured address only; Do reports
  // a 302 as "master: HTTP 302".
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This is the lowest version accepted, not the only one.
  curl.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  // Curl calls the progress callback only with this switched off; without it a stop request would
  // go unnoticed.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  if (want_.empty()) {
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    // The pin alone decides: issuer, names and dates do not matter. Every
    // new connection is checked again: no session is resumed.
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl.easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Curl::OnContext);
    // The record sits on the heap behind curl_, so its address stays valid for as long as the
    // handle.
    curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, curl_.get());
  }
}

// Defined here because unique_ptr needs the complete Curl to delete it, and the header only
// declares it.
Client::~Client() = default;

Result<void> Client::Do(std::stop_token stop, std::string_view method, std::string_view path,
                        const std::string* body, std::string* answer) {
  const std::string url = url_ + std::string(path);
  if (curl_->missing) return Errorf("{} {}: {}", Verb(method), quote::Quote(url), curl_->missing->message());
  CURL* h = curl_->h;
  if (h == nullptr) return Errorf("{} {}: curl nije inicijalizovan", Verb(method), quote::Quote(url));
  const dynlib::Curl& curl = *curl_->lib;
  Transfer t{.lib = &curl, .h = h, .stop = stop, .answer = answer};
  // Nothing of an earlier answer stays behind. After a failed transfer the string may hold part of
  // a body, so it counts only on success.
  if (answer != nullptr) answer->clear();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  // The handle outlives `t`, so this pointer and the next are set anew for each request.
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The presence of a body decides what is sent, POST or GET; `method` itself goes into the error
  // texts. Curl does not copy the posted bytes, so *body must stay unchanged until easy_perform
  // returns.
  if (body != nullptr) {
    curl.easy_setopt(h, CURLOPT_POST, 1L);
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    // Needed on a reused handle, which would otherwise still be set to POST after a report.
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // A request on a connection kept open makes no handshake, so an old verdict would be taken for
  // the cause of an unrelated failure.
  curl_->verdict.clear();

  const CURLcode rc = curl.easy_perform(h);
  // The buffer ends with this call while the handle lives on, so curl must forget it.
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // A write error after a deliberate cut is no failure of the transfer: the status and enough of
  // the refusal are there, and the check below reports them.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    std::string cause;
    // The most specific cause comes first. Curl's code for a refused pin, a stop or an oversized
    // answer is a general one, so its own words are used only when none of the known reasons
    // applies.
    if (!curl_->verdict.empty()) {
      cause = curl_->verdict;
    } else if (stop.stop_requested()) {
      cause = "zahtev je prekinut";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = "master nije odgovorio za " + Span(timeout_);
    } else if (t.too_big) {
      cause = fmt::format("odgovor mastera je veći od {} bajtova", kMaxAnswer);
    } else {
      cause = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
    }
    return Errorf("{} {}: {}", Verb(method), quote::Quote(url), cause);
  }
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Trimming comes after the cut: two spaces followed by 998 letters leave 300 bytes, of which 298
  // letters are shown.
  if (status != 200) return Errorf("master: HTTP {}: {}", status, strs::Trim(t.refusal));
  return Ok();
}

Result<api::Changes> Client::Changes(std::stop_token stop, uint64_t since, uint64_t walk) {
  std::string body;
  std::string path = "/api/v1/changes?since=" + std::to_string(since);
  // A walk of 0 means none is under way and is left out: since 7 alone gives
  // "/api/v1/changes?since=7", with walk 3 "&walk=3" follows.
  if (walk != 0) path += "&walk=" + std::to_string(walk);
  if (Result<void> r = Do(stop, "GET", path, nullptr, &body); !r) {
    return Fail(r.error());
  }
  // Two steps with separate errors: text that is no JSON is reported with its byte offset, valid
  // JSON of the wrong shape by the decoder's message.
  auto tree = jsonr::ReadWhole(body);
  if (!tree) return Errorf("master: odgovor nije ispravan JSON (bajt {}: {})", tree.error().offset, tree.error().what);
  Result<api::Changes> c = jsonr::Decode<api::Changes>(tree->root(), "odgovor");
  if (!c) return Errorf("master: neispravan odgovor: {}", c.error().message());
  return c;
}

Result<api::ReportAnswer> Client::SendReport(std::stop_token stop, const api::Report& report) {
  // Encoded before anything is sent, so a report that cannot be written fails without a request.
  Result<std::string> body = jsonw::Encode(report);
  if (!body) return Fail(body.error());
  std::string answer;
  if (Result<void> r = Do(stop, "POST", "/api/v1/report", &*body, &answer); !r) return Fail(r.error());
  auto tree = jsonr::ReadWhole(answer);
  if (!tree) return Errorf("master: odgovor nije ispravan JSON (bajt {}: {})", tree.error().offset, tree.error().what);
  Result<api::ReportAnswer> a = jsonr::Decode<api::ReportAnswer>(tree->root(), "odgovor");
  if (!a) return Errorf("master: neispravan odgovor: {}", a.error().message());
  return a;
}

}  // namespace kelbo::master
