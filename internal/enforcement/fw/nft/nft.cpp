/*
 * Keeps one nftables table in step with the lists the rest of the program asks for, and reads its
 * rules, counters and offenders back. Init loads the table and starts the in-memory record in
 * Presence. Apply then consults that record to decide whether an operation can be skipped, needs a
 * replacement or is new, writes the batch as one transaction, and updates the record from the
 * outcome. Writes and nft listings run under mu_, while the netlink readings go through kernel_
 * without it and give way to the listings once netlink is refused.
 */
#include "nft/nft.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "ipx/set.h"
#include "jsonr/decode.h"
#include "nft/render.h"
#include "proc/run.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::nft {
namespace {

using Clock = Presence::Clock;

// Longest run of elements on one script line: 2500 deletions become ranges of 1000, 1000 and 500.
constexpr size_t kOpsPerLine = 1000;
// Upper bound of a written time-out. It must stay below 2^31, because Held::Set shifts the seconds
// left by one bit into 32 bits.
constexpr long long kMaxTimeoutSeconds = 99999999;
// How long after its time-out an element is still taken to be in the
// kernel: its timer starts at the commit and the kernel collects expired
// elements lazily.
constexpr auto kExpirySlack = std::chrono::minutes(1);

// Matches the list name without its family suffix: ApplyLocked asks about op.List, before SetName
// has added the 4 or 6.
bool IsTimed(std::string_view name) {
  return std::find(std::begin(kTimedSets), std::end(kTimedSets), name) != std::end(kTimedSets);
}

bool IsStatic(std::string_view name) {
  return std::find(std::begin(kStaticSets), std::end(kStaticSets), name) != std::end(kStaticSets);
}

std::string SetName(const fw::Op& op) { return op.List + (op.Prefix.is4() ? "4" : "6"); }

// The element time-out that Elem writes for op; zero for none.
std::chrono::seconds WrittenTimeout(const fw::Op& op) {
  if (op.TTL.count() <= 0) return std::chrono::seconds(0);
  // The cast drops fractions of a second, so a TTL below one second would become 0, which means no
  // time-out at all. The lower clamp turns it into 1.
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(op.TTL).count();
  return std::chrono::seconds(std::clamp(secs, 1LL, kMaxTimeoutSeconds));
}

// Hashes a prefix as given (family, bits and both address words).
size_t PrefixHash(const ipx::Prefix& p) {
  uint64_t h = p.hi() * 0x9E3779B97F4A7C15ull;
  h ^= p.lo() + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= (static_cast<uint64_t>(p.bits()) << 8 | static_cast<uint64_t>(p.family())) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h ^ (h >> 29));
}

// The operations that count: the last one of each list and prefix, in list
// order. A flood's batch holds a hundred thousand of them: no text is
// made per operation.
std::vector<const fw::Op*> Counting(const std::vector<fw::Op>& ops) {
  // The list is a view into the operations' own strings. That holds because the map lives no
  // longer than this call.
  struct Key {
    std::string_view list;
    ipx::Prefix prefix;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const noexcept { return PrefixHash(k.prefix) ^ std::hash<std::string_view>()(k.list); }
  };
  std::unordered_map<Key, size_t, Hash> last;
  last.reserve(ops.size());
  // A later index overwrites an earlier one, and the second pass keeps an operation whose index
  // survived. For add A, add B, delete A the map ends with A at 2 and B at 1, so the result is add
  // B, delete A.
  for (size_t i = 0; i < ops.size(); ++i) last[Key{ops[i].List, ops[i].Prefix}] = i;
  // The pointers lead into ops, so the caller must keep that vector alive and unchanged while it
  // uses them.
  std::vector<const fw::Op*> out;
  out.reserve(last.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    if (last[Key{ops[i].List, ops[i].Prefix}] == i) out.push_back(&ops[i]);
  }
  return out;
}

// Writes texts[from, to) as one line "<verb> element inet <table> <set> { ... }".
void Lines(std::string* s, std::string_view verb, std::string_view table, std::string_view set,
           const std::vector<std::string>& texts, size_t from, size_t to) {
  *s += fmt::format("{} element inet {} {} {{ ", verb, table, set);
  // Callers pass from < to; an empty range would leave nothing between the braces.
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

// Calls f with each item of an nft listing (its "nftables" array); none
// when there is no such array.
template <typename F>
Result<void> ForEachItem(const std::string& text, F f) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(text);
  // The whole text is parsed before f sees the first item, so a listing that was cut short adds
  // nothing instead of a part.
  if (!tree) return Fail(Errorf("nft: neispravan JSON: {}", tree.error().what));
  const std::optional<jsonr::Value> items = tree->root().Find("nftables");
  if (!items || !items->is_array()) return Ok();
  for (size_t i = 0; i < items->size(); ++i) f((*items)[i]);
  return Ok();
}

// The object under `key` of an object.
std::optional<jsonr::Value> ObjectAt(const jsonr::Value& v, std::string_view key) {
  // A missing key and a value of another type both come back as nullopt, so callers need a single
  // test.
  std::optional<jsonr::Value> o = v.Find(key);
  if (o && !o->is_object()) return std::nullopt;
  return o;
}

// A string's text up to its first NUL, as nft's C strings hold it.
std::string CText(const jsonr::Value& v) {
  std::string s = v.String();
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

}  // namespace

// --- Listings ---------------------------------------------------------------

std::vector<std::string> ListedElements(const std::string& listing) {
  std::vector<std::string> texts;
  // Not JSON: nothing to read.
  (void)ForEachItem(listing, [&](const jsonr::Value& item) {
    const std::optional<jsonr::Value> set = ObjectAt(item, "set");
    const std::optional<jsonr::Value> elems = set ? set->Find("elem") : std::nullopt;
    if (!elems || !elems->is_array()) return;
    for (size_t i = 0; i < elems->size(); ++i) {
      const jsonr::Value e = (*elems)[i];
      std::string text;
      // A plain element is a bare string, one with a time-out is an object around its value; both
      // end up as the same text.
      if (e.is_string()) {
        text = CText(e);
      } else if (e.is_object()) {
        // Elements with a time-out: {"elem": {"val": "...", "timeout": ...}}.
        const std::optional<jsonr::Value> inner = ObjectAt(e, "elem");
        const std::optional<jsonr::Value> val = inner ? inner->Find("val") : std::nullopt;
        if (val && val->is_string()) text = CText(*val);
      }
      // Shapes not read above, such as an object for a prefix or a range, leave the text empty and
      // are dropped here.
      if (!text.empty()) texts.push_back(std::move(text));
    }
  });
  return texts;
}

// Adds to what *counts already holds, so listings of several chains can be summed one after
// another. Rules that share a comment share an entry: 7 and 5 packets give 12. A rule whose
// counter stands at 0 still gets its entry.
Result<void> AddRuleCounters(const std::string& listing, fw::CounterMap* counts) {
  return ForEachItem(listing, [&](const jsonr::Value& item) {
    const std::optional<jsonr::Value> rule = ObjectAt(item, "rule");
    if (!rule) return;
    const std::optional<jsonr::Value> cv = rule->Find("comment");
    const std::optional<jsonr::Value> ev = rule->Find("expr");
    if (!cv || !cv->is_string() || !ev || !ev->is_array()) return;
    const std::string comment = cv->String();
    // The comment is the key of the count, so a rule without one has nowhere to be counted.
    if (comment.empty()) return;
    for (size_t i = 0; i < ev->size(); ++i) {
      const std::optional<jsonr::Value> counter = ObjectAt((*ev)[i], "counter");
      const std::optional<jsonr::Value> p = counter ? counter->Find("packets") : std::nullopt;
      if (!p || !p->is_number()) continue;
      // The parser may hold the number unsigned or signed; a negative or otherwise typed value
      // adds nothing.
      const jsonr::Number n = p->number();
      if (const uint64_t* u = std::get_if<uint64_t>(&n)) {
        (*counts)[comment] += *u;
      } else if (const int64_t* s = std::get_if<int64_t>(&n); s != nullptr && *s >= 0) {
        (*counts)[comment] += static_cast<uint64_t>(*s);
      }
    }
  });
}

// --- Presence ---------------------------------------------------------------

Presence::Key::Key(std::string_view set_name, const ipx::Prefix& p) : set(0), prefix(p) {
  // Starts at one past the last timed list, the code that names outside kTimedSets keep. Such
  // names share it, so they cannot be told apart by key; ApplyLocked refuses their lists before it
  // makes one.
  uint8_t code = static_cast<uint8_t>(std::size(kTimedSets));
  const std::string_view list = set_name.empty() ? set_name : set_name.substr(0, set_name.size() - 1);
  for (size_t i = 0; i < std::size(kTimedSets); ++i) {
    if (kTimedSets[i] == list) code = static_cast<uint8_t>(i);
  }
  // List code and family in one byte: the list at index 1 gives 2 for its IPv4 set and 3 for its
  // IPv6 set.
  set = static_cast<uint8_t>(code * 2 + (set_name.ends_with('6') ? 1 : 0));
}

// Copies the identity of an element into a flat entry. Lookups build one too, from the key alone,
// so the expiry and state play no part in finding an entry.
Presence::Held::Held(const Key& k)
    : hi(k.prefix.hi()),
      lo(k.prefix.lo()),
      bits(static_cast<int16_t>(k.prefix.bits())),
      family(static_cast<uint8_t>(k.prefix.family())),
      set(k.set) {}

// Const because it is called on entries inside until_, which are const there. It changes just the
// expiry and the state, neither of which HeldHash reads, so an entry can be updated in place
// without moving in the table.
void Presence::Held::Set(Clock::time_point u, std::chrono::seconds t, bool s) const {
  until = u.time_since_epoch().count();
  // Keeps an entry at 32 bytes, since a large block list has one for each element; a new field
  // must fit that size.
  static_assert(sizeof(Held) == 32);
  // Seconds in the upper 31 bits, certainty in the lowest: 3600 s known to be committed is 7201,
  // the same without certainty 7200.
  state = static_cast<uint32_t>(t.count()) << 1 | (s ? 1u : 0u);
}

size_t Presence::HeldHash::operator()(const Held& h) const noexcept {
  uint64_t x = h.hi * 0x9E3779B97F4A7C15ull;
  x ^= h.lo + 0x632BE59BD9B4E019ull + (x << 6) + (x >> 2);
  // Length, family and set occupy separate bits of the word, so the same prefix in two sets hashes
  // differently.
  x ^= (static_cast<uint64_t>(h.bits) << 16 | static_cast<uint64_t>(h.family) << 8 | h.set) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(x ^ (x >> 29));
}

// Errs towards yes: a wrong yes costs a needless replacement, while a wrong no would drop a
// deletion or write an existing element as new. With the record unknown the answer is therefore
// yes for every key. An element with a 60 s time-out counts as present for 120 s after its commit,
// the slack included.
bool Presence::MayHold(const Key& key, Clock::time_point now) const {
  if (!known_) return true;
  auto it = until_.find(Held(key));
  return it != until_.end() && it->Until() > now;
}

// Whether an addition can be skipped because the kernel already holds the same. It takes a commit
// known to have succeeded and an equal time-out; an element with a time-out must also have been
// committed within the last second, since a later addition is meant to restart its timer. With 600
// s, a repeat after 0.8 s is skipped and one after 2 s is written.
bool Presence::Unchanged(const Key& key, std::chrono::seconds timeout, Clock::time_point now) const {
  if (!known_) return false;
  auto it = until_.find(Held(key));
  if (it == until_.end() || !it->Sure() || it->Timeout() != timeout.count()) return false;
  if (timeout.count() == 0) return true;
  // Undoes the sum made in Added: an entry committed at T with 600 s expires at T + 660 s, and
  // taking off 60 s and 600 s gives T back. The two formulas must change together.
  const Clock::time_point committed = it->Until() - kExpirySlack - timeout;
  return now >= committed && now - committed <= std::chrono::seconds(1);
}

// For use right after a run that replaced the whole table: the record is complete again, and empty
// until the caller adds what that run wrote.
void Presence::Reset() {
  known_ = true;
  until_.clear();
}

// Gives up the record when the table's content is in doubt. From here MayHold says yes to
// everything and the methods that record return at once, until the next Reset.
void Presence::Forget() {
  known_ = false;
  until_.clear();
}

// Records a committed addition; now must be a time after the commit, so that the expiry is not set
// too early. An element without a time-out gets the largest time point, which Prune does not
// reach.
void Presence::Added(const Key& key, std::chrono::seconds timeout, Clock::time_point now) {
  if (!known_) return;
  Clock::time_point t = timeout.count() > 0 ? now + timeout + kExpirySlack : Clock::time_point::max();
  // Finds the entry or makes it, and overwrites its expiry and time-out in both cases.
  until_.emplace(key).first->Set(t, timeout, true);
}

// Records an addition whose run was cut off, so it may or may not have been committed. The entry
// is marked unsure, which makes Unchanged refuse it and the next addition be written.
void Presence::MaybeAdded(const Key& key, std::chrono::seconds timeout, Clock::time_point now) {
  if (!known_) return;
  Clock::time_point t = timeout.count() > 0 ? now + timeout + kExpirySlack : Clock::time_point::max();
  auto [it, fresh] = until_.emplace(key);
  // Either the old element or the new one may be in the kernel, so the later expiry counts: with
  // the old one ending in 10 minutes and the new one in 2, the entry stays for 10.
  it->Set(fresh ? t : std::max(it->Until(), t), timeout, false);
}

void Presence::Deleted(const Key& key) {
  if (known_) until_.erase(Held(key));
}

// Frees memory and changes no answer, because MayHold already treats entries past their expiry as
// absent. It walks the whole record, hence at most once a minute.
void Presence::Prune(Clock::time_point now) {
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  std::erase_if(until_, [now](const Held& h) { return h.Until() <= now; });
}

// --- Nft ----------------------------------------------------------------------

std::string ShortErr(const Error& err) {
  std::string text = err.message();
  // The search starts at the second character, so a line break at the very start does not leave an
  // empty message.
  size_t nl = text.find('\n', 1);
  if (nl != std::string::npos) text.resize(nl);
  if (text.size() > 200) {
    // Moves back from byte 200 while it stands inside a UTF-8 character. A two-byte letter at
    // bytes 199 and 200 is dropped whole, leaving 199 bytes.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

// kernel_ and netlink_ read opt_ and not the parameter, which has been moved from; opt_ must
// therefore be declared before them in the class.
Nft::Nft(Options opt) : opt_(std::move(opt)), kernel_(opt_.table), netlink_(opt_.netlink_reads) {}

// Destroying the timer's jthread requests its stop and joins it. The callback in StopBy wakes the
// thread for that, so destruction does not wait for the deadline.
Nft::~Nft() = default;

// Sets the time by which nft runs must be over. The first call wins, as the exchange succeeds only
// while stop_at_ still holds INT64_MAX, the mark for no deadline. Runs started later get a shorter
// limit from RunLimit, and one still going at the deadline is stopped through stop_.
void Nft::StopBy(Clock::time_point deadline) {
  int64_t none = INT64_MAX;
  if (!stop_at_.compare_exchange_strong(none, deadline.time_since_epoch().count())) return;
  stop_timer_ = std::jthread([this, deadline](std::stop_token quit) {
    // Before the lock: a quit already requested runs the callback at once.
    std::stop_callback wake(quit, [this] {
      // Taking the lock keeps the signal from falling between the timer's check of its condition
      // and the start of its wait, where it would be lost.
      sync::MutexLock lock(timer_mu_);
      timer_cv_.SignalAll();
    });
    sync::MutexLock lock(timer_mu_);
    while (!quit.stop_requested() && Clock::now() < deadline) timer_cv_.WaitUntil(timer_mu_, deadline);
    // A requested quit means that the object is going away, not that the deadline has passed, so
    // it stops no run.
    if (!quit.stop_requested()) stop_.request_stop();
  });
}

// The shorter of the configured limit and the time left: with 30 s configured and 4 s to the
// deadline a run gets 4 s. Zero means the deadline has passed, and Exec then starts nothing.
std::chrono::nanoseconds Nft::RunLimit() const {
  const int64_t at = stop_at_.load();
  if (at == INT64_MAX) return opt_.run_limit;
  const auto left = Clock::time_point(Clock::duration(at)) - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(opt_.run_limit, left);
}

void Nft::WarnCut() {
  // The exchange lets one caller through, so a shutdown that cuts several runs logs one warning.
  if (opt_.log == nullptr || cut_warned_.exchange(true)) return;
  opt_.log->Warn("gašenje: nft nije završio u roku i prekinut je; sledeći start upisuje celu tabelu");
}

// Runs nft with the script on its standard input and returns its output. *uncertain is set to true
// when the run was cut off and is otherwise left alone, so the caller must start it at false.
Result<std::string> Nft::Exec(const std::string& script, const std::vector<std::string>& args, bool* uncertain) {
  // At the stop the runs end by the deadline, whatever nft does.
  const std::chrono::nanoseconds limit = RunLimit();
  if (limit.count() <= 0 || stop_.stop_requested()) {
    WarnCut();
    return Fail(Errorf("nft: zaustavljen, rok za gašenje je istekao"));
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(opt_.binary);
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options po{.input = script, .timeout = limit, .stop = stop_.get_token()};
  auto res = proc::Run(argv, po);
  // Keeps errs::kNotExist for a missing program.
  if (!res) return Fail(errs::Wrap("nft", res.error()));
  if (!res->ok()) {
    // A run that was killed may have ended before or after the kernel's commit. An ordinary
    // failing exit leaves the flag alone, because nft then reported a refused script.
    if (uncertain && (res->timed_out || res->stopped || res->signal != 0)) *uncertain = true;
    // A run that used up the full configured limit was merely slow; the warning is for one cut by
    // the shutdown.
    if (res->stopped || (res->timed_out && limit < opt_.run_limit)) WarnCut();
    return Fail(errs::Wrap("nft", res->FailureWithDetail(limit)));
  }
  return std::move(res->out);
}

// Plans a batch without writing or recording anything; the caller holds mu_. Elements that may be
// in the kernel go to *nl, or into the text as replacements when nl is null; new ones go into the
// text as set declarations. With all set, the new ones go to *nl too, marked fresh, and the text
// stays empty.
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
    // Masked as in ApplyLocked, so that planning and recording use the same key for an element.
    Presence::Key key{set, op->Prefix.Masked()};
    if (!op->Del && presence_.Unchanged(key, WrittenTimeout(*op), now)) continue;
    bool may = presence_.MayHold(key, now);
    // A deletion of something that cannot be there is left out even with all set, since it has
    // nothing to do.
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
      // The two vectors grow together, so one index range names the same elements in both when the
      // lines are cut below.
      it->old_plain.push_back(std::move(plain));
      it->old_timed.push_back(Elem(*op));
    } else {
      it->fresh_timed.push_back(Elem(*op));
    }
  }
  const std::string& t = opt_.table;
  std::string s;
  for (const SetOps& so : sets) {
    for (size_t i = 0; i < so.del.size(); i += kOpsPerLine) {
      size_t to = std::min(so.del.size(), i + kOpsPerLine);
      // The addition in front lets the deletion succeed when the element has expired or was never
      // there; otherwise one missing element would fail the whole script.
      Lines(&s, "add", t, so.name, so.del, i, to);
      Lines(&s, "delete", t, so.name, so.del, i, to);
    }
  }
  for (const SetOps& so : sets) {
    for (size_t i = 0; i < so.old_plain.size(); i += kOpsPerLine) {
      size_t to = std::min(so.old_plain.size(), i + kOpsPerLine);
      // Adding an element that exists does not restart its timer. Taking it out in between makes
      // the last line create it anew with the full time-out.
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

// Shows what Apply would hand to nft at this moment, without running it or touching the record. An
// empty text means either that nothing needs writing or that the batch would go over netlink.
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

// Expects mu_ to be held, which lets it call itself and be called from InitLocked. It plans,
// writes one transaction and records the outcome; a refused batch is split until the refused
// operations stand alone.
Result<void> Nft::ApplyLocked(const std::vector<fw::Op>& ops) {
  if (ops.empty()) return Ok();
  // The whole batch is checked before anything is written, so an unknown list refuses all of it
  // instead of leaving a part applied.
  for (const fw::Op& op : ops) {
    if (!IsTimed(op.List)) return Fail(Error(msg::F(msg::kNepoznataLista, quote::Quote(op.List))));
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
    // OpsScript appends, so the first plan must go before the second one is made. One replacement
    // and one new address, first split between netlink and script, then become two netlink
    // changes, the new one marked fresh.
    nl.clear();
    script = OpsScript(ops, now, &nl, true);
  }
  // Everything was unchanged or already absent, so there is no commit to pay for.
  if (script.empty() && nl.empty()) return Ok();
  Result<std::string> res = std::string();
  bool uncertain = false;
  if (!nl.empty()) {
    if (auto w = WriteElements(opt_.table, nl); !w) res = Fail(w.error());
  } else {
    res = Exec(script, {"-f", "-"}, &uncertain);
  }
  // Taken after the write: the kernel's timers started no later than this, so the recorded expiry
  // cannot come before the real one.
  Clock::time_point after = Clock::now();
  for (const fw::Op* op : Counting(ops)) {
    Presence::Key key{SetName(*op), op->Prefix.Masked()};
    // Not written: its commit time stays that of the write before.
    if (!op->Del && presence_.Unchanged(key, WrittenTimeout(*op), now)) continue;
    const bool committed = res.has_value();
    if (committed && op->Del) {
      presence_.Deleted(key);
    } else if (committed) {
      presence_.Added(key, WrittenTimeout(*op), after);
    } else if (uncertain && !op->Del) {
      // An uncertain deletion is not recorded: the old entry stays, and the element is still taken
      // to be there. A plain refusal changed nothing, so it needs no record either.
      presence_.MaybeAdded(key, WrittenTimeout(*op), after);
    }
  }
  if (res) return Ok();
  // The end of the halving: the error now belongs to one operation and can name its list and
  // prefix.
  if (ops.size() == 1) {
    return Fail(errs::Wrap(fmt::format("{} {}", ops[0].List, ipx::String(ops[0].Prefix)), res.error()));
  }
  // One transaction: the refused run changed nothing. Halve until the
  // refused changes stand alone and apply all the others.
  size_t half = ops.size() / 2;
  std::vector<fw::Op> first(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(half));
  std::vector<fw::Op> rest(ops.begin() + static_cast<std::ptrdiff_t>(half), ops.end());
  std::vector<Error> errors;
  // The first half must go first, since it holds the older operations: if it adds a prefix that
  // the rest deletes, the deletion has the last word. With one refused operation among 8, the
  // batches are 8, then 4 and 4, 2 and 2, 1 and 1, and the other 7 get applied.
  if (auto r = ApplyLocked(first); !r) errors.push_back(r.error());
  if (auto r = ApplyLocked(rest); !r) errors.push_back(r.error());
  if (errors.empty()) return Ok();
  return Fail(errs::Join(std::move(errors)));
}

Result<std::vector<std::string>> Nft::Init(const fw::Spec& spec) {
  sync::MutexLock lock(mu_);
  return InitLocked(spec);
}

// Tries the complete table with all its elements in one script first. If that fails, it loads the
// richest variant the kernel accepts without timed elements and adds those afterwards through
// ApplyLocked. The strings returned are warnings about what had to be left out; an error means
// that no variant loaded.
Result<std::vector<std::string>> Nft::InitLocked(const fw::Spec& spec) {
  const bool c = spec.Challenge.has_value();
  RenderOptions ro{.table = opt_.table, .priority = opt_.priority, .challenge = c, .challenge6 = c, .elements = true};
  bool uncertain = false;
  auto full = Exec(Render(spec, ro), {"-f", "-"}, &uncertain);
  if (full) {
    // The script replaced the table, so the record starts empty and takes in the entries that the
    // script carried.
    presence_.Reset();
    Clock::time_point after = Clock::now();
    for (std::string_view n : kTimedSets) {
      for (bool v4 : {true, false}) {
        for (const fw::Op& e : CleanEntries(spec.Entries, n, v4)) {
          presence_.Added(Presence::Key{SetName(e), e.Prefix}, WrittenTimeout(e), after);
        }
      }
    }
    return std::vector<std::string>{};
  }
  // The cut-off run may have left the old table or the new one. After a plain failure the old
  // table still stands and its record remains valid.
  if (uncertain) presence_.Forget();

  // One step of the retreat: the challenge, its IPv6 part, and the level of network protection,
  // where 2 is everything, 1 is without the scan deduplication and 0 is none.
  struct Variant {
    bool ch, ch6;
    int net;
    bool operator==(const Variant&) const = default;
  };
  std::vector<Variant> variants;
  std::vector<int> levels = spec.Net ? std::vector<int>{2, 1, 0} : std::vector<int>{0};
  for (int level : levels) {
    // The challenge is given up before network protection, as all its forms are tried at one level
    // before the next. With both wanted there are 9 variants; without the challenge the three
    // forms are equal and the search below keeps one.
    for (Variant v : {Variant{c, c, level}, Variant{c, false, level}, Variant{false, false, level}}) {
      if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);
    }
  }

  // Every variant writes the same static sets: compact them once.
  fw::Spec base = spec;
  for (auto& [name, list] : base.Static) list = ipx::Compact(std::move(list));

  std::optional<Error> remembered;
  for (const Variant& v : variants) {
    fw::Spec reduced = base;
    if (v.net == 1) reduced.Net->NoScanDedupe = true;
    if (v.net == 0) reduced.Net.reset();
    RenderOptions vo{.table = opt_.table, .priority = opt_.priority, .challenge = v.ch, .challenge6 = v.ch6,
                     .elements = false};
    bool unsure = false;
    auto res = Exec(Render(reduced, vo), {"-f", "-"}, &unsure);
    if (!res) {
      if (unsure) presence_.Forget();
      // The first error is kept as the reason shown, since it comes from the variant with the most
      // features. That variant asks for the same as the full script, so if just the elements were
      // at fault it loads and no reason is needed.
      if (!remembered) remembered = res.error();
      continue;
    }
    // The variant was loaded without timed elements, so ApplyLocked below takes every entry as
    // new.
    presence_.Reset();
    std::string suffix = remembered ? ": " + ShortErr(*remembered) : "";
    std::vector<std::string> warnings;
    if (c && !v.ch) {
      warnings.push_back(std::string(msg::kCaptchaNijeUkljucenaKernel) + suffix);
    }
    if (c && v.ch && !v.ch6) {
      warnings.push_back(
          std::string(msg::kCaptchaZaIPv6Nije) + suffix);
    }
    if (spec.Net && v.net == 0) {
      warnings.push_back(std::string(fw::kNoNetWarning) + " (kernel bez nft connlimit/dynamic set podrške)" + suffix);
    }
    if (spec.Net && v.net == 1 && !spec.Net->ScanPorts.empty()) {
      warnings.push_back(
          std::string(msg::kDetekcijaSkeniranjaBrojiI) + suffix);
    }
    std::vector<fw::Op> entries;
    for (std::string_view n : kTimedSets) {
      for (bool v4 : {true, false}) {
        std::vector<fw::Op> part = CleanEntries(spec.Entries, n, v4);
        entries.insert(entries.end(), part.begin(), part.end());
      }
    }
    // A refused entry costs itself and a warning; the table stays loaded with the others.
    if (auto a = ApplyLocked(entries); !a) {
      warnings.push_back(msg::F(msg::kNekiUnosiNisuUpisani, ShortErr(a.error())));
    }
    return warnings;
  }
  // Holds a value here: there is at least one variant, and each of them failed to get this far.
  return Fail(*remembered);
}

// Tells whether the caller should read again through a listing. Other errors return false and go
// to the caller, because a listing would not cure them. The switch is not turned back here, so
// later readings skip netlink at once.
bool Nft::FallBack(const Error& err) {
  // No netlink here (a kernel without nf_tables over netlink, or no
  // permission): from now on the listings of nft answer, as before.
  if (!err.Is(kNoNetlink)) return false;
  netlink_.store(false);
  return true;
}

// The block4 rule of the input chain stands for the whole table: missing table, chain or rule all
// give false, and an error means that the question could not be answered.
Result<bool> Nft::Exists() {
  if (netlink_.load()) {
    auto has = kernel_.HasRule("input", "block4");
    if (has || !FallBack(has.error())) return has;
  }
  return ListedExists();
}

Result<bool> Nft::ListedExists() {
  sync::MutexLock lock(mu_);
  auto res = Exec("", {"list", "chain", "inet", opt_.table, "input"});
  if (!res) {
    // A missing program is no missing table.
    const std::string& m = res.error().message();
    // A missing nft program can produce the same "No such file" text, so its error kind is ruled
    // out before the text is taken to mean a missing table.
    if (!res.error().Is(errs::kNotExist) &&
        (m.find("No such file") != std::string::npos || m.find("does not exist") != std::string::npos)) {
      return false;
    }
    return Fail(res.error());
  }
  return res->find("comment \"block4\"") != std::string::npos;
}

// Replaces both families of a static list in one script, so packets meet the old members or the
// new ones and a failure leaves the old. Presence does not track these sets.
Result<void> Nft::SetStatic(const std::string& name, const std::vector<ipx::Prefix>& prefixes) {
  if (!IsStatic(name)) return Fail(Error(msg::F(msg::kNepoznataStatickaLista, name)));
  sync::MutexLock lock(mu_);
  std::string v4, v6;
  JoinElems(prefixes, &v4, &v6);
  const std::string& t = opt_.table;
  std::string s = fmt::format("flush set inet {} {}4\nflush set inet {} {}6\n", t, name, t, name);
  // The members go in as declarations of the set (see AddSet).
  if (!v4.empty()) AddSet(&s, t, name + "4", "interval", {v4}, 0, 1);
  // JoinElems has already joined the members into one text, which AddSet takes as a single item,
  // hence the range 0 to 1. A family without members is just flushed.
  if (!v6.empty()) AddSet(&s, t, name + "6", "interval", {v6}, 0, 1);
  auto res = Exec(s, {"-f", "-"});
  if (!res) return Fail(res.error());
  return Ok();
}

Result<void> Nft::SetOpenPorts(const std::vector<int>& ports) {
  sync::MutexLock lock(mu_);
  const std::string& t = opt_.table;
  std::string s = fmt::format("flush set inet {} tcp_open\n", t);
  // Without ports the flush alone runs and leaves the set empty; a declaration would have nothing
  // between its braces.
  if (!ports.empty()) {
    s += fmt::format("add set inet {} tcp_open {{ type inet_service; flags interval; elements = {{ {} }} }}\n", t,
                     JoinInts(ports));
  }
  auto res = Exec(s, {"-f", "-"});
  if (!res) return Fail(res.error());
  return Ok();
}

// Collects the offenders and takes them out of the kernel, without mu_. A set that cannot be read
// adds an error, but the others are still read and removed, so *out can hold addresses even when
// the call fails.
Result<void> Nft::Offenders(fw::OffenderMap* out) {
  if (!netlink_.load()) return ListedOffenders(out);
  out->clear();
  std::vector<Error> errors;
  std::vector<std::pair<std::string, std::vector<ipx::Addr>>> read;
  for (std::string_view name : {"net_syn", "net_conn", "net_scan"}) {
    for (std::string_view f : {"4", "6"}) {
      std::string set = fmt::format("{}{}", name, f);
      auto elems = kernel_.Elements(set);
      if (!elems) {
        // Nothing has been deleted yet at this point and ListedOffenders clears *out, so starting
        // over loses and doubles no address.
        if (FallBack(elems.error())) return ListedOffenders(out);
        errors.push_back(elems.error());
        continue;
      }
      if (elems->empty()) continue;
      // Both families share the name without suffix: net_conn4 and net_conn6 fill "net_conn".
      // Empty sets were skipped above, so they make no entry.
      std::vector<ipx::Addr>& to = (*out)[std::string(name)];
      to.insert(to.end(), elems->begin(), elems->end());
      // Moves the addresses away, so it must come after they were copied into *out.
      read.emplace_back(std::move(set), std::move(*elems));
    }
  }
  // Exactly what was read: an offender the kernel adds meanwhile is read
  // next time.
  if (auto r = kernel_.DeleteElements(read); !r) errors.push_back(r.error());
  if (errors.empty()) return Ok();
  return Fail(errs::Join(std::move(errors)));
}

Result<void> Nft::ListedOffenders(fw::OffenderMap* out) {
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
        if (auto a = ipx::ParseAddr(text)) (*out)[std::string(name)].push_back(*a);
      }
      // Every text that was listed gets deleted, including one that did not parse as an address.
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
  // The deletions of all sets run as one script; if it fails, the addresses stay in the kernel and
  // the next call reads them again.
  if (!deletions.empty()) {
    if (auto res = Exec(deletions, {"-f", "-"}); !res) errors.push_back(res.error());
  }
  if (errors.empty()) return Ok();
  return Fail(errs::Join(std::move(errors)));
}

Result<fw::CounterMap> Nft::Counters() {
  if (netlink_.load()) {
    // The input chain is required; the others exist only with some settings, and a missing one
    // adds nothing.
    static constexpr std::string_view kChains[] = {"input", "prerouting", "scan4", "scan6"};
    fw::CounterMap counts;
    auto r = kernel_.AddRuleCounters(kChains, "input", &counts);
    if (r) return counts;
    // The partial netlink counts are dropped with this scope, so the listings do not add to them.
    if (!FallBack(r.error())) return Fail(r.error());
  }
  return ListedCounters();
}

Result<fw::CounterMap> Nft::ListedCounters() {
  sync::MutexLock lock(mu_);
  fw::CounterMap counts;
  for (std::string_view chain : {"input", "prerouting", "scan4", "scan6"}) {
    auto res = Exec("", {"-j", "list", "chain", "inet", opt_.table, std::string(chain)});
    if (!res) {
      // Only the input chain is always there.
      if (chain == "input") return Fail(res.error());
      continue;
    }
    // Sums into the same map, so a comment used in two chains gets one total.
    if (auto r = AddRuleCounters(*res, &counts); !r) return Fail(r.error());
  }
  return counts;
}

Result<void> Nft::Remove() {
  sync::MutexLock lock(mu_);
  // Before the run, so that the record is void whatever comes of it; a later write then treats
  // each element as possibly there.
  presence_.Forget();
  // The addition makes the deletion succeed when the table is not there.
  auto res = Exec(fmt::format("add table inet {}\ndelete table inet {}\n", opt_.table, opt_.table), {"-f", "-"});
  if (!res) return Fail(res.error());
  return Ok();
}

}  // namespace kelbo::nft
