#include "feedsched/scheduler.h"

#include <sys/stat.h>

#include <algorithm>

#include "files/files.h"
#include "statedir/statedir.h"

namespace kelbo::feedsched {
namespace {

constexpr std::string_view kFileScheme = "file://";

std::vector<const config::Feed*> Enabled(const config::Config& cfg) {
  std::vector<const config::Feed*> out;
  for (const config::Feed& f : cfg.feeds) {
    if (config::isOn(f.enabled)) out.push_back(&f);
  }
  return out;
}

std::chrono::nanoseconds Refresh(const config::Feed& f) {
  auto d = f.refresh.D();
  return d.count() > 0 ? d : std::chrono::hours(12);
}

}  // namespace

std::string CacheFile(const std::string& state_dir, const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  // Under state_dir + "/feeds" also for an empty or slash-ended state_dir,
  // as it always was.
  return statedir::Path(state_dir + "/feeds", file + ".txt");
}

Manager::Manager(Options options) : opt_(std::move(options)) {
  if (opt_.clock == nullptr) {
    own_clock_ = std::make_unique<SystemClock>();
    clock_ = own_clock_.get();
  } else {
    clock_ = opt_.clock;
  }
}

Manager::~Manager() { Stop(); }

Result<void> Manager::Start(const config::Config&) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  return Ok();
}

void Manager::Reload(const config::Config&) {
  {
    sync::MutexLock lock(mu_);
    trigger_ = true;
  }
  clock_->Wake();
}

void Manager::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Manager::Run(std::stop_token stop) {
  // Taken before the first pass is counted: whoever saw that pass may move
  // the clock, and the first check stays kFirstCheck after the start.
  const timex::Time start = clock_->Now();
  LoadCaches(*opt_.config());
  Push(*opt_.config());
  timex::Time timer = start.Add(kFirstCheck);  // zero once it fired
  timex::Time tick = start.Add(kInterval);
  while (!stop.stop_requested()) {
    bool triggered;
    {
      sync::MutexLock lock(mu_);
      triggered = trigger_;
      trigger_ = false;
    }
    const timex::Time now = clock_->Now();
    bool due = triggered;
    if (!timer.IsZero() && now >= timer) {
      timer = timex::Time();
      due = true;
    }
    if (now >= tick) {
      // Ticks missed while a pass ran are dropped, as a ticker does.
      while (tick <= now) tick = tick.Add(kInterval);
      due = true;
    }
    if (due) {
      std::shared_ptr<const config::Config> cfg = opt_.config();
      if (triggered) ResetChanged(*cfg);
      FetchDue(*cfg, stop);
      if (stop.stop_requested()) return;
      Push(*cfg);
      continue;
    }
    clock_->WaitUntil(timer.IsZero() ? tick : std::min(timer, tick), stop);
  }
}

void Manager::LoadCaches(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  for (const config::Feed* f : Enabled(cfg)) {
    const std::string source = f->url.starts_with(kFileScheme) ? f->url.substr(kFileScheme.size())
                                                                : CacheFile(cfg.state_dir, f->name);
    State st;
    st.url = f->url;
    auto data = files::Read(source);
    const std::string cached_url = feeds::CacheURL(source);
    if (data && (cached_url.empty() || cached_url == f->url)) {
      std::vector<ipx::Prefix> list = feeds::Parse(*data);
      struct stat info{};
      // A file that vanished after it was read has no time of update: the
      // feed counts as not loaded and is due at once.
      if (!list.empty() && stat(source.c_str(), &info) == 0) {
        st.prefixes = std::move(list);
        st.gen = ++next_gen_;
        st.loaded = true;
        st.updated = timex::Time::FromUnixNanos(int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec);
        st.next = st.updated.Add(Refresh(*f));
      }
    }
    state_[f->name] = std::move(st);
  }
}

void Manager::ResetChanged(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  for (const config::Feed* f : Enabled(cfg)) {
    auto it = state_.find(f->name);
    if (it != state_.end() && it->second.loaded && it->second.url == f->url) continue;
    State fresh;
    fresh.url = f->url;
    state_[f->name] = std::move(fresh);
  }
}

void Manager::FetchDue(const config::Config& cfg, std::stop_token stop) {
  logx::Logger& log = *opt_.log;
  for (const config::Feed* f : Enabled(cfg)) {
    if (stop.stop_requested()) return;
    size_t old_count;
    {
      sync::MutexLock lock(mu_);
      auto it = state_.find(f->name);
      if (it == state_.end()) {
        State fresh;
        fresh.url = f->url;
        it = state_.emplace(f->name, std::move(fresh)).first;
      }
      const bool due = clock_->Now() > it->second.next;
      if (!due) continue;
      old_count = it->second.prefixes.size();
    }
    feeds::Context ctx{.stop = stop, .deadline = std::chrono::steady_clock::now() + kFetchLimit};
    Result<feeds::Fetched> got = feeds::Fetch(ctx, opt_.client, CacheFile(cfg.state_dir, f->name), opt_.user_agent,
                                              f->url, f->type, f->api_key);
    const timex::Time now = clock_->Now();
    sync::MutexLock lock(mu_);
    State& st = state_[f->name];
    if (!got) {
      st.err = got.error().message();
      st.next = now.Add(std::min<std::chrono::nanoseconds>(Refresh(*f), kRetry));
      log.Warn("lista nije preuzeta, ostaje prethodna", {{"lista", f->name}, {"err", got.error()}});
      continue;
    }
    std::vector<ipx::Prefix> list = feeds::Parse(got->data);
    const size_t new_count = list.size();
    const bool small = feeds::Suspicious(old_count, new_count);
    if (small && st.shrunk < 2) {
      ++st.shrunk;
      st.err = std::string(kShrunkText);
      log.Warn("lista odbijena", {{"lista", f->name}, {"pre", old_count}, {"sada", new_count}, {"puta", st.shrunk}});
    } else {
      if (small) log.Warn("lista je i treći put manja; prihvaćena", {{"lista", f->name}, {"pre", old_count}, {"sada", new_count}});
      st.shrunk = 0;
      // The accepted list holds from memory even when its cache cannot be
      // stored; the next start then reads the older cache.
      if (Result<void> r = got->commit(); !r) {
        log.Warn("keš liste nije sačuvan; lista važi iz memorije", {{"lista", f->name}, {"err", r.error()}});
      }
      // A not-modified answer brings the same list again: no rebuild.
      if (list != st.prefixes) st.gen = ++next_gen_;
      st.prefixes = std::move(list);
      st.updated = now;
      st.err.clear();
      st.loaded = true;
      if (!got->not_modified) log.Info("lista osvežena", {{"lista", f->name}, {"unosa", new_count}});
    }
    st.next = now.Add(Refresh(*f));
  }
}

void Manager::Push(const config::Config& cfg) {
  ipx::SetPtr protect = opt_.eng->Protected();
  std::vector<ipx::Prefix> protect_list = ipx::Prefixes(protect);
  std::vector<ipx::Prefix> block, grey;
  std::vector<engine::FeedInfo> infos;
  {
    sync::MutexLock lock(mu_);
    // Filtering, compacting and building a million-prefix list costs a
    // core for a second: only a changed list or protected set pays it.
    if (protect_list != built_protect_) {
      for (auto& [name, st] : state_) st.built_gen = UINT64_MAX;
      // A source no feed can have: the joined lists are built again too.
      joined_block_ = Joined{{{std::string(), UINT64_MAX}}, {}};
      joined_grey_ = joined_block_;
      built_protect_ = std::move(protect_list);
    }
    Joined want_block, want_grey;
    for (const config::Feed* f : Enabled(cfg)) {
      auto it = state_.find(f->name);
      if (it == state_.end()) continue;
      State& st = it->second;
      if (st.built_gen != st.gen) {
        st.kept = feeds::Filter(st.prefixes, protect);
        st.set = ipx::NewSet(st.kept);
        st.built_gen = st.gen;
      }
      (f->action == "grey" ? want_grey : want_block).from.emplace_back(f->name, st.gen);
      engine::FeedInfo info;
      info.name = f->name;
      info.action = f->action;
      info.entries = static_cast<int64_t>(st.kept.size());
      info.updated = st.updated;
      info.error = st.err;
      info.set = st.set;
      infos.push_back(std::move(info));
    }
    // The joined list of an action, compacted once per change of its
    // feeds; the engine's compaction of an already compacted list only
    // checks it.
    auto join = [&](Joined& want, Joined& have, std::vector<ipx::Prefix>& out) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (want.from != have.from) {
        std::vector<ipx::Prefix> all;
        for (const auto& [name, gen] : want.from) {
          const std::vector<ipx::Prefix>& kept = state_.at(name).kept;
          all.insert(all.end(), kept.begin(), kept.end());
        }
        have.from = std::move(want.from);
        have.list = ipx::Compact(std::move(all));
      }
      out = have.list;
    };
    join(want_block, joined_block_, block);
    join(want_grey, joined_grey_, grey);
  }
  if (Result<void> r = opt_.eng->SetFeeds(std::move(block), std::move(grey), std::move(infos)); !r) {
    opt_.log->Error("liste u firewall", {{"err", r.error()}});
  }
  passes_.fetch_add(1);
}

}  // namespace kelbo::feedsched
