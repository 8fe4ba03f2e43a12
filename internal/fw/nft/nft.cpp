/*
 * Turns firewall changes into nft scripts or, with netlink_writes on, into element writes over
 * netlink, and reads elements and counters back from nft's JSON listings. OpsScript asks Presence
 * whether an element may already be in the kernel and picks the command from that; after the
 * write, ApplyLocked tells Presence what is there now. Init loads the whole table and starts that
 * memory afresh, while Remove discards it. The public methods of Nft hold mu_ for their whole run,
 * nft process included, and InitLocked and ApplyLocked expect it to be held, so they can call each
 * other and themselves.
 */
#include "nft/nft.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "ipx/set.h"
#include "nft/render.h"
#include "proc/run.h"
#include "quote/quote.h"

namespace kelbo::nft {
namespace {

using Clock = Presence::Clock;
namespace json = boost::json;

// Splits long changes into several lines of one script: 2500 additions become lines of 1000, 1000
// and 500, still committed together.
constexpr size_t kOpsPerLine = 1000;
// The cap on a written time-out, about 1157 days; a longer TTL is shortened to it.
constexpr long long kMaxTimeoutSeconds = 99999999;
// How long after its time-out an element is still taken to be in the
// kernel: its timer starts at the commit and the kernel collects expired
// elements lazily.
constexpr auto kExpirySlack = std::chrono::minutes(1);

bool IsTimed(std::string_view name) {
  return std::find(std::begin(kTimedSets), std::end(kTimedSets), name) != std::end(kTimedSets);
}

bool IsStatic(std::string_view name) {
  return std::find(std::begin(kStaticSets), std::end(kStaticSets), name) != std::end(kStaticSets);
}

// Each list is a pair of kernel sets, one for each address family: an IPv4 prefix for the list
// block goes into block4, an IPv6 one into block6.
std::string SetName(const fw::Op& op) { return op.List + (op.Prefix.is4() ? "4" : "6"); }

// The element time-out that Elem writes for op; zero for none.
std::chrono::seconds WrittenTimeout(const fw::Op& op) {
  if (op.TTL.count() <= 0) return std::chrono::seconds(0);
  // The cast drops fractions, so a TTL of 300 ms becomes 0, which would mean no time-out at all.
  // The clamp raises it to 1 second, so a short entry does not become a permanent one.
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(op.TTL).count();
  return std::chrono::seconds(std::clamp(secs, 1LL, kMaxTimeoutSeconds));
}

// The operations that count: the last one of each set and prefix, in list
// order.
std::vector<const fw::Op*> Counting(const std::vector<fw::Op>& ops) {
  std::map<std::pair<std::string, std::string>, size_t> last;
  // A later operation overwrites the index of an earlier one. For add A, add B, delete A the
  // result is add B, delete A: a script never holds two changes that contradict each other.
  for (size_t i = 0; i < ops.size(); ++i) last[{SetName(ops[i]), ops[i].Prefix.String()}] = i;
  std::vector<const fw::Op*> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (last[{SetName(ops[i]), ops[i].Prefix.String()}] == i) out.push_back(&ops[i]);
  }
  return out;
}

// Writes texts[from, to) as one line "<verb> element inet <table> <set> { ... }".
void Lines(std::string* s, std::string_view verb, std::string_view table, std::string_view set,
           const std::vector<std::string>& texts, size_t from, size_t to) {
  *s += fmt::format("{} element inet {} {} {{ ", verb, table, set);
  // Callers pass a range that is not empty; the loops in OpsScript start a line only while
  // elements are left.
  for (size_t i = from; i < to; ++i) {
    if (i > from) *s += ", ";
    *s += texts[i];
  }
  *s += " }\n";
}

// Additions of elements that cannot be there yet, written as a declaration
// of the existing set with its elements. nft 1.0.6 reads every element of
// every interval set of the table from the kernel before it runs an "add
// element" or "delete element" command (0.7 s with 100,000 feed prefixes),
// but not for a set declaration; the kernel still refuses an element that
// overlaps one in the set, and a missing table fails the script as before.
void AddSet(std::string* s, std::string_view table, std::string_view set, std::string_view flags,
            const std::vector<std::string>& texts, size_t from, size_t to) {
  *s += fmt::format("add set inet {} {} {{ type {}; flags {}; elements = {{ ", table, set,
                    set.back() == '4' ? "ipv4_addr" : "ipv6_addr", flags);
  for (size_t i = from; i < to; ++i) {
    if (i > from) *s += ", ";
    *s += texts[i];
  }
  *s += " } }\n";
}

// Only text that is not JSON is an error. Valid JSON without an nftables array gives an empty
// array, so callers see it as a listing with nothing in it.
Result<json::array> Listing(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Errorf("nft: neispravan JSON: {}", ec.message()));
  const json::object* o = v.if_object();
  const json::value* items = o ? o->if_contains("nftables") : nullptr;
  if (!items || !items->is_array()) return json::array{};
  return items->as_array();
}

}  // namespace

// --- Listings ---------------------------------------------------------------

std::vector<std::string> ListedElements(const std::string& listing) {
  std::vector<std::string> texts;
  auto items = Listing(listing);
  if (!items) return texts;  // not JSON: nothing to read
  for (const json::value& item : *items) {
    const json::object* io = item.if_object();
    const json::value* sv = io ? io->if_contains("set") : nullptr;
    const json::object* so = sv ? sv->if_object() : nullptr;
    const json::value* ev = so ? so->if_contains("elem") : nullptr;
    if (!ev || !ev->is_array()) continue;
    for (const json::value& e : ev->as_array()) {
      std::string text;
      if (e.is_string()) {
        text = e.as_string().c_str();
      } else if (const json::object* eo = e.if_object()) {
        // Elements with a time-out: {"elem": {"val": "...", "timeout": ...}}.
        const json::value* inner = eo->if_contains("elem");
        const json::object* io2 = inner ? inner->if_object() : nullptr;
        const json::value* val = io2 ? io2->if_contains("val") : nullptr;
        if (val && val->is_string()) text = val->as_string().c_str();
      }
      // An element of a shape not handled above leaves text empty and is skipped, without stopping
      // the rest.
      if (!text.empty()) texts.push_back(std::move(text));
    }
  }
  return texts;
}

// Adds to what counts already holds, so one map can gather several chains. Rules with the same
// comment share an entry: 5 and 7 packets give 12. A rule without a comment has no name to count
// under and is skipped.
Result<void> AddRuleCounters(const std::string& listing, fw::CounterMap* counts) {
  auto items = Listing(listing);
  if (!items) return Fail(items.error());
  for (const json::value& item : *items) {
    const json::object* io = item.if_object();
    const json::value* rv = io ? io->if_contains("rule") : nullptr;
    const json::object* ro = rv ? rv->if_object() : nullptr;
    if (!ro) continue;
    const json::value* cv = ro->if_contains("comment");
    const json::value* ev = ro->if_contains("expr");
    if (!cv || !cv->is_string() || cv->as_string().empty() || !ev || !ev->is_array()) continue;
    std::string comment(cv->as_string());
    for (const json::value& e : ev->as_array()) {
      const json::object* eo = e.if_object();
      const json::value* counter = eo ? eo->if_contains("counter") : nullptr;
      const json::object* co = counter ? counter->if_object() : nullptr;
      const json::value* p = co ? co->if_contains("packets") : nullptr;
      if (!p) continue;
      // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that, so
      // the second branch is the usual one.
      if (p->is_uint64()) {
        (*counts)[comment] += p->as_uint64();
      } else if (p->is_int64() && p->as_int64() >= 0) {
        (*counts)[comment] += static_cast<uint64_t>(p->as_int64());
      }
    }
  }
  return Ok();
}

// --- Presence ---------------------------------------------------------------

std::string Presence::Key(std::string_view set, const ipx::Prefix& masked) {
  std::string k(set);
  k += ' ';
  k += masked.String();
  return k;
}

// True means only that the element may be there. While the kernel's content is unknown the answer
// is true for every key, which costs extra commands but never skips a needed deletion.
bool Presence::MayHold(const std::string& key, Clock::time_point now) const {
  if (!known_) return true;
  auto it = until_.find(key);
  return it != until_.end() && it->second > now;
}

// The table is known and holds no elements. Only this ends the state that Forget starts.
void Presence::Reset() {
  known_ = true;
  until_.clear();
}

// Nothing is known any more. Until the next Reset, additions and deletions are not recorded,
// because a partial record would make the other elements look absent.
void Presence::Forget() {
  known_ = false;
  until_.clear();
}

void Presence::Added(const std::string& key, std::chrono::seconds timeout, Clock::time_point now) {
  if (!known_) return;
  // A time-out of 600 seconds is remembered for 11 minutes, slack included. Without a time-out the
  // entry lasts until it is deleted. An earlier time is overwritten, since the commit replaced the
  // element.
  until_[key] = timeout.count() > 0 ? now + timeout + kExpirySlack : Clock::time_point::max();
}

// For a write that may or may not have been committed. The later of the two times is kept, because
// either the old element or the new one may be in the kernel: with 10 minutes left and a new
// time-out of 5, the 10 stay.
void Presence::MaybeAdded(const std::string& key, std::chrono::seconds timeout, Clock::time_point now) {
  if (!known_) return;
  Clock::time_point t = timeout.count() > 0 ? now + timeout + kExpirySlack : Clock::time_point::max();
  auto [it, fresh] = until_.try_emplace(key, t);
  if (!fresh) it->second = std::max(it->second, t);
}

void Presence::Deleted(const std::string& key) {
  if (known_) until_.erase(key);
}

// Walks the whole map, so it does so at most once a minute. It drops just the entries that MayHold
// already answers false for, so pruning never changes an answer.
void Presence::Prune(Clock::time_point now) {
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  std::erase_if(until_, [now](const auto& kv) { return kv.second <= now; });
}

// --- Nft ----------------------------------------------------------------------

std::string ShortErr(const Error& err) {
  std::string text = err.message();
  // The search starts at the second character, so a text that begins with a line break is not cut
  // down to nothing.
  size_t nl = text.find('\n', 1);
  if (nl != std::string::npos) text.resize(nl);
  if (text.size() > 200) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character starts at
    // byte 199, the cut moves from 200 to 199 and drops it whole.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

Nft::Nft(Options opt) : opt_(std::move(opt)) {}

// Runs nft with script on its standard input. uncertain may be null; it is set to true but never
// back to false, so the caller starts it at false.
Result<std::string> Nft::Exec(const std::string& script, const std::vector<std::string>& args, bool* uncertain) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(opt_.binary);
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options po{.input = script, .timeout = opt_.run_limit};
  auto res = proc::Run(argv, po);
  // Keeps errs::kNotExist for a missing program.
  if (!res) return Fail(errs::Wrap("nft", res.error()));
  if (!res->ok()) {
    // A run that was stopped or killed may have committed before it ended. An ordinary error exit
    // means that nft refused the script, so nothing changed.
    if (uncertain && (res->timed_out || res->signal != 0)) *uncertain = true;
    return Fail(errs::Wrap("nft", res->FailureWithDetail(opt_.run_limit)));
  }
  return std::move(res->out);
}

// Splits the changes between the returned script and nl. Without nl everything goes into the
// script. With nl, elements that may be present go there and new ones stay in the script; all
// sends the new ones to nl as well. It reads presence_ but does not change it, so the caller can
// run it twice.
std::string Nft::OpsScript(const std::vector<fw::Op>& ops, Clock::time_point now, std::vector<ElemChange>* nl,
                           bool all) const {
  struct SetOps {
    std::string name;
    std::vector<std::string> del;          // plain texts of deletions that may be needed
    std::vector<std::string> old_plain;    // additions of elements that may be there
    std::vector<std::string> old_timed;
    std::vector<std::string> fresh_timed;  // additions of elements that cannot be there
  };
  std::vector<SetOps> sets;
  for (const fw::Op* op : Counting(ops)) {
    std::string set = SetName(*op);
    auto it = std::find_if(sets.begin(), sets.end(), [&](const SetOps& s) { return s.name == set; });
    if (it == sets.end()) {
      sets.push_back({set, {}, {}, {}, {}});
      it = sets.end() - 1;
    }
    bool may = presence_.MayHold(Presence::Key(set, op->Prefix.Masked()), now);
    // A deletion of an element that cannot be there passes this test in no mode and is dropped
    // further down.
    if (nl != nullptr && (may || (all && !op->Del))) {
      nl->push_back({.set = set, .prefix = op->Prefix.Masked(), .del = op->Del,
                     .timeout = op->Del ? std::chrono::seconds(0) : WrittenTimeout(*op), .fresh = !may});
      continue;
    }
    std::string plain = ipx::String(op->Prefix);
    if (op->Del) {
      // Deleting what cannot be there already succeeds.
      if (may) it->del.push_back(std::move(plain));
    } else if (may) {
      it->old_plain.push_back(std::move(plain));
      it->old_timed.push_back(Elem(*op));
    } else {
      it->fresh_timed.push_back(Elem(*op));
    }
  }
  const std::string& t = opt_.table;
  std::string s;
  // All deletions come before all additions: the kernel refuses an element that overlaps one in
  // the set, so a prefix replaced by a wider or narrower one must be gone first.
  for (const SetOps& so : sets) {
    for (size_t i = 0; i < so.del.size(); i += kOpsPerLine) {
      size_t to = std::min(so.del.size(), i + kOpsPerLine);
      // The add makes sure that the element exists, so the delete cannot fail on one that has
      // expired in the meantime.
      Lines(&s, "add", t, so.name, so.del, i, to);
      Lines(&s, "delete", t, so.name, so.del, i, to);
    }
  }
  for (const SetOps& so : sets) {
    for (size_t i = 0; i < so.old_plain.size(); i += kOpsPerLine) {
      size_t to = std::min(so.old_plain.size(), i + kOpsPerLine);
      // The same pair as for deletions, then the real addition. Adding straight onto a present
      // element could leave its old time-out running.
      Lines(&s, "add", t, so.name, so.old_plain, i, to);
      Lines(&s, "delete", t, so.name, so.old_plain, i, to);
      Lines(&s, "add", t, so.name, so.old_timed, i, to);
    }
    for (size_t i = 0; i < so.fresh_timed.size(); i += kOpsPerLine) {
      AddSet(&s, t, so.name, "interval,timeout", so.fresh_timed, i, std::min(so.fresh_timed.size(), i + kOpsPerLine));
    }
  }
  return s;
}

// Shows the script that a batch would need without running it or recording anything.
std::string Nft::ScriptFor(const std::vector<fw::Op>& ops) {
  sync::MutexLock lock(mu_);
  std::vector<ElemChange> nl;
  std::string script = OpsScript(ops, Clock::now(), opt_.netlink_writes ? &nl : nullptr, false);
  // With any change over netlink, the whole batch goes that way.
  return nl.empty() ? script : std::string();
}

Result<void> Nft::Apply(const std::vector<fw::Op>& ops) {
  sync::MutexLock lock(mu_);
  return ApplyLocked(ops);
}

// Expects mu_ to be held. Calls itself on halves of a refused batch, so one bad change does not
// keep the others out.
Result<void> Nft::ApplyLocked(const std::vector<fw::Op>& ops) {
  if (ops.empty()) return Ok();
  // Checked before anything is written: a single unknown list refuses the whole batch. The static
  // lists are refused here too; they go through SetStatic.
  for (const fw::Op& op : ops) {
    if (!IsTimed(op.List)) return Fail(Errorf("nepoznata lista {}", quote::Quote(op.List)));
  }
  Clock::time_point now = Clock::now();
  presence_.Prune(now);
  std::vector<ElemChange> nl;
  std::string script = OpsScript(ops, now, opt_.netlink_writes ? &nl : nullptr, false);
  // One transaction per batch, as with a script alone: the kernel rebuilds an
  // interval set's lookup structure at every commit, in time proportional to
  // the whole set (Linux 6.18: 40-100 ms at 200,000 elements), and the
  // halving below relies on a refused batch having changed nothing.
  const bool all_nl = !nl.empty() && !script.empty();
  if (all_nl) {
    // The second pass appends, so the first result must go. With all set, the script comes back
    // empty: each addition goes to nl, and each deletion goes there too or is not needed.
    nl.clear();
    script = OpsScript(ops, now, &nl, true);
  }
  // Reached when the batch only deletes elements that cannot be there; that counts as success.
  if (script.empty() && nl.empty()) return Ok();
  Result<std::string> res = std::string();
  bool uncertain = false;
  if (!nl.empty()) {
    if (auto w = WriteElements(opt_.table, nl); !w) res = Fail(w.error());
  } else {
    res = Exec(script, {"-f", "-"}, &uncertain);
  }
  // Read again after the write, because the kernel's timers start at the commit. Counting from the
  // earlier time could forget an element that is still there after a slow run.
  Clock::time_point after = Clock::now();
  // A refused batch leaves the record as it was. After an uncertain one, additions are noted as
  // possible, and deletions keep their entry because the element may still be there.
  for (const fw::Op* op : Counting(ops)) {
    std::string key = Presence::Key(SetName(*op), op->Prefix.Masked());
    const bool committed = res.has_value();
    if (committed && op->Del) {
      presence_.Deleted(key);
    } else if (committed) {
      presence_.Added(key, WrittenTimeout(*op), after);
    } else if (uncertain && !op->Del) {
      presence_.MaybeAdded(key, WrittenTimeout(*op), after);
    }
  }
  if (res) return Ok();
  // Ends the halving; the error then names the one list and prefix that was refused.
  if (ops.size() == 1) {
    return Fail(errs::Wrap(fmt::format("{} {}", ops[0].List, ipx::String(ops[0].Prefix)), res.error()));
  }
  // One transaction: the refused run changed nothing. Halve until the
  // refused changes stand alone and apply all the others.
  size_t half = ops.size() / 2;
  std::vector<fw::Op> first(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(half));
  std::vector<fw::Op> rest(ops.begin() + static_cast<std::ptrdiff_t>(half), ops.end());
  std::vector<Error> errors;
  if (auto r = ApplyLocked(first); !r) errors.push_back(r.error());
  if (auto r = ApplyLocked(rest); !r) errors.push_back(r.error());
  if (errors.empty()) return Ok();
  return Fail(errs::Join(std::move(errors)));
}

Result<std::vector<std::string>> Nft::Init(const fw::Spec& spec) {
  sync::MutexLock lock(mu_);
  return InitLocked(spec);
}

// Tries the full table with all its entries in one run first. If that fails, it tries ever smaller
// variants without entries, takes the first that loads, adds the entries separately and returns a
// warning for each feature it gave up.
Result<std::vector<std::string>> Nft::InitLocked(const fw::Spec& spec) {
  const bool c = spec.Challenge.has_value();
  RenderOptions ro{.table = opt_.table, .priority = opt_.priority, .challenge = c, .challenge6 = c, .elements = true};
  bool uncertain = false;
  auto full = Exec(Render(spec, ro), {"-f", "-"}, &uncertain);
  if (full) {
    // Must come before the Added calls, which do nothing while the kernel's content is unknown.
    presence_.Reset();
    Clock::time_point after = Clock::now();
    for (std::string_view n : kTimedSets) {
      for (bool v4 : {true, false}) {
        for (const fw::Op& e : CleanEntries(spec.Entries, n, v4)) {
          presence_.Added(Presence::Key(SetName(e), e.Prefix), WrittenTimeout(e), after);
        }
      }
    }
    return std::vector<std::string>{};
  }
  // The old table or the new one may be in place, so no element can be ruled out.
  if (uncertain) presence_.Forget();

  // What a try includes: ch for the challenge at all, ch6 for its IPv6 part, and net for the
  // network limits, where 2 is complete, 1 sets NoScanDedupe and 0 leaves Net out.
  struct Variant {
    bool ch, ch6;
    int net;
    bool operator==(const Variant&) const = default;
  };
  std::vector<Variant> variants;
  std::vector<int> levels = spec.Net ? std::vector<int>{2, 1, 0} : std::vector<int>{0};
  for (int level : levels) {
    for (Variant v : {Variant{c, c, level}, Variant{c, false, level}, Variant{false, false, level}}) {
      // Without a challenge the three variants of a level are equal and only one is kept. With Net
      // and a challenge there are nine tries, with neither just one. The challenge is reduced
      // first, the network level only after that.
      if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);
    }
  }

  // Every variant writes the same static sets: compact them once.
  fw::Spec base = spec;
  for (auto& [name, list] : base.Static) list = ipx::Compact(std::move(list));

  // The error of the first refused variant, the one with the most features, added to the warnings
  // as the reason. It stays empty if the first variant loads, that is, if the full run failed but
  // the same features load without entries.
  std::optional<Error> remembered;
  for (const Variant& v : variants) {
    fw::Spec reduced = base;
    // Net is set here, because levels above 0 are listed only when the spec has it.
    if (v.net == 1) reduced.Net->NoScanDedupe = true;
    if (v.net == 0) reduced.Net.reset();
    RenderOptions vo{.table = opt_.table, .priority = opt_.priority, .challenge = v.ch, .challenge6 = v.ch6,
                     .elements = false};
    bool unsure = false;
    auto res = Exec(Render(reduced, vo), {"-f", "-"}, &unsure);
    if (!res) {
      if (unsure) presence_.Forget();
      if (!remembered) remembered = res.error();
      continue;
    }
    // Also ends a Forget from an earlier try, so the entries below are written as new elements.
    presence_.Reset();
    std::string suffix = remembered ? ": " + ShortErr(*remembered) : "";
    std::vector<std::string> warnings;
    // At most one of the two captcha warnings is given: this one when both families lack it, the
    // next when only IPv6 does.
    if (c && !v.ch) {
      warnings.push_back("captcha nije uključena (kernel bez TPROXY podrške); greylist zatvara web portove" + suffix);
    }
    if (c && v.ch && !v.ch6) {
      warnings.push_back(
          "captcha za IPv6 nije uključena (kernel bez IPv6 TPROXY); IPv6 greylist zatvara web portove" + suffix);
    }
    if (spec.Net && v.net == 0) {
      warnings.push_back(std::string(fw::kNoNetWarning) + " (kernel bez nft connlimit/dynamic set podrške)" + suffix);
    }
    if (spec.Net && v.net == 1 && !spec.Net->ScanPorts.empty()) {
      warnings.push_back(
          "detekcija skeniranja broji i ponovljene pokušaje na isti port (nft bez spojenih dinamičkih setova)" +
          suffix);
    }
    std::vector<fw::Op> entries;
    for (std::string_view n : kTimedSets) {
      for (bool v4 : {true, false}) {
        std::vector<fw::Op> part = CleanEntries(spec.Entries, n, v4);
        entries.insert(entries.end(), part.begin(), part.end());
      }
    }
    // A refused entry becomes a warning, not a failure, since the table itself is loaded and the
    // halving has written the others.
    if (auto a = ApplyLocked(entries); !a) {
      warnings.push_back("neki unosi nisu upisani u firewall: " + ShortErr(a.error()));
    }
    return warnings;
  }
  // At least one variant is always tried, so an error has been remembered by now.
  return Fail(*remembered);
}

Result<bool> Nft::Exists() {
  sync::MutexLock lock(mu_);
  auto res = Exec("", {"list", "chain", "inet", opt_.table, "input"});
  if (!res) {
    // A missing program is no missing table.
    const std::string& m = res.error().message();
    if (!res.error().Is(errs::kNotExist) &&
        (m.find("No such file") != std::string::npos || m.find("does not exist") != std::string::npos)) {
      return false;
    }
    return Fail(res.error());
  }
  // The chain alone is not enough: an input chain without the rule commented block4 gives false,
  // as a missing table does.
  return res->find("comment \"block4\"") != std::string::npos;
}

Result<void> Nft::SetStatic(const std::string& name, const std::vector<ipx::Prefix>& prefixes) {
  if (!IsStatic(name)) return Fail(Errorf("nepoznata statička lista {}", quote::Quote(name)));
  sync::MutexLock lock(mu_);
  std::string v4, v6;
  JoinElems(prefixes, &v4, &v6);
  const std::string& t = opt_.table;
  // Flush and refill go in one script, so the set is never seen empty between them, and a refused
  // list leaves the old members. An empty list leaves the set empty.
  std::string s = fmt::format("flush set inet {} {}4\nflush set inet {} {}6\n", t, name, t, name);
  // The members go in as declarations of the set (see AddSet).
  if (!v4.empty()) AddSet(&s, t, name + "4", "interval", {v4}, 0, 1);
  if (!v6.empty()) AddSet(&s, t, name + "6", "interval", {v6}, 0, 1);
  auto res = Exec(s, {"-f", "-"});
  if (!res) return Fail(res.error());
  return Ok();
}

Result<void> Nft::SetOpenPorts(const std::vector<int>& ports) {
  sync::MutexLock lock(mu_);
  const std::string& t = opt_.table;
  std::string s = fmt::format("flush set inet {} tcp_open\n", t);
  // Without ports only the flush is sent, since a declaration would have an empty element list.
  if (!ports.empty()) {
    s += fmt::format("add set inet {} tcp_open {{ type inet_service; flags interval; elements = {{ {} }} }}\n", t,
                     JoinInts(ports));
  }
  auto res = Exec(s, {"-f", "-"});
  if (!res) return Fail(res.error());
  return Ok();
}

// Reads the addresses that the rules have collected and then deletes them, so the next call
// reports only new ones. out is filled with what could be read even when an error is returned.
Result<void> Nft::Offenders(fw::OffenderMap* out) {
  sync::MutexLock lock(mu_);
  out->clear();
  std::vector<Error> errors;
  std::string deletions;
  for (std::string_view name : {"net_syn", "net_conn", "net_scan"}) {
    for (std::string_view f : {"4", "6"}) {
      std::string set = fmt::format("{}{}", name, f);
      auto res = Exec("", {"-j", "list", "set", "inet", opt_.table, set});
      if (!res) {
        errors.push_back(res.error());
        continue;
      }
      std::vector<std::string> texts = ListedElements(*res);
      for (const std::string& text : texts) {
        // Both families go under one name, without the 4 or 6. A text that is no single address is
        // not reported but is still deleted below.
        if (auto a = ipx::ParseAddr(text)) (*out)[std::string(name)].push_back(*a);
      }
      if (!texts.empty()) {
        deletions += fmt::format("delete element inet {} {} {{ ", opt_.table, set);
        for (size_t i = 0; i < texts.size(); ++i) {
          if (i > 0) deletions += ", ";
          deletions += texts[i];
        }
        deletions += " }\n";
      }
    }
  }
  // One run for all sets: if it is refused, none of the addresses is removed and the next call may
  // report them again.
  if (!deletions.empty()) {
    if (auto res = Exec(deletions, {"-f", "-"}); !res) errors.push_back(res.error());
  }
  if (errors.empty()) return Ok();
  return Fail(errs::Join(std::move(errors)));
}

Result<fw::CounterMap> Nft::Counters() {
  sync::MutexLock lock(mu_);
  fw::CounterMap counts;
  for (std::string_view chain : {"input", "prerouting", "scan4", "scan6"}) {
    auto res = Exec("", {"-j", "list", "chain", "inet", opt_.table, std::string(chain)});
    if (!res) {
      // Only the input chain is always there.
      if (chain == "input") return Fail(res.error());
      continue;
    }
    if (auto r = AddRuleCounters(*res, &counts); !r) return Fail(r.error());
  }
  return counts;
}

Result<void> Nft::Remove() {
  sync::MutexLock lock(mu_);
  // Done before the run, so a failed removal leaves no false certainty behind. Until the next
  // Init, every element counts as possibly present.
  presence_.Forget();
  // The add creates the table if it is missing, so the delete succeeds either way.
  auto res = Exec(fmt::format("add table inet {}\ndelete table inet {}\n", opt_.table, opt_.table), {"-f", "-"});
  if (!res) return Fail(res.error());
  return Ok();
}

}  // namespace kelbo::nft
