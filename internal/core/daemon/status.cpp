#include "daemon/status.h"

#include <algorithm>
#include <iterator>

#include "panel/panel.h"
#include "version/version.h"
#include "jsonw/writer.h"

namespace kelbo::daemon {
namespace {

// The position of a member: its place in kOrder; members of later parts go
// after "master" and before "config".
size_t Rank(std::string_view key) {
  constexpr size_t n = std::size(status::kOrder);
  for (size_t i = 0; i < n; ++i) {
    if (status::kOrder[i] == key) return key == "config" ? n + 1 : i;
  }
  return n;
}

// Puts a member's value into its field of the record, as Decode would
// read it from its bytes; false when the part made it of another type.
template <typename T>
bool Take(const control::Value& v, T& into) {
  const T* p = v.As<T>();
  if (p != nullptr) into = *p;
  return p != nullptr;
}
template <typename T>
bool Take(const control::Value& v, std::optional<T>& into) {
  if (!v.has_value()) {
    into.reset();
    return true;
  }
  const T* p = v.As<T>();
  if (p != nullptr) into = *p;
  return p != nullptr;
}

bool TakeMember(const service::StatusMember& m, status::Data& s) {
  if (m.key == "version") return Take(m.value, s.version);
  if (m.key == "engine") return Take(m.value, s.engine);
  if (m.key == "web") return Take(m.value, s.web);
  if (m.key == "http_rules") return Take(m.value, s.http_rules);
  if (m.key == "log_rules") return Take(m.value, s.log_rules);
  if (m.key == "challenge") return Take(m.value, s.challenge);
  if (m.key == "waf") return Take(m.value, s.waf);
  if (m.key == "update") return Take(m.value, s.update);
  if (m.key == "master") return Take(m.value, s.master);
  if (m.key == "config") return Take(m.value, s.config);
  return true;  // a member the record does not name
}

// The reply's members in the reply's order.
service::StatusMembers Members(Daemon& d) {
  service::StatusMembers members;
  members.push_back({"version", control::Value(std::string(kVersion))});
  if (d.eng != nullptr) {
    engine::StatusInfo info = d.eng->Status();
    // The daemon's own alerts join the firewall's warnings.
    if (d.panel != nullptr) {
      for (std::string& a : d.panel->Alerts()) info.warnings.push_back(std::move(a));
    }
    members.push_back({"engine", control::Value(std::move(info))});
  }
  // One snapshot for every part, so `waf` shows only with the
  // configuration that switched it on.
  if (std::shared_ptr<const config::Config> cfg = d.Config()) {
    service::StatusMembers parts = d.parts.Status(*cfg);
    std::move(parts.begin(), parts.end(), std::back_inserter(members));
  }
  members.push_back({"config", control::Value(d.cfg_path)});
  // Members the reply always carries, whether or not their part runs.
  auto has = [&members](std::string_view key) {
    return std::any_of(members.begin(), members.end(), [key](const service::StatusMember& m) { return m.key == key; });
  };
  if (!has("engine")) members.push_back({"engine", control::Value(engine::StatusInfo{})});
  if (!has("http_rules")) members.push_back({"http_rules", control::Value(std::vector<httpin::RuleStat>{})});
  if (!has("log_rules")) members.push_back({"log_rules", control::Value()});
  std::stable_sort(members.begin(), members.end(),
                   [](const service::StatusMember& a, const service::StatusMember& b) { return Rank(a.key) < Rank(b.key); });
  return members;
}

Result<control::RawJson> Encode(const service::StatusMembers& members) {
  std::string out = "{";
  for (const service::StatusMember& m : members) {
    if (out.size() > 1) out += ',';
    jsonw::AppendQuoted(out, m.key);
    out += ':';
    if (!m.value.has_value()) {
      out += "null";
      continue;
    }
    Result<std::string> text = m.value.Encode();
    if (!text) return text.error();
    out += *text;
  }
  out += '}';
  return control::RawJson{std::move(out)};
}

}  // namespace

Result<control::RawJson> StatusJson(Daemon& d) { return Encode(Members(d)); }

Result<status::Data> Status(Daemon& d) {
  const service::StatusMembers members = Members(d);
  // Each card request reads the record: the members' own values, copied,
  // with no JSON in between. Only a member made of another type than the
  // record's goes the long way, through the reply's bytes.
  status::Data s;
  if (std::all_of(members.begin(), members.end(), [&s](const service::StatusMember& m) { return TakeMember(m, s); })) {
    return s;
  }
  Result<control::RawJson> json = Encode(members);
  if (!json) return json.error();
  return status::Decode(json->text);
}

}  // namespace kelbo::daemon
