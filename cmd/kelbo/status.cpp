#include "status.h"

#include "jsonw/encode.h"
#include "version.h"

namespace kelbo::daemon {

void ToJson(jsonw::Writer& w, const RuleStat& r) {
  w.BeginObject();
  w.Key("name");
  w.String(r.name);
  w.Key("hits");
  w.Uint(r.hits);
  w.Key("tracked");
  w.Int(r.tracked);
  if (r.refused_keys != 0) {
    w.Key("refused_keys");
    w.Uint(r.refused_keys);
  }
  w.EndObject();
}

void ToJson(jsonw::Writer& w, const LogRuleStat& r) {
  w.BeginObject();
  w.Key("name");
  w.String(r.name);
  w.Key("file");
  w.String(r.file);
  w.Key("matches");
  w.Uint(r.matches);
  w.Key("hits");
  w.Uint(r.hits);
  w.EndObject();
}

void ToJson(jsonw::Writer& w, const StatusData& s) {
  w.BeginObject();
  w.Key("version");
  w.String(s.version);
  w.Key("engine");
  ToJson(w, s.engine);
  w.Key("http_rules");
  jsonw::Write(w, s.http_rules);
  w.Key("log_rules");
  jsonw::Write(w, s.log_rules);
  w.Key("config");
  w.String(s.config);
  w.EndObject();
}

StatusData Status(const Daemon& d) {
  StatusData s;
  s.version = std::string(kVersion);
  if (d.eng != nullptr) s.engine = d.eng->Status();
  s.config = d.cfg_path;
  // The rule counters belong to the web inputs and the log watchers; until
  // those run here there are no HTTP rule counters and no watcher.
  return s;
}

}  // namespace kelbo::daemon
