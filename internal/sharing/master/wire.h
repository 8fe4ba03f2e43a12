// The records a node and the master exchange over HTTPS, and the fixed
// parts of that exchange (paths, headers, limits). Both sides write them
// with jsonw::Encode and read them with jsonr::Decode under jsonr::kRecord:
// members the reader does not define are ignored, a missing or null list
// reads as empty. Times are RFC 3339 with the zone offset and a fraction
// only when it is not zero; the zero time (no end) is
// "0001-01-01T00:00:00Z".
//
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "jsonw/encode.h"
#include "timex/time.h"

namespace kelbo::master {

// One decision a node reports.
struct Decision {
  std::string subject;  // the node's subject text
  std::string list;     // "block" or "grey"
  std::string rule;     // the node's source, ":" and its rule
  timex::Time expires;  // zero: no end
};
BOOST_DESCRIBE_STRUCT(Decision, (), (subject, list, rule, expires))

// The body of "POST /api/v1/report": the decisions are applied before the
// unblocks.
struct Report {
  std::vector<Decision> decisions;
  std::vector<std::string> unblocks;  // subject texts
};
BOOST_DESCRIBE_STRUCT(Report, (), (decisions, unblocks))

// One decision the master holds.
struct Shared {
  std::string subject;  // canonical: masked address, "/", length (also /32, /128)
  std::string list;     // "block" or "grey"
  std::string rule;     // rule of the first accepted report
  std::string node;     // the node whose report created the entry
  std::vector<std::string> reporters;  // every reporting node, in order of first report, once each
  timex::Time expires;                 // zero: no end
  uint64_t version = 0;                // store version of the entry's last change
};
BOOST_DESCRIBE_STRUCT(Shared, (), (subject, list, rule, node, reporters, expires, version))

// The answer of "GET /api/v1/changes?since=N". Both lists are always
// written, empty ones as []. An answer is one page: with `more` set it
// holds the changes up to `version` only (the version of its last upsert),
// and the node asks again from there at once; a full answer's table is
// then the upserts of all its pages, the later ones with their removals.
//
// A paged full answer carries its walk (the store's version at its first
// page): asked "since=VERSION&walk=WALK", the master goes on with that
// walk however many tombstones it pruned meanwhile, where a bare since
// below its oldest tombstone would start the whole table again. A master
// that knows no walk gives the first page again; the node stops there.
struct Changes {
  uint64_t version = 0;  // the store's version when the answer was made, or the page's last
  bool full = false;     // upserts are the whole table (its first page); no removals given
  std::vector<Shared> upserts;        // by version, ascending
  std::vector<std::string> removals;  // subject texts, ascending by bytes
  bool more = false;                  // another page follows; left out when false
  uint64_t walk = 0;                  // with `more` in a full walk: its cursor; left out when 0
};
BOOST_DESCRIBE_STRUCT(Changes, (), (version, full, upserts, removals, more, walk))
KELBO_JSON_OMIT_EMPTY(Changes, more, walk)

// The answer of a report. A node that was refused decisions because it
// holds its bound learns it from over_quota and reason (left out when
// there is none; an earlier master sends `accepted` alone).
struct ReportAnswer {
  int64_t accepted = 0;    // decisions accepted
  int64_t over_quota = 0;  // refused because the node holds its most
  std::string reason;      // why, for the node's status
};
BOOST_DESCRIBE_STRUCT(ReportAnswer, (), (accepted, over_quota, reason))
KELBO_JSON_OMIT_EMPTY(ReportAnswer, over_quota, reason)

inline constexpr std::string_view kReportPath = "/api/v1/report";    // POST, body Report
inline constexpr std::string_view kChangesPath = "/api/v1/changes";  // GET, query since (decimal), walk
// The node's key, "Bearer " and the key (a bare key is taken too).
inline constexpr std::string_view kAuthHeader = "Authorization";
inline constexpr std::string_view kNodeHeader = "X-Kelbo-Node";
// A report body of more is answered 413 "prevelik zahtev"; more decisions
// than kMaxDecisions 400 "neispravan izveštaj".
inline constexpr size_t kMaxReportBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxDecisions = 20000;

}  // namespace kelbo::master
