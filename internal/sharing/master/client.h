// The node's side of the master API: the records a node posts and pulls,
// and the HTTPS client that carries them.
//
// The client trusts the master either through the ordinary checks (a chain
// to the system's roots and the URL's host name) or, when a fingerprint is
// configured, only through the SHA-256 of the leaf certificate's DER form:
// the fingerprint that `kelbo master-node add` prints. Proxy settings of the
// environment are never used: the master is reached directly.
//
// A Client belongs to one thread at a time (the master link's loop); it
// keeps its connection for reuse between requests. The records are plain
// values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "jsonw/encode.h"
#include "timex/time.h"
#include "msg/msg.h"

namespace kelbo::master {

// The records exchanged with the master. JSON keys as the members are
// named; readers ignore members they do not know, and a missing or null
// list reads as empty.
namespace api {

// One decision a node reports.
struct Decision {
  std::string subject;  // address "/" length, also for a single address
  std::string list;     // "block" or "grey"
  std::string rule;     // the entry's source, ":", its rule
  timex::Time expires;  // zero: no end
};
BOOST_DESCRIBE_STRUCT(Decision, (), (subject, list, rule, expires))

// The body of "POST /api/v1/report". Both lists are always written.
struct Report {
  std::vector<Decision> decisions;
  std::vector<std::string> unblocks;  // subjects, address "/" length
};
BOOST_DESCRIBE_STRUCT(Report, (), (decisions, unblocks))

// The answer of a report; an earlier master sends `accepted` alone.
struct ReportAnswer {
  int64_t accepted = 0;
  int64_t over_quota = 0;  // refused: the node holds its most
  std::string reason;      // the master's words for it
};
BOOST_DESCRIBE_STRUCT(ReportAnswer, (), (accepted, over_quota, reason))

// One decision the master holds.
struct Shared {
  std::string subject;  // canonical: masked address "/" length
  std::string list;
  std::string rule;  // the first reporter's source ":" rule
  std::string node;  // the first reporter
  std::vector<std::string> reporters;
  timex::Time expires;  // zero: no end
  uint64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(Shared, (), (subject, list, rule, node, reporters, expires, version))

// The answer of "GET /api/v1/changes?since=N".
struct Changes {
  uint64_t version = 0;  // the master's version when it answered, or the page's last
  bool full = false;     // the upserts are the whole table (its first page); no removals
  std::vector<Shared> upserts;
  std::vector<std::string> removals;  // subjects the master removed
  bool more = false;                  // another page follows from `version`
  uint64_t walk = 0;                  // a full walk's cursor, sent back with its next page
};
BOOST_DESCRIBE_STRUCT(Changes, (), (version, full, upserts, removals, more, walk))

}  // namespace api

// The pin check's verdicts: the handshake fails with one of them.
inline constexpr std::string_view kNoCertificate = msg::kMasterNijePoslaoSertifikat;
inline constexpr std::string_view kPinMismatch = msg::kOtisakSertifikataMasteraSe;

class Client {
 public:
  // How long one request may take, connection included.
  static constexpr std::chrono::seconds kTimeout{30};
  // The largest answer body read; a larger one fails the request.
  static constexpr size_t kMaxAnswer = size_t{128} << 20;
  // How much of a refusal's body goes into the error.
  static constexpr size_t kRefusalText = 300;

  // url: the master's "https://" base address (one trailing "/" is
  // dropped); node and key: this node's name and key; fingerprint: the
  // master certificate's SHA-256, any letter case, with or without ":"
  // between the pairs; empty: the ordinary verification. timeout: tests
  // only. Never fails; a client that curl cannot make, or without libcurl
  // (dynlib's error), fails every request.
  Client(std::string_view url, std::string node, std::string key, std::string_view fingerprint,
         std::chrono::milliseconds timeout = kTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What changed on the master after version `since` (0: everything);
  // a walk not 0 goes on with that full walk ("&walk=N").
  [[nodiscard]] Result<api::Changes> Changes(std::stop_token stop, uint64_t since, uint64_t walk = 0);
  // Posts a report; the master's answer: what it accepted and, at the
  // node's bound, what it refused and why.
  [[nodiscard]] Result<api::ReportAnswer> SendReport(std::stop_token stop, const api::Report& report);

  // The one request: method and path (from "/") against the base address,
  // with the JSON body when given; a 200 answer's body goes to *answer when
  // given. Any other status fails with "master: HTTP %d: " and the first
  // 300 bytes of its body, trimmed. A stop request aborts the request.
  [[nodiscard]] Result<void> Do(std::stop_token stop, std::string_view method, std::string_view path,
                                const std::string* body, std::string* answer);

  const std::string& url() const { return url_; }

 private:
  struct Curl;

  std::string url_;
  std::string node_;
  std::string key_;
  std::string want_;  // the fingerprint as 64 upper-case hex digits; empty: no pin
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Curl> curl_;
};

}  // namespace kelbo::master
