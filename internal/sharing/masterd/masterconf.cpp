/*
 * Reads and writes master.conf and decides which node a request comes from. LoadConfig accepts a
 * file only when it decodes strictly, its listening address parses and its node names are unique;
 * Authenticate relies on that uniqueness when it stops at the first match. The allowed addresses
 * are stored as text and parsed by ParseSubject at each use, both to admit a client and to find
 * shared subjects that would touch a node's own address.
 */
#include "masterd/masterconf.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <set>

#include <fmt/format.h>

#include "config/decode.h"
#include "files/files.h"
#include "ipx/listen.h"
#include "masterd/store.h"
#include "quote/quote.h"
#include "webui/cert.h"
#include "msg/msg.h"

namespace kelbo::masterd {

namespace {

// High half of the byte first, with leading zeros kept: 0x0f gives "0f", so n bytes always make 2n
// digits.
std::string Hex(const unsigned char* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  Result<std::string> text = files::Read(path);
  if (!text) return Fail(text.error());
  Config c;
  if (Result<void> r = config::DecodeStrict(*text, c); !r) return Fail(errs::Wrap(path, r.error()));
  c.path = path;
  // The one reading of a listening address: what loads here, the master
  // can listen on.
  if (Result<ipx::Listen> l = ipx::ParseListen(c.listen, ipx::PortZero::kKernelPicks); !l) return Fail(errs::Wrap(path + ": listen", l.error()));
  std::set<std::string, std::less<>> seen;
  for (const Node& n : c.nodes) {
    // The insert fails for a name already seen, so one condition covers empty and repeated names.
    if (n.name.empty() || n.key.empty() || !seen.insert(n.name).second) {
      return Fail(errs::Errorf("{}: čvor {} bez imena/ključa ili ponovljen", path, quote::Quote(n.name)));
    }
  }
  return c;
}

std::string ConfigText(const Config& cfg) {
  jsonw::Writer w(jsonw::Options{.indent = true});
  jsonw::Write(w, cfg);
  return std::string(kConfigHeader) + "\n" + w.Take();
}

Result<void> SaveConfig(const Config& cfg) {
  const std::string dir = DirOf(cfg.path);
  if (Result<void> r = files::EnsureDir(dir, 0755); !r) return r;
  unsigned char rnd[6];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Fail(Error("nema slučajnih bajtova za privremeni fajl"));
  // The temporary file lies in the same directory, so it can be renamed over master.conf without
  // crossing file systems, and its 12 random hex digits keep two writers apart. Mode 0600, because
  // the file holds the nodes' keys.
  return files::WriteAtomic(cfg.path, ConfigText(cfg),
                            {.mode = 0600, .sync = true, .temp_path = dir + "/.master.conf." + Hex(rnd, sizeof rnd)});
}

std::string NewKey() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) {
    // A key from a failed random source would be guessable; no key at all
    // is safer than a weak one.
    fmt::print(stderr, "kelbo: nema slučajnih bajtova (RAND_bytes)\n");
    std::abort();
  }
  return Hex(b, sizeof b);
}

Result<std::string> CertFingerprint(const Config& cfg) {
  std::string replaced;
  Result<webui::CertPtr> cert = webui::LoadPinnedCertificate(cfg.tls_cert, cfg.tls_key, cfg.state_dir, &replaced);
  if (!replaced.empty()) fmt::print(stderr, "greška: {}\n", replaced);
  if (!cert) return Fail(cert.error());
  return webui::Fingerprint(*cert);
}

Result<Node> Authenticate(const std::vector<Node>& nodes, std::string_view name, std::string_view key,
                          const ipx::Addr& client) {
  const Node* node = nullptr;
  for (const Node& n : nodes) {
    if (n.name == name) {
      node = &n;
      break;
    }
  }
  // One error for an unknown name and for a wrong key, so the answer does not tell which it was.
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  const Error wrong{std::string(msg::kNeispravanCvorIliKljuc)};
  if (node == nullptr || node->key.empty() || node->key.size() != key.size() ||
      CRYPTO_memcmp(node->key.data(), key.data(), key.size()) != 0) {
    return Fail(wrong);
  }
  // An empty list admits the node from any address.
  if (node->allow.empty()) return *node;
  for (const std::string& entry : node->allow) {
    std::optional<ipx::Prefix> p = ParseSubject(entry);
    // An entry that does not parse admits nobody; if none of the entries match, the node is
    // refused even with the right key.
    if (!p || !client.valid()) continue;
    // A prefix holds the address when both are of one family; a single
    // address is the same address, IPv4-mapped forms as IPv4.
    if (entry.find('/') != std::string::npos ? p->Contains(client) : (p->addr() == client.Unmap().WithoutZone())) {
      return *node;
    }
  }
  return Fail(Error(std::string(msg::kAdresaNijeDozvoljenaZa)));
}

std::vector<ipx::Prefix> NodePrefixes(const std::vector<Node>& nodes) {
  std::vector<ipx::Prefix> out;
  // A node without addresses adds nothing here, so its own address cannot be recognized by
  // OverlapsAny.
  for (const Node& n : nodes) {
    for (const std::string& entry : n.allow) {
      if (std::optional<ipx::Prefix> p = ParseSubject(entry)) out.push_back(*p);
    }
  }
  return out;
}

bool OverlapsAny(std::string_view subject, const std::vector<ipx::Prefix>& prefixes) {
  std::optional<ipx::Prefix> p = ParseSubject(subject);
  if (!p) return false;
  for (const ipx::Prefix& q : prefixes) {
    if (p->Overlaps(q)) return true;
  }
  return false;
}

}  // namespace kelbo::masterd
