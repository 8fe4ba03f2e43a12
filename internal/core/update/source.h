// Where releases are published and how one file of a release directory is
// read: "version.txt" (the newest version and its notes) and, beside it,
// the package and its signature.
//
// A Source is a plain value without state between calls; any thread may use
// one, several at once. Nothing here writes a file or logs: every failure is
// an error with the Serbian sentence the operator sees.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "jsonw/encode.h"
#include "timex/time.h"
#include "msg/msg.h"

namespace kelbo::update {

// Every error saying that a file of the release directory does not exist
// (a missing local file, HTTP 404) carries this kind; its text ends in
// "nema fajla". Download tries the next package name only on it.
inline constexpr errs::Kind kNotFound{"update_not_found"};
inline constexpr std::string_view kNotFoundText = msg::kNemaFajla;

inline constexpr std::string_view kVersionFile = "version.txt";
// "version.txt" is read with this cap, so a wrong address that serves a
// large file costs at most this much memory.
inline constexpr size_t kMaxVersionFile = 65536;

// One published release.
struct Release {
  std::string version;  // three numbers joined by points, without a leading "v"
  std::string notes;    // the lines of "version.txt" after the version line
  // Last-Modified of "version.txt" over https, its modification time for
  // file://; UTC; zero when the source gives none (always written).
  timex::Time date;
};
BOOST_DESCRIBE_STRUCT(Release, (), (version, notes, date))
KELBO_JSON_OMIT_EMPTY(Release, notes)

// Reads "version.txt": the first non-empty line is the version (one leading
// "v" and then one "V" cut), the rest the notes. Date stays zero.
Result<Release> ParseVersionFile(std::string_view data);

// The three numbers of a version: a leading "v" cut, at most three pieces
// split at ".", each cut at its first "-", a piece that is no number 0.
std::array<int64_t, 3> Parts(std::string_view version);

// Whether version a is higher than b, number by number.
bool Newer(std::string_view a, std::string_view b);

// The address with its password, if any, shown as "xxxxx"; a text that is
// no address is returned as it is.
std::string MaskURL(std::string_view url);

// Cancellation of one request: the stop token and a deadline.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// How https requests are made. The default is the system's trust store and
// an overall time-out of 600 s per request, redirects and body included.
struct Client {
  std::string ca_file;  // empty: the system's CA certificates
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
};

// Where the bytes of an opened file go. begin runs once, when the file is
// known to exist and before its first byte; write gets the bytes in order.
// An error of either stops the transfer and is the request's error.
struct Body {
  std::function<Result<void>()> begin;
  std::function<Result<void>(std::string_view)> write;
};

class Source {
 public:
  explicit Source(std::string base, Client client = {}) : base_(std::move(base)), client_(std::move(client)) {}

  // The full address of a file of the release directory: the base is taken
  // as a directory (a final "/" added when its path lacks one) and the name
  // resolved against it. Only https and file addresses are accepted.
  Result<std::string> Resolve(std::string_view name) const;

  // Reads one file of the release directory into body and returns its
  // modification time (zero when unknown). Over https exactly the headers
  // User-Agent "kelbo-update", Cache-Control "no-cache" and Accept-Encoding
  // "identity" are sent (the body arrives as stored), redirects are followed
  // by hand to https addresses only and at most four times, 404 and a
  // missing file carry kNotFound, every other status than 200 is an error.
  Result<timex::Time> Open(const Context& ctx, std::string_view name, const Body& body) const;

  // Reads and parses "version.txt" (at most 64 KiB; an HTML page refused).
  Result<Release> Latest(const Context& ctx) const;

  // Fetches the release's package ("kelbo.tar.gz", else "kelbo.zip") into
  // dir (made with mode 0700) as "kelbo-" + version + its extension, through
  // a ".part" file of mode 0600, and returns that path. Only a not-found
  // answer moves on to the next name. At most kMaxPackage bytes, counted
  // as they arrive; a failed copy leaves no ".part" file. (package.cpp)
  Result<std::string> Download(const Context& ctx, const std::string& dir, const Release& release) const;

  const std::string& base() const { return base_; }
  const Client& client() const { return client_; }

 private:
  Result<timex::Time> OpenFile(const std::string& url, const std::string& path, const Body& body) const;
  Result<timex::Time> OpenHTTPS(const Context& ctx, const std::string& url, const Body& body) const;

  std::string base_;
  Client client_;
};

}  // namespace kelbo::update
