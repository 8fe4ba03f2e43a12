#include "daemon/status.h"

#include "jsonw/encode.h"
#include "daemon/version.h"

namespace kelbo::daemon {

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
  if (s.web) {
    w.Key("web");
    ToJson(w, *s.web);
  }
  w.Key("http_rules");
  jsonw::Write(w, s.http_rules);
  w.Key("log_rules");
  jsonw::Write(w, s.log_rules);
  w.Key("config");
  w.String(s.config);
  w.EndObject();
}

StatusData Status(Daemon& d) {
  StatusData s;
  s.version = std::string(kVersion);
  if (d.eng != nullptr) s.engine = d.eng->Status();
  s.config = d.cfg_path;
  if (d.web != nullptr) {
    s.web = d.web->Status();
    // Hit totals run from start in the input counters; tracked and refused
    // are the current processor's.
    if (std::shared_ptr<httpin::Processor> proc = d.web->Processor()) s.http_rules = proc->RuleStats();
  }
  // No log watcher runs in this build: log_rules stays null.
  return s;
}

}  // namespace kelbo::daemon
