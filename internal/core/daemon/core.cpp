/*
 * Turns control requests into calls on the engine, the day statistics, the events file and the
 * reload. One constant table pairs each command word with a plain function; Words exposes its
 * words, and Routes wraps each function in a closure bound to the daemon record. Handlers that
 * work on the engine first check that it exists, then parse what they need from the request, and
 * only then call it, so a request refused on the way has changed nothing.
 */
#include "daemon/core.h"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "config/duration.h"
#include "daemon/daemon.h"
#include "daemon/dispatch.h"
#include "daemon/replies.h"
#include "daystats/report.h"
#include "daemon/status.h"
#include "control/words.h"
#include "engine/engine.h"
#include "events/events.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::daemon {
namespace {

using control::Request;
using control::Value;

Error NoEngine() { return Error(std::string(msg::kMehanizamNijePokrenut)); }

// Replaces the parser's own error with a message that quotes the subject as it was given, since
// the requester gets this text.
Result<ipx::Prefix> Subject(const Request& req) {
  Result<ipx::Prefix> p = ipx::ParsePrefix(req.subject);
  if (!p) return errs::Error(msg::F(msg::kNijeIPIliCIDR, req.subject));
  return p;
}

// ipv6_prefix of the current configuration (the built-in 64 before one is
// loaded).
int64_t V6Bits(const Daemon& d) {
  // The local shared_ptr keeps this configuration alive even if a reload stores a new one in the
  // meantime.
  std::shared_ptr<const config::Config> cfg = d.Config();
  return cfg ? cfg->ipv6_prefix : 64;
}

// Refuses a block that would cut the requester off: the engine blocks whole
// subjects, so an IPv6 prefix is first widened to the subject width.
Result<void> NotSelf(const Daemon& d, const Request& req, ipx::Prefix p) {
  if (req.force) return Ok();
  Result<ipx::Addr> client = ipx::ParseAddr(req.client);
  // Without a parsable client address there is nothing to compare the prefix with, so the request
  // passes.
  if (!client) return Ok();
  p = p.Masked();
  const int64_t v6 = V6Bits(d);
  // With ipv6_prefix 64, a request for 2001:db8::5/128 becomes 2001:db8::/64 and is refused to a
  // client at 2001:db8::9, which the /128 alone would not cover. A /48 is already wider and stays
  // as it is.
  if (!p.is4() && v6 >= 0 && v6 < p.bits()) p = ipx::Prefix(p.addr(), static_cast<int>(v6)).Masked();
  const ipx::Addr a = client->Unmap();
  if (!p.Contains(a)) return Ok();
  return errs::Error(msg::F(msg::kObuhvataTvojuAdresuBlokada, ipx::String(p), a.String()));
}

// "block" and "grey": the checks in their order, then the engine.
Result<Value> BlockOrGrey(Daemon& d, const Request& req, std::string_view list) {
  if (d.eng == nullptr) return NoEngine();
  Result<ipx::Prefix> p = Subject(req);
  if (!p) return p.error();
  if (Result<void> r = NotTooWide(*p); !r) return r.error();
  // Only a block is checked against the requester's own address; a grey entry skips this.
  if (list == "block") {
    if (Result<void> r = NotSelf(d, req, *p); !r) return r.error();
  }
  Result<config::Duration> dur = config::ParseDuration(req.duration);
  if (!dur) return dur.error();
  // Passes the prefix as requested: NotSelf took its own copy, so the widening there was only for
  // the check.
  Result<engine::Entry> e = d.eng->Block(*p, list, dur->D(), req.reason);
  if (!e) return e.error();
  return Value(*e);
}

Result<Value> ListCmd(Daemon& d, const Request& req) {
  if (d.eng == nullptr) return NoEngine();
  return Value(d.eng->List(req.list));
}

Result<Value> BlockCmd(Daemon& d, const Request& req) { return BlockOrGrey(d, req, "block"); }

Result<Value> GreyCmd(Daemon& d, const Request& req) { return BlockOrGrey(d, req, "grey"); }

Result<Value> AllowCmd(Daemon& d, const Request& req) {
  if (d.eng == nullptr) return NoEngine();
  Result<ipx::Prefix> p = Subject(req);
  if (!p) return p.error();
  if (Result<void> r = NotTooWide(*p); !r) return r.error();
  Result<config::Duration> dur = config::ParseDuration(req.duration);
  if (!dur) return dur.error();
  if (Result<void> r = d.eng->Allow(*p, dur->D(), req.reason); !r) return r.error();
  return Value();
}

Result<Value> UnblockCmd(Daemon& d, const Request& req) {
  if (d.eng == nullptr) return NoEngine();
  Result<ipx::Prefix> p = Subject(req);
  if (!p) return p.error();
  std::vector<ipx::Prefix> removed;
  // The engine fills in the prefixes it really removed, and the reply lists those rather than the
  // requested subject.
  if (Result<void> r = d.eng->Unblock(*p, &removed); !r) return r.error();
  std::vector<std::string> texts;
  texts.reserve(removed.size());
  for (const ipx::Prefix& r : removed) texts.push_back(ipx::String(r));
  return Value(std::move(texts));
}

Result<Value> UnallowCmd(Daemon& d, const Request& req) {
  if (d.eng == nullptr) return NoEngine();
  Result<ipx::Prefix> p = Subject(req);
  if (!p) return p.error();
  if (Result<void> r = d.eng->Unallow(*p); !r) return r.error();
  return Value();
}

Result<Value> CheckCmd(Daemon& d, const Request& req) {
  if (d.eng == nullptr) return NoEngine();
  Result<ipx::Addr> a = ipx::ParseAddr(req.subject);
  if (!a) return errs::Error(msg::F(msg::kNijeIPAdresa, req.subject));
  return Value(d.eng->Check(*a));
}

Result<Value> AllowListCmd(Daemon& d, const Request&) {
  if (d.eng == nullptr) return NoEngine();
  engine::Engine::AllowListing l = d.eng->AllowList();
  AllowListReply reply;
  for (const ipx::Prefix& p : l.config) reply.config.push_back(ipx::String(p));
  reply.runtime = std::move(l.runtime);
  for (const ipx::Prefix& p : l.local) reply.local.push_back(ipx::String(p));
  return Value(std::move(reply));
}

Result<Value> StatusCmd(Daemon& d, const Request&) {
  if (d.eng == nullptr) return NoEngine();
  Result<control::RawJson> s = StatusJson(d);
  if (!s) return s.error();
  return Value(std::move(*s));
}

Result<Value> ReloadCmd(Daemon& d, const Request&) {
  // Goes through AskReload so that, when a main loop exists, the reload runs there and not on this
  // handler's thread; its failure comes back as the reply.
  if (Result<void> r = AskReload(d); !r) return r.error();
  return Value();
}

Result<Value> StatsCmd(Daemon& d, const Request&) {
  if (d.sts == nullptr) return Error(std::string(msg::kStatistikaNijePokrenuta));
  return Value(StatsReport(*d.sts));
}

// The events file of the configuration in force; reading it needs no
// engine.
Result<Value> EventsCmd(Daemon& d, const Request& req) {
  std::shared_ptr<const config::Config> cfg = d.Config();
  Result<control::RawJson> r = events::Read(cfg ? cfg->event_log : std::string(), req.subject, req.mode, req.limit);
  if (!r) return r.error();
  return Value(std::move(*r));
}

using Fn = Result<Value> (*)(Daemon& d, const Request& req);

struct Row {
  control::Word word;
  Fn fn;
};

// clang-format off
constexpr std::array kRows = {
    Row{control::W("status"), StatusCmd},
    Row{control::W("list"), ListCmd},
    Row{control::W("check"), CheckCmd},
    Row{control::W("block"), BlockCmd},
    Row{control::W("grey"), GreyCmd},
    Row{control::W("unblock"), UnblockCmd},
    Row{control::W("allow"), AllowCmd},
    Row{control::W("unallow"), UnallowCmd},
    Row{control::W("allowlist"), AllowListCmd},
    Row{control::W("reload"), ReloadCmd},
    Row{control::W("events"), EventsCmd},
    Row{control::W("stats"), StatsCmd},
};
// clang-format on

constexpr std::array<control::Word, kRows.size()> WordsOf() {
  std::array<control::Word, kRows.size()> words{};
  for (size_t i = 0; i < kRows.size(); ++i) words[i] = kRows[i].word;
  return words;
}

}  // namespace

std::span<const control::Word> Core::Words() {
  // Static storage keeps the array alive after the return, so the span stays valid.
  static constexpr std::array kWords = WordsOf();
  return kWords;
}

std::vector<control::Route> Core::Routes() {
  std::vector<control::Route> routes;
  for (const Row& r : kRows) {
    // Captures the Daemon's address and the function pointer rather than this, so a route does not
    // depend on the Core object, but the Daemon must outlive it.
    routes.push_back({r.word, [d = &d_, fn = r.fn](const Request& req) { return fn(*d, req); }});
  }
  return routes;
}

}  // namespace kelbo::daemon
