/*
 * Turns a firewall spec into the text of an nft script that replaces one inet table, with
 * near-identical sets and rules for IPv4 and IPv6. Render writes the sets first, then the optional
 * prerouting and scan chains, then the input chain, since rules refer to sets by name. Entries
 * pass through CleanEntries and Elem on their way into timed sets, while plain prefix lists pass
 * through JoinElems. The prerouting and input chains cooperate through a mark bit: the first sets
 * it on diverted packets, and the second resets grey web connections that lack it.
 */
#include "nft/render.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include <fmt/format.h>

#include "ipx/set.h"
#include "strs/strs.h"

namespace kelbo::nft {
namespace {

constexpr long long kMaxTimeoutSeconds = 99999999;
// Matches an opening SYN: of the four flags masked, syn alone may be set, so a SYN-ACK does not
// match.
constexpr std::string_view kSyn = "meta l4proto tcp tcp flags & (fin|syn|rst|ack) == syn ct state new";

// The words that differ between the two address families inside rules.
struct Family {
  std::string_view f;      // set-name suffix
  std::string_view addr;   // source match
  // Owned text, unlike the views beside it, because the IPv6 key is built at run time from the
  // prefix length.
  std::string key;         // meter key
  std::string_view tproxy;
  std::string_view proto;  // meta nfproto word
  std::string_view type;   // set type
};

std::vector<Family> Families(const fw::Spec& spec) {
  int v6 = spec.Net ? spec.Net->V6Prefix : 64;
  return {
      {"4", "ip saddr", "ip saddr", "tproxy ip to", "ipv4", "ipv4_addr"},
      {"6", "ip6 saddr", V6Key(v6), "tproxy ip6 to", "ipv6", "ipv6_addr"},
  };
}

class Script {
 public:
  void Line(std::string_view text) {
    s_ += text;
    s_ += '\n';
  }
  void Set(std::string_view text) { Indented("  ", text, {}); }
  void Rule(std::string_view text, std::string_view comment = {}) { Indented("    ", text, comment); }
  // Moves the text out, so call it last.
  std::string Take() { return std::move(s_); }

 private:
  // Text and comment go in unescaped, so a comment must not contain a double quote.
  void Indented(std::string_view indent, std::string_view text, std::string_view comment) {
    s_ += indent;
    s_ += text;
    if (!comment.empty()) {
      s_ += " comment \"";
      s_ += comment;
      s_ += '"';
    }
    s_ += '\n';
  }
  std::string s_;
};

// " elements = { <text> }" for a non-empty text.
std::string Elements(const std::string& text) {
  // The empty case matters because nft does not parse an element list with nothing between the
  // braces.
  if (text.empty()) return {};
  return " elements = { " + text + " }";
}

// Lists on which the grey rules act: the grey list, and the feed grey list
// only when it is enforced.
std::vector<std::string_view> GreyLists(const fw::Spec& spec) {
  // With Enforce off, feedgrey addresses are just counted in the input chain, neither diverted nor
  // dropped.
  if (spec.Enforce) return {"grey", "feedgrey"};
  return {"grey"};
}

}  // namespace

// Builds a match key that masks the source to its network, so one client changing addresses inside
// its prefix still shares one meter entry. A length of 56 gives hi = ffffffffffffff00 and lo = 0,
// that is "ip6 saddr & ffff:ffff:ffff:ff00::". Zero or less falls back to 64, and 128 or more
// needs no mask.
std::string V6Key(int v6prefix) {
  if (v6prefix <= 0) v6prefix = 64;
  if (v6prefix >= 128) return "ip6 saddr";
  // The conditions keep both shift counts between 1 and 63; shifting a 64-bit value by 64 is
  // undefined.
  uint64_t hi = v6prefix >= 64 ? ~0ull : ~0ull << (64 - v6prefix);
  uint64_t lo = v6prefix <= 64 ? 0 : ~0ull << (128 - v6prefix);
  return "ip6 saddr & " + ipx::Addr::V6(hi, lo).String();
}

std::string Elem(const fw::Op& op) {
  std::string text = ipx::String(op.Prefix);
  if (op.TTL.count() > 0) {
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(op.TTL).count();
    // The cast cuts fractions, so a TTL of 500 ms becomes 0 and is raised to 1 s here. A TTL of
    // exactly zero skips this block and yields an element without a time-out.
    secs = std::clamp(secs, 1LL, kMaxTimeoutSeconds);
    text += fmt::format(" timeout {}s", secs);
  }
  return text;
}

// Picks the additions for one list and one family, and reduces them to prefixes that do not
// overlap, because nft rejects conflicting intervals in an interval set.
std::vector<fw::Op> CleanEntries(const std::vector<fw::Op>& entries, std::string_view name, bool v4) {
  std::vector<fw::Op> picked;
  for (const fw::Op& e : entries) {
    // An invalid prefix would make nft refuse the whole script.
    if (e.Del || e.List != name || !e.Prefix.valid() || e.Prefix.is4() != v4) continue;
    fw::Op op = e;
    op.Prefix = e.Prefix.Masked();
    if (op.TTL.count() < 0) op.TTL = std::chrono::nanoseconds(0);
    picked.push_back(std::move(op));
  }
  // Address first, then length, puts a wider prefix ahead of those inside it and equal ones side
  // by side. The pass below can therefore compare with the last kept entry alone.
  std::stable_sort(picked.begin(), picked.end(), [](const fw::Op& a, const fw::Op& b) {
    return std::make_tuple(a.Prefix.hi(), a.Prefix.lo(), a.Prefix.bits()) <
           std::make_tuple(b.Prefix.hi(), b.Prefix.lo(), b.Prefix.bits());
  });
  std::vector<fw::Op> out;
  for (fw::Op& e : picked) {
    if (!out.empty()) {
      fw::Op& last = out.back();
      if (last.Prefix == e.Prefix) {
        // No time-out outlives any time-out.
        if (last.TTL.count() != 0 && (e.TTL.count() == 0 || e.TTL > last.TTL)) last.TTL = e.TTL;
        continue;
      }
      if (last.Prefix.Contains(e.Prefix.addr())) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Splits one mixed list into two comma-separated texts. Both outputs must be non-null, and their
// old content is discarded.
void JoinElems(const std::vector<ipx::Prefix>& list, std::string* v4, std::string* v6) {
  v4->clear();
  v6->clear();
  for (const ipx::Prefix& p : ipx::Compact(list)) {
    std::string* into = p.is4() ? v4 : v6;
    if (!into->empty()) *into += ", ";
    *into += ipx::String(p);
  }
}

std::string JoinInts(const std::vector<int>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

std::string Render(const fw::Spec& spec, const RenderOptions& opt) {
  const std::string& t = opt.table;
  const bool challenge = opt.challenge && spec.Challenge.has_value();
  const std::vector<Family> fams = Families(spec);
  Script s;

  // Adding the table first lets the delete succeed even when no such table exists yet. Loaded as
  // one nft file, the sequence is a single transaction, so the old rules stay in force until the
  // new ones replace them.
  s.Line(fmt::format("add table inet {}", t));
  s.Line(fmt::format("delete table inet {}", t));
  s.Line(fmt::format("table inet {} {{", t));

  // Elements go into the set declarations rather than into "add element"
  // commands after the table: nft 1.0.6 and the kernel take them about twice
  // as fast there (a table of 120,000 elements loads in 0.9 s instead of
  // 1.9 s), and the table comes out the same.
  for (std::string_view n : kStaticSets) {
    // A list missing from spec.Static still gets its two sets, left empty, because a rule that
    // names an undeclared set makes nft refuse the script.
    std::string v4, v6;
    if (auto it = spec.Static.find(std::string(n)); it != spec.Static.end()) JoinElems(it->second, &v4, &v6);
    for (const Family& fam : fams) {
      s.Set(fmt::format("set {}{} {{ type {}; flags interval;{} }}", n, fam.f, fam.type,
                        Elements(fam.f == "4" ? v4 : v6)));
    }
  }
  for (std::string_view n : kTimedSets) {
    for (const Family& fam : fams) {
      std::string text;
      // Without opt.elements the timed sets are still declared, but start empty.
      if (opt.elements) {
        for (const fw::Op& e : CleanEntries(spec.Entries, n, fam.f == "4")) {
          if (!text.empty()) text += ", ";
          text += Elem(e);
        }
      }
      s.Set(fmt::format("set {}{} {{ type {}; flags interval,timeout;{} }}", n, fam.f, fam.type, Elements(text)));
    }
  }

  const fw::NetSpec* net = spec.Net ? &*spec.Net : nullptr;
  // True only when net is non-null, so code guarded by scan may dereference net.
  const bool scan = net && !net->ScanPorts.empty();
  if (net) {
    // With no open ports the set is empty, and the scan rule then treats each port in scan_ports
    // as closed.
    s.Set(fmt::format("set tcp_open {{ type inet_service; flags interval;{} }}", Elements(JoinInts(net->OpenPorts))));
    if (scan) {
      s.Set(fmt::format("set scan_ports {{ type inet_service; flags interval; elements = {{ {} }} }}",
                        strs::Join(net->ScanPorts, ", ")));
    }
    for (const Family& fam : fams) {
      s.Set(fmt::format("set m_syn{} {{ type {}; size 65535; flags dynamic,timeout; timeout 1m; }}", fam.f, fam.type));
      // No time-out here, unlike the rate meters: this one holds a count of tracked connections
      // rather than a rate.
      s.Set(fmt::format("set m_conn{} {{ type {}; size 65535; flags dynamic; }}", fam.f, fam.type));
      s.Set(fmt::format("set m_scan{} {{ type {}; size 65535; flags dynamic,timeout; timeout 10m; }}", fam.f, fam.type));
      if (!net->NoScanDedupe) {
        s.Set(fmt::format("set scan_seen{} {{ type {} . inet_service; size 65535; flags dynamic,timeout; timeout 2m; }}",
                          fam.f, fam.type));
      }
      for (std::string_view o : {"net_syn", "net_conn", "net_scan"}) {
        s.Set(fmt::format("set {}{} {{ type {}; size 65535; flags dynamic,timeout; timeout 10m; }}", o, fam.f, fam.type));
      }
    }
  }

  if (challenge) {
    s.Set("chain prerouting {");
    s.Rule("type filter hook prerouting priority mangle; policy accept;");
    // Accept ends this chain only; the packet still goes through the input chain. These exemptions
    // come first so that local, allowed and proxy sources are not diverted.
    s.Rule("fib saddr type local accept");
    s.Rule("ip saddr @allow4 accept");
    s.Rule("ip6 saddr @allow6 accept");
    s.Rule("ip saddr @proxy4 accept");
    s.Rule("ip6 saddr @proxy6 accept");
    for (const Family& fam : fams) {
      // Without challenge6, IPv6 gets no diversion, and the input chain drops its grey traffic on
      // GreyPorts instead.
      if (fam.f == "6" && !opt.challenge6) continue;
      for (std::string_view l : GreyLists(spec)) {
        for (auto [port, local, name] : {std::tuple{80, spec.Challenge->HTTPPort, "challenge-http"},
                                         std::tuple{443, spec.Challenge->HTTPSPort, "challenge-https"}}) {
          // tproxy hands the connection to a local port without rewriting the packet, so the input
          // chain still sees port 80 or 443. The mark bit, or-ed in to keep the other bits, tells
          // that chain the packet was diverted.
          s.Rule(fmt::format("meta l4proto tcp th dport {} {} @{}{} {} != @passed{} {} :{} meta mark set meta mark or "
                             "0x{:x} counter accept",
                             port, fam.addr, l, fam.f, fam.addr, fam.f, fam.tproxy, local, kMarkBit),
                 fmt::format("{}{}", name, fam.f));
        }
      }
    }
    s.Set("}");
  }

  if (scan) {
    for (const Family& fam : fams) {
      s.Set(fmt::format("chain scan{} {{", fam.f));
      if (!net->NoScanDedupe) {
        // A source and port pair seen in the last two minutes leaves before the meter, so five
        // retries to port 23 count once. "add" does not renew the time-out of an existing element,
        // so the two minutes run from the first SYN.
        s.Rule(fmt::format("{} . th dport @scan_seen{} return", fam.addr, fam.f));
        s.Rule(fmt::format("add @scan_seen{} {{ {} . th dport }}", fam.f, fam.addr));
      }
      // The statements after the meter run only once the source exceeds the rate. This chain
      // records the source and counts, then returns to input without dropping.
      s.Rule(fmt::format("update @m_scan{} {{ {} limit rate over {} burst {} packets }} add @net_scan{} {{ {} }} counter",
                         fam.f, fam.key, net->ScanRate, net->ScanBurst, fam.f, fam.key),
             fmt::format("net_scan{}", fam.f));
      s.Set("}");
    }
  }

  // Rule order is the policy here. A return from this base chain means accept, so the exemptions
  // must precede the drops: an address in both allow4 and block4 gets through.
  s.Set("chain input {");
  s.Rule(fmt::format("type filter hook input priority {}; policy accept;", opt.priority));
  s.Rule("iifname \"lo\" return");
  // Neighbour discovery has to pass before any list is checked, or a blocked range could cut off
  // the IPv6 link itself.
  s.Rule("icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } return");
  s.Rule("fib saddr type local return");
  // Lets answers to connections opened by this host come back, even from a listed address.
  s.Rule("ct direction reply return");
  s.Rule("ip saddr @allow4 return");
  s.Rule("ip6 saddr @allow6 return");
  s.Rule("ip saddr @proxy4 return");
  s.Rule("ip6 saddr @proxy6 return");
  s.Rule("ip saddr @block4 counter drop", "block4");
  s.Rule("ip6 saddr @block6 counter drop", "block6");
  if (spec.Enforce) {
    s.Rule("ip saddr @feedblock4 counter drop", "feedblock4");
    s.Rule("ip6 saddr @feedblock6 counter drop", "feedblock6");
  } else {
    s.Rule("ip saddr @feedblock4 counter", "feedblock4-log");
    s.Rule("ip6 saddr @feedblock6 counter", "feedblock6-log");
    s.Rule("ip saddr @feedgrey4 counter", "feedgrey4-log");
    s.Rule("ip6 saddr @feedgrey6 counter", "feedgrey6-log");
  }
  if (challenge) {
    // Stops direct connections to the challenge ports. Diverted packets do not match, since they
    // still carry destination port 80 or 443.
    s.Rule(fmt::format("meta l4proto tcp th dport {{ {}, {} }} counter drop", spec.Challenge->HTTPPort,
                       spec.Challenge->HTTPSPort),
           "challenge-direct");
  }
  if (!spec.GreyPorts.empty()) {
    std::vector<int> others;
    for (int p : spec.GreyPorts) {
      if (p != 80 && p != 443) others.push_back(p);
    }
    for (const Family& fam : fams) {
      for (std::string_view l : GreyLists(spec)) {
        std::string m = fmt::format("{} @{}{} {} != @passed{}", fam.addr, l, fam.f, fam.addr, fam.f);
        std::string c = fmt::format("{}{}", l, fam.f);
        // Must stay the same condition as the one that emits the diversion in prerouting;
        // otherwise web traffic would be reset for a family that has no diversion.
        if (challenge && (fam.f == "4" || opt.challenge6)) {
          s.Rule(fmt::format("meta l4proto tcp th dport {{ 80, 443 }} {} meta mark and 0x{:x} == 0 counter reject with "
                             "tcp reset",
                             m, kMarkBit),
                 c + "-nochallenge");
          // Dropping QUIC makes browsers fall back to TCP, where the challenge can be served.
          s.Rule(fmt::format("meta l4proto udp th dport 443 {} counter drop", m), c + "-quic");
          // GreyPorts of 22, 80 and 443 leave 22 here. With nothing left the rule is omitted,
          // because nft does not parse an empty port set.
          if (!others.empty()) {
            s.Rule(fmt::format("meta l4proto {{ tcp, udp }} th dport {{ {} }} {} counter drop", JoinInts(others), m), c);
          }
        } else {
          s.Rule(fmt::format("meta l4proto {{ tcp, udp }} th dport {{ {} }} {} counter drop", JoinInts(spec.GreyPorts), m),
                 c);
        }
      }
    }
  }
  if (net) {
    for (const Family& fam : fams) {
      if (scan) {
        // Comes before the SYN meter, so a probe is counted as a scan even if the next rule drops
        // it.
        s.Rule(fmt::format("meta nfproto {} {} th dport != @tcp_open th dport @scan_ports jump scan{}", fam.proto, kSyn,
                           fam.f));
      }
      // Sources over the rate are recorded in net_syn either way; net->Enforce decides whether the
      // packet is also dropped.
      s.Rule(fmt::format("{} update @m_syn{} {{ {} limit rate over {} burst {} packets }} add @net_syn{} {{ {} }} counter{}",
                         kSyn, fam.f, fam.key, net->SynRate, net->SynBurst, fam.f, fam.key, net->Enforce ? " drop" : ""),
             fmt::format("net_syn{}", fam.f));
      // Counts tracked connections per key, with IPv6 grouped by prefix. Only new connections are
      // tested, so those already established survive when a source goes over the limit.
      s.Rule(fmt::format("meta l4proto tcp ct state new add @m_conn{} {{ {} ct count over {} }} add @net_conn{} {{ {} }} "
                         "counter{}",
                         fam.f, fam.key, net->ConnLimit, fam.f, fam.key, net->Enforce ? " reject with tcp reset" : ""),
             fmt::format("net_conn{}", fam.f));
    }
  }
  s.Set("}");
  s.Line("}");

  return s.Take();
}

}  // namespace kelbo::nft
