#include "waf/collector.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "msg/msg.h"

namespace kelbo::waf {
namespace {

bool EvaluationID(int64_t id) { return id == 949110 || id == 959100 || id == 1950090 || id == 1950091; }
bool ReportingID(int64_t id) { return id >= 980000 && id <= 980999; }
// CRS initialisation, evaluation and reporting, and the generated rules.
bool NeverHit(int64_t id) {
  return (id >= 901000 && id <= 901999) || (id >= 949000 && id <= 949999) || (id >= 959000 && id <= 959999) ||
         (id >= 980000 && id <= 980999) || (id >= 1950000 && id <= 1959999);
}

}  // namespace

bool Tx::Inbound() const {
  return Outcome == "blocked" && (Phase == 1 || Phase == 2) &&
         ((Rule >= 900000 && Rule <= 999999) || (Rule >= 9500000 && Rule <= 9999999));
}

void ToJson(jsonw::Writer& w, const Tx& tx) {
  w.BeginObject();
  w.Key("id");
  w.String(tx.ID);
  w.Key("time");
  w.String(timex::FormatRFC3339Local(tx.Time));
  w.Key("engine");
  w.String(tx.Engine);
  w.Key("client");
  w.String(tx.Client.valid() ? tx.Client.String() : "");
  w.Key("host");
  w.String(tx.Host);
  w.Key("uri");
  w.String(tx.URI);
  if (!tx.Method.empty()) {
    w.Key("method");
    w.String(tx.Method);
  }
  w.Key("outcome");
  w.String(tx.Outcome);
  const std::pair<std::string_view, int64_t> numbers[] = {
      {"status", tx.Status}, {"phase", tx.Phase}, {"rule", tx.Rule}, {"score", tx.Score}};
  for (const auto& [key, v] : numbers) {
    if (v == 0) continue;
    w.Key(key);
    w.Int(v);
  }
  w.Key("hits");
  if (tx.Hits.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Hit& h : tx.Hits) ToJson(w, h);
    w.EndArray();
  }
  if (tx.Proxied) {
    w.Key("proxied");
    w.Bool(true);
  }
  if (tx.Unconfirmed) {
    w.Key("unconfirmed");
    w.Bool(true);
    w.Key("note");
    w.String(msg::kOdbijenoNepotvrdjeno);
  }
  w.EndObject();
}

std::string lineKey(timex::Time read, const LogLine& l) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const timex::Civil c = timex::CivilLocal(read);
  char when[32];
  std::snprintf(when, sizeof when, "%s %2d %02d:%02d:%02d.%06d", kMonths[(c.month - 1) % 12], c.day, c.hour,
                c.minute, c.second, static_cast<int>(c.nanos / 1000));
  std::string key = l.Client.String();
  key += '|';
  key += l.Host;
  key += '|';
  key += l.URI;
  key += '|';
  key += when;
  return key;
}

std::string txKey(timex::Time read, const LogLine& l) {
  std::string key = l.UniqueID.empty() ? lineKey(read, l) : l.UniqueID;
  // nginx numbers its connections: a request's lines share the number, and
  // a unique id that another request's text forges joins nothing of it.
  if (l.Engine == "nginx") key = "*" + std::to_string(l.Conn) + "|" + key;
  return key;
}

void Collector::Add(timex::Time read, const LogLine& l) {
  std::string key = txKey(read, l);
  sync::MutexLock lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) {
    if (open_.size() >= kMaxOpen) return;
    Tx tx;
    tx.ID = l.UniqueID;
    tx.Time = read;
    tx.Engine = l.Engine;
    tx.Client = l.Client;
    it = open_.emplace(std::move(key), std::move(tx)).first;
  }
  Tx& tx = it->second;
  tx.Time = read;
  // A line whose client could not be read leaves it to the request's others.
  if (!tx.Client.valid()) tx.Client = l.Client;
  if (tx.Host.empty()) tx.Host = l.Host;
  if (tx.URI.empty()) tx.URI = l.URI;
  if (!l.Method.empty()) tx.Method = l.Method;
  if (l.Blocked) {
    tx.Outcome = "blocked";
    tx.Status = l.Status;
    tx.Phase = l.Phase;
    tx.Rule = l.Hit.ID;
  }
  tx.Score = std::max(tx.Score, l.Score);
  const int64_t id = l.Hit.ID;
  if (EvaluationID(id)) {
    tx.evaluated = true;
  } else if (ReportingID(id)) {
    tx.done = true;
  } else if (!NeverHit(id) && tx.Hits.size() < kMaxHits) {
    tx.Hits.push_back(l.Hit);
  }
  // nginx's connector writes a request's matches, then its denial last, all
  // under the request's unique id: the denial ends it there. A line without
  // an id has nothing to join.
  if (tx.done || (l.Engine == "nginx" && (l.Blocked || l.UniqueID.empty()))) finishLocked(it);
}

void Collector::Flush(timex::Time now) {
  sync::MutexLock lock(mu_);
  std::vector<std::unordered_map<std::string, Tx>::iterator> idle;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (now.Sub(it->second.Time) >= wait_) idle.push_back(it);
  }
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a->second.Time < b->second.Time; });
  // Erasing one element leaves the other iterators of the map valid.
  for (auto it : idle) finishLocked(it);
}

size_t Collector::Open() const {
  sync::MutexLock lock(mu_);
  return open_.size();
}

void Collector::finishLocked(std::unordered_map<std::string, Tx>::iterator it) {
  Tx tx = std::move(it->second);
  open_.erase(it);
  if (tx.Outcome != "blocked") tx.Outcome = tx.evaluated ? "detected" : "warning";
  if (emit_) emit_(tx);
}

}  // namespace kelbo::waf
