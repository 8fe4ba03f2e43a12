// master.conf: the master's settings and the nodes that may connect, with
// their keys. Written by `kelbo master-node`, read by `kelbo master` at
// start and on SIGHUP.
//
// Plain values and stateless functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/duration.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "jsonw/encode.h"

namespace kelbo::masterd {

inline constexpr std::string_view kDefaultConfigPath = "/etc/kelbo/master.conf";
// The first line of the file.
inline constexpr std::string_view kConfigHeader =
    "# kelbo master — ključevi čvorova; menja se komandom `kelbo master-node`";

// One node that may connect.
struct Node {
  std::string name;
  std::string key;
  // Addresses or prefixes it may connect from; none: any address.
  std::vector<std::string> allow;
};
BOOST_DESCRIBE_STRUCT(Node, (), (name, key, allow))
KELBO_JSON_OMIT_EMPTY(Node, allow)

struct Config {
  std::string listen = ":8545";  // host:port; an empty host is every address
  std::string state_dir = "/var/lib/kelbo-master";  // master.json and the self-signed pair
  std::string tls_cert;  // empty: the self-signed pair in state_dir
  std::string tls_key;   // empty: the key in tls_cert's file
  int64_t min_reports = 1;  // 0 or less counts as 1
  config::Duration max_ttl = std::chrono::hours(24);  // 0: no cap
  std::vector<Node> nodes;

  std::string path;  // where it was read from and is written to; not in the file
};
BOOST_DESCRIBE_STRUCT(Config, (), (listen, state_dir, tls_cert, tls_key, min_reports, max_ttl, nodes))

// Reads path over the defaults (comment lines, unknown keys refused,
// missing keys keep their defaults). A read error comes as it is (kind
// errs::kNotExist for a missing file); a decoding one as "<path>: ...";
// a node without name or key, or with the name of an earlier one, as
// "<path>: čvor %q bez imena/ključa ili ponovljen".
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);

// The file's text: the header line, then the JSON with two-space
// indentation, no line end after the closing brace.
std::string ConfigText(const Config& cfg);

// Writes ConfigText to cfg.path (mode 0600, its directory made 0755 when
// missing) through a flushed temporary file ".master.conf.<random>" beside
// it and a rename; on failure the old file stays as it was.
[[nodiscard]] Result<void> SaveConfig(const Config& cfg);

// A new node key: 32 random bytes as 64 lower-case hex digits.
std::string NewKey();

// The fingerprint of the certificate cfg serves (making the self-signed
// pair in state_dir when tls_cert is empty and the pair is missing).
[[nodiscard]] Result<std::string> CertFingerprint(const Config& cfg);

// The node that may make a request with this name, key and client address:
// the first node of that name, whose key (never an empty one) must match,
// compared in constant time, and, when it has `allow` entries, one of them
// must hold the address ("neispravan čvor ili ključ", "adresa nije
// dozvoljena za ovaj čvor").
[[nodiscard]] Result<Node> Authenticate(const std::vector<Node>& nodes, std::string_view name, std::string_view key,
                                        const ipx::Addr& client);

// Every readable `allow` entry of every node as a masked prefix, in order.
std::vector<ipx::Prefix> NodePrefixes(const std::vector<Node>& nodes);

// Whether the subject (a prefix or an address) shares an address with any
// of the prefixes.
bool OverlapsAny(std::string_view subject, const std::vector<ipx::Prefix>& prefixes);

}  // namespace kelbo::masterd
