/*
 * Turns the engine's records into text: JSON objects for entries, allow entries, feeds, check and
 * status answers, plus the time and uptime strings they carry. Every ToJson writes one complete
 * object into the caller's writer, so the check and status forms can nest the others as values
 * after a key. Keys go out in the order of the calls. The functions keep no state and don't look
 * at the writer's error state, which is left to the caller.
 */
#include "engine/entry.h"

#include <cstdlib>

#include <fmt/format.h>

#include "jsonw/encode.h"

namespace kelbo::engine {

std::string EntryTime(timex::Time t) { return timex::FormatRFC3339Local(t); }

std::string UTCSeconds(timex::Time t) {
  // Written by hand: every events-file line carries one or two of these.
  const timex::Civil c = timex::CivilUTC(t);
  // Exactly the length of "2026-12-15T07:32:06Z", with no room for a terminator; the string is
  // therefore built with an explicit size.
  char buf[20];
  // Fills the field from its last digit backwards, padding with zeros: put(5, 3, 2) writes '3' at
  // 6, then '0' at 5. Digits beyond the width are dropped.
  auto put = [&buf](int at, int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, c.year, 4);
  buf[4] = '-';
  put(5, c.month, 2);
  buf[7] = '-';
  put(8, c.day, 2);
  buf[10] = 'T';
  put(11, c.hour, 2);
  buf[13] = ':';
  put(14, c.minute, 2);
  buf[16] = ':';
  put(17, c.second, 2);
  buf[19] = 'Z';
  return std::string(buf, sizeof buf);
}

std::string FormatUptime(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  // Work is done on the unsigned magnitude and the sign is added at the end, so both directions
  // round alike: 1.5 s gives "2s" and -1.5 s gives "-2s".
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // Halves away from zero, without overflowing at the ends of the range.
  const uint64_t abs = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Rounding comes before the split into units, so a carry moves up properly: 59.5 s becomes 60
  // and prints as "1m0s", not "60s".
  const uint64_t total = abs / 1000000000u + (abs % 1000000000u >= 500000000u ? 1 : 0);
  const uint64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  // The sign depends on the rounded total, so -0.4 s prints "0s" and not "-0s".
  std::string out = negative && total > 0 ? "-" : "";
  // Once a larger unit is present the smaller ones are written even when zero: 93605 s gives
  // "26h0m5s".
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

void ToJson(jsonw::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key("subject");
  w.String(e.Subject.String());
  w.Key("list");
  w.String(e.List);
  w.Key("source");
  w.String(e.Source);
  if (!e.Rule.empty()) {
    w.Key("rule");
    w.String(e.Rule);
  }
  if (!e.Reason.empty()) {
    w.Key("reason");
    w.String(e.Reason);
  }
  w.Key("created");
  w.String(EntryTime(e.Created));
  w.Key("expires");
  w.String(EntryTime(e.Expires));
  w.Key("enforced");
  w.Bool(e.Enforced);
  if (e.Proxied) {
    w.Key("proxied");
    w.Bool(true);
  }
  w.Key("offense");
  w.Int(e.Offense);
  w.EndObject();
}

void ToJson(jsonw::Writer& w, const AllowEntry& e) {
  w.BeginObject();
  w.Key("prefix");
  w.String(e.Prefix.String());
  if (!e.Comment.empty()) {
    w.Key("comment");
    w.String(e.Comment);
  }
  w.Key("created");
  w.String(EntryTime(e.Created));
  w.Key("expires");
  w.String(EntryTime(e.Expires));
  w.EndObject();
}

void ToJson(jsonw::Writer& w, const FeedInfo& f) {
  w.BeginObject();
  w.Key("name");
  w.String(f.Name);
  w.Key("action");
  w.String(f.Action);
  w.Key("entries");
  w.Int(f.Entries);
  w.Key("updated");
  w.String(EntryTime(f.Updated));
  if (!f.Error.empty()) {
    w.Key("error");
    w.String(f.Error);
  }
  w.EndObject();
}

namespace {

// Writes key and value together or neither, as a key without a value would break the object.
void OptString(jsonw::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

}  // namespace

void ToJson(jsonw::Writer& w, const CheckResult& c) {
  w.BeginObject();
  w.Key("addr");
  w.String(c.Addr);
  w.Key("subject");
  w.String(c.Subject);
  if (c.Entry) {
    w.Key("entry");
    // Picks the Entry overload, which writes a whole nested object as the value of the key just
    // set.
    ToJson(w, *c.Entry);
  }
  w.Key("allowed");
  w.Bool(c.Allowed);
  w.Key("local");
  w.Bool(c.Local);
  w.Key("proxy");
  w.Bool(c.Proxy);
  w.Key("offenses");
  w.Int(c.Offenses);
  OptString(w, "bot", c.Bot);
  OptString(w, "exemption", c.Exemption);
  OptString(w, "feed", c.Feed);
  OptString(w, "feed_list", c.FeedList);
  OptString(w, "passed", c.Passed);
  OptString(w, "allow_entry", c.AllowEntry);
  w.EndObject();
}

void ToJson(jsonw::Writer& w, const StatusInfo& s) {
  // Generic because the counters mix signed and unsigned 64-bit fields; each reaches jsonw::Write
  // with its own type, without a narrowing or sign-changing conversion.
  auto num = [&w](std::string_view key, auto v) {
    w.Key(key);
    jsonw::Write(w, v);
  };
  w.BeginObject();
  w.Key("mode");
  w.String(s.Mode);
  w.Key("uptime");
  w.String(s.Uptime);
  num("block", s.Block);
  num("grey", s.Grey);
  num("enforced", s.Enforced);
  num("log_only", s.LogOnly);
  num("proxied", s.Proxied);
  num("allow", s.Allow);
  num("proxies", s.Proxies);
  num("reports", s.Reports);
  num("decisions", s.Decisions);
  num("exempt", s.Exempt);
  num("verified_bots", s.Bots);
  num("safety_held", s.SafetyHeld);
  // A failed counter read and a successful but empty one look the same to the reader: the key is
  // missing in both cases.
  if (s.Dropped && !s.Dropped->empty()) {
    w.Key("dropped_packets");
    jsonw::Write(w, *s.Dropped);
  }
  num("heals", s.Heals);
  num("passed", s.Passed);
  num("challenges_passed", s.Challenges);
  num("net_reports", s.NetReports);
  num("shared", s.Shared);
  if (!s.Feeds.empty()) {
    w.Key("feeds");
    w.BeginArray();
    // Each feed writes its own object as an array element, so no key is set inside the loop.
    for (const auto& f : s.Feeds) ToJson(w, f);
    w.EndArray();
  }
  w.Key("challenge");
  w.Bool(s.Challenge);
  w.Key("network");
  w.Bool(s.Network);
  w.Key("firewall");
  w.Bool(s.Firewall);
  if (!s.Warnings.empty()) {
    w.Key("warnings");
    jsonw::Write(w, s.Warnings);
  }
  w.EndObject();
}

}  // namespace kelbo::engine
