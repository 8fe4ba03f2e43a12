// The work of one module change, shared by the change's common flow
// (change.cpp) and the modules' own edits (edits.cpp): what the change
// reads, the edits it collects before it commits them and the steps it
// reports.
//
// A Change lives for one run of ModuleSet, on its thread, with the host's
// mod_mu held throughout.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "confedit/edit.h"
#include "errs/error.h"
#include "modules/change.h"
#include "modules/host.h"
#include "modules/steps.h"

namespace kelbo::modules {

struct Change {
  Host& d;
  const ModuleChange& req;
  const std::string& actor;   // the request's `by`, "cli" when empty
  const std::string& client;  // the requester's address; empty from the command line
  const config::Config& running;  // taken once at the start
  const config::Config& raw;      // the file now, unvalidated: disabled rules and feeds too
  Steps* steps;
  std::vector<confedit::Edit> pending;

  // Hands the pending edits to ChangeConfig and records one step under
  // name: failed with the error, "kelbo.conf je izmenjen i ponovo učitan"
  // or "bez promene". The pending list is empty afterwards.
  Result<void> Commit(std::string_view name);

  // A pending `<list>[name=<name>].enabled` edit for every entry of items;
  // a name outside known stops with "nepoznata stavka %q" and drops every
  // pending edit, so nothing of the change is written.
  Result<void> ApplyItems(std::string_view list, const std::vector<std::string>& known,
                          const std::map<std::string, bool>& items);
};

// The edits of the modules whose changes are configuration only; each
// reads its options first, so that a refused value comes before anything
// is written. The update module also checks for a release.
Result<void> ModeModule(Change& c);
Result<void> FirewallModule(Change& c);
Result<void> BotsModule(Change& c);
Result<void> CaptchaModule(Change& c);
Result<void> NetworkModule(Change& c);
Result<void> AccessModule(Change& c);
Result<void> LoginsModule(Change& c);
Result<void> FeedsModule(Change& c);
Result<void> MasterModule(Change& c);
Result<void> UpdateModule(Change& c);

// The display label of a known feed ("Spamhaus DROP (IPv4)", ...); any
// other name unchanged.
std::string FeedLabel(std::string_view name);

// Whether a feed can run without more from the operator: any type but
// "abuseipdb", or one with its API key.
bool FeedUsable(const config::Feed& f);

// Whether path names an existing file (any successful status query).
bool Exists(const std::string& path);

}  // namespace kelbo::modules
