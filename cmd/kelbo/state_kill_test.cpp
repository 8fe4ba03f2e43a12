// The daemon killed again and again while it decides: the real binary under
// a stream of attack requests, stopped by SIGKILL at random moments, in the
// middle of the traffic or on its way out after SIGTERM (in the middle of
// its save when the save is caught at work). After every restart the state file is whole (the one before the
// kill or a newer one), it holds every decision that had reached the file
// before the kill, the daemon enforces exactly what it holds, and with the
// real nftables backend the kernel's set agrees. How soon a decision reaches
// the file is the engine's state tests' matter: here the disk of a loaded
// machine may take seconds to write.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/journal.h"
#include "engine/state.h"
#include "sys/fd.h"
#include "sys/unixaddr.h"
#include "testkit/nftset.h"
#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::daemon {
namespace {

namespace json = boost::json;
using testbin::Kelbo;

constexpr int kLives = 24;
constexpr uint32_t kPerLife = 150;  // new attackers sent in each life

pid_t Spawn(const std::string& conf, const std::string& notify, const std::string& log) {
  return testbin::SpawnDaemon({.conf = conf, .log = log, .notify = notify, .append_log = true});
}

// What a restart loads from the state directory: the snapshot (state.json,
// its bytes and time) and the subjects of its entries with the journal
// over them; nullopt when the snapshot does not decode (none yet: empty).
struct Snapshot {
  std::string bytes;
  timex::Time saved;
  std::set<std::string> subjects;
};
std::optional<Snapshot> ReadState(const std::string& dir) {
  Snapshot s{testbin::Slurp(dir + "/state.json"), {}, {}};
  auto loaded = engine::ReadStateDir(dir);
  if (!loaded) return std::nullopt;
  s.saved = loaded->saved;
  for (const engine::Entry& e : loaded->entries) s.subjects.insert(ipx::String(e.subject));
  return s;
}

// What the state directory holds: names, and for each its inode, size and
// change time. Any write in it (a temporary file made, grown or renamed, a
// file replaced or cut) changes this.
std::string DirSignature(const std::string& dir) {
  std::vector<std::string> items;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(f.path().c_str(), &st) != 0) continue;
    items.push_back(f.path().filename().string() + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& i : items) out += i + "\n";
  return out;
}

// The subjects of the events file's decisions.
class Decisions {
 public:
  explicit Decisions(std::string path) : path_(std::move(path)) {}

  // Reads the lines added since the last call.
  void Poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(read_));
    std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = added.rfind('\n');
    if (end == std::string::npos) return;
    size_t at = 0;
    while (at <= end) {
      const size_t nl = added.find('\n', at);
      boost::system::error_code ec;
      const json::value line = json::parse(std::string_view(added).substr(at, nl - at), ec);
      at = nl + 1;
      if (ec || !line.is_object()) continue;
      const json::value* subject = line.as_object().if_contains("subject");
      if (subject != nullptr && subject->is_string() && !subject->as_string().empty()) {
        seen_.emplace(subject->as_string());
      }
    }
    read_ += end + 1;
  }
  bool Seen(const std::string& subject) const { return seen_.contains(subject); }

 private:
  std::string path_;
  size_t read_ = 0;
  std::set<std::string> seen_;
};

// The address of attacker h.
std::string Attacker(uint32_t h) {
  return "10." + std::to_string(h >> 16 & 255) + "." + std::to_string(h >> 8 & 255) + "." + std::to_string(h & 255);
}

// Lines of the file after byte `from`.
size_t LinesAfter(const std::string& path, size_t from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void KillLoop(const std::string& backend) {
  const testkit::TempDir tmp("kelbo-kill");
  const std::string& dir = tmp.path();
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n"
                      << "  \"mode\": \"enforce\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"safety\": {\"max_new_per_minute\": 0},\n"
                      << "  \"http_rules\": [{\"name\": \"login\", \"key\": \"ip\", \"limit\": 1, \"window\": \"60s\",\n"
                      << "                   \"action\": \"block\", \"duration\": \"1h\"}],\n"
                      << "  \"firewall\": {\"backend\": \"" << backend << "\"}\n}\n";
  const std::string state = dir + "/state";
  const std::string events = dir + "/events.log";
  const std::string log = dir + "/daemon.log";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::optional<Snapshot> before;  // the file as it was just before the last kill
  Decisions decided(events);
  std::set<std::string> settled;  // in the state file before a kill
  uint32_t next_host = 1;
  for (int life = 0; life < kLives; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    testbin::Notify notify(dir + "/notify.sock");
    const size_t log_from = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    const pid_t pid = Spawn(conf, notify.path(), log);
    struct Reap {
      pid_t pid;
      bool done = false;
      ~Reap() {
        if (!done && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log).substr(log_from);
    const std::string started = testbin::Slurp(log).substr(log_from);
    ASSERT_EQ(started.find("stanje nije učitano"), std::string::npos) << started;

    // Whole, and the one before the kill or a newer one.
    std::optional<Snapshot> now = ReadState(state);
    if (before) {
      ASSERT_TRUE(now.has_value()) << "damaged state file: " << testbin::Slurp(state + "/state.json").substr(0, 200);
      if (now->bytes != before->bytes) {
        EXPECT_GT(now->saved, before->saved);
        EXPECT_TRUE(std::includes(now->subjects.begin(), now->subjects.end(), before->subjects.begin(),
                                  before->subjects.end()))
            << "a newer snapshot holds every entry of the older";
      }
    }
    const std::set<std::string> held = now ? now->subjects : std::set<std::string>{};
    std::vector<std::string> lost;
    std::set_difference(settled.begin(), settled.end(), held.begin(), held.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << settled.size()
                              << " decisions saved before the kill are gone, the first "
                              << lost.front();
    EXPECT_NE(started.find("vraćeno=" + std::to_string(held.size())), std::string::npos) << started;

    // What the daemon lists now, before any new traffic: the file's entries,
    // every one enforced; and the same in the kernel.
    testbin::Outcome listed = Kelbo({"-c", conf, "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> enforced;
    const json::value entries = json::parse(listed.out);
    for (const json::value& e : entries.as_array()) {
      EXPECT_TRUE(e.at("enforced").as_bool()) << e;
      enforced.insert(ipx::String(*ipx::ParsePrefix(e.at("subject").as_string())));
    }
    EXPECT_EQ(enforced, held);
    if (backend == "nft") {
      EXPECT_EQ(testnft::Elements("block4"), held);  // IPv4 only: the traffic is IPv4
    }

    // The lines of the lives before are all read: what is seen from here
    // on is this life's.
    decided.Poll();

    // Traffic: each new attacker twice, which the rule blocks.
    auto send = [&](uint32_t first, uint32_t n, const std::atomic<bool>& stop) {
      sys::Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      Result<sys::UnixAddr> a = sys::MakeUnixAddr(dir + "/http.sock");
      if (!a) return;
      for (uint32_t h = first; h < first + n && !stop; ++h) {
        const std::string line = "1765785600\t" + Attacker(h) + "\t-\texample.com\tPOST\t/wp-login.php\t200\tbot\n";
        const std::string msg = line + line;
        // The daemon may be gone already: a refused datagram is fine.
        (void)sendto(fd.get(), msg.data(), msg.size(), 0, a->get(), a->len);
      }
    };
    const bool on_the_way_out = life % 2 == 1;
    std::atomic<bool> stop_sending{false};
    if (!on_the_way_out) {
      // A first wave, decided and saved: the kill below must not take these
      // with it.
      const uint32_t first = next_host;
      next_host += kPerLife / 3;
      send(first, kPerLife / 3, stop_sending);
      ASSERT_TRUE(testkit::WaitFor([&] {
        decided.Poll();
        for (uint32_t h = first; h < next_host; ++h) {
          if (!decided.Seen(Attacker(h))) return false;
        }
        return true;
      })) << "the first wave is not decided";
      std::set<std::string> wave;
      for (uint32_t h = first; h < next_host; ++h) wave.insert(Attacker(h));
      ASSERT_TRUE(testkit::WaitFor([&] {
        const std::optional<Snapshot> saved = ReadState(state);
        return saved && std::includes(saved->subjects.begin(), saved->subjects.end(), wave.begin(), wave.end());
      })) << "the first wave is not saved";
      settled.insert(wave.begin(), wave.end());
    }
    const size_t events_from = std::filesystem::exists(events) ? std::filesystem::file_size(events) : 0;
    const uint32_t first = next_host;
    next_host += kPerLife;
    std::thread sender([&, first] { send(first, kPerLife, stop_sending); });
    const size_t at_lines = std::uniform_int_distribution<size_t>(1, kPerLife * 2 / 3)(rng);
    testkit::WaitFor([&] { return LinesAfter(events, events_from) >= at_lines; });
    before = ReadState(state);
    if (before) settled.insert(before->subjects.begin(), before->subjects.end());
    if (!on_the_way_out) {
      // Anywhere in the middle of the decisions.
      kill(pid, SIGKILL);
    } else {
      // At the first sign of the save in the directory, which is in the
      // middle of it unless the save is done before it is seen (then a
      // clean exit usually follows).
      const std::string quiet = DirSignature(dir + "/state");
      kill(pid, SIGTERM);
      testkit::WaitFor([&] {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          reap.done = true;
          return true;
        }
        return DirSignature(dir + "/state") != quiet;
      });
      if (!reap.done) kill(pid, SIGKILL);
    }
    stop_sending = true;
    sender.join();
    if (!reap.done) {
      ASSERT_TRUE(testkit::WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }));
      reap.done = true;
    }
  }
}

// A state.json of n automatic blocks, 10.0.0.1 and on, made now.
std::string LargeState(uint32_t n) {
  engine::StateFile big;
  big.saved = timex::Time::Now();
  for (uint32_t i = 1; i <= n; ++i) {
    engine::Entry e;
    e.subject = ipx::Prefix(ipx::Addr::V4(0x0A000000u + i), 32);
    e.list = report::List::block;
    e.source = "log";
    e.rule = "ssh";
    e.reason = "5 neuspešnih prijava";
    e.created = big.saved;
    e.expires = big.saved.Add(std::chrono::hours(24));
    e.enforced = true;
    big.entries.push_back(e);
  }
  return *engine::EncodeState(big);
}

// Each answered command is on disk before its answer: the daemon killed
// right after it (beside 50,000 entries, whose snapshot takes long to
// write) brings all of them back, and what was unblocked or allowed stays
// so.
void CommandsLoop(const std::string& backend) {
  const testkit::TempDir tmp("kelbo-cmdkill");
  const std::string& dir = tmp.path();
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n"
                      << "  \"mode\": \"enforce\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"firewall\": {\"backend\": \"" << backend << "\"}\n}\n";
  constexpr uint32_t kLarge = 50000;
  std::filesystem::create_directories(dir + "/state");
  std::filesystem::permissions(dir + "/state", std::filesystem::perms::owner_all);
  std::ofstream(dir + "/state/state.json", std::ios::binary) << LargeState(kLarge);
  const std::string log = dir + "/daemon.log";

  // Each command, and what it leaves listed (true: a manual entry; false:
  // not listed at all). The daemon is killed right after the last answer
  // of each life.
  struct Step {
    std::vector<std::string> command;
    std::vector<std::pair<std::string, bool>> after;
  };
  const std::vector<std::vector<Step>> lives = {
      {
          {{"block", "198.51.100.7", "1h", "ručno"}, {{"198.51.100.7", true}}},
          {{"unblock", "10.0.0.1"}, {{"10.0.0.1", false}}},
          {{"allow", "10.0.0.2"}, {{"10.0.0.2", false}}},
      },
      {
          {{"grey", "198.51.100.8"}, {{"198.51.100.8", true}}},
          // Takes the narrower entries inside it out of the table.
          {{"block", "198.51.100.0/24"}, {{"198.51.100.0/24", true}, {"198.51.100.7", false}, {"198.51.100.8", false}}},
      },
      {
          {{"unblock", "198.51.100.0/24"}, {{"198.51.100.0/24", false}}},
          // Already blocked automatically: the manual entry replaces it.
          {{"block", "10.0.0.3"}, {{"10.0.0.3", true}}},
      },
  };
  std::map<std::string, bool> want;
  size_t automatic_left = kLarge;  // each command above on a 10.0.0.x takes one
  for (size_t life = 0; life <= lives.size(); ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    testbin::Notify notify(dir + "/notify.sock");
    const size_t log_from = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    const pid_t pid = Spawn(conf, notify.path(), log);
    struct Reap {
      pid_t pid;
      bool done = false;
      ~Reap() {
        if (!done && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log).substr(log_from);
    const std::string started = testbin::Slurp(log).substr(log_from);
    ASSERT_EQ(started.find("stanje nije učitano"), std::string::npos) << started;

    testbin::Outcome listed = Kelbo({"-c", conf, "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> sources;
    const json::value entries = json::parse(listed.out);
    for (const json::value& e : entries.as_array()) {
      sources[ipx::String(*ipx::ParsePrefix(e.at("subject").as_string()))] = std::string(e.at("source").as_string());
    }
    for (const auto& [subject, manual] : want) {
      EXPECT_EQ(sources.contains(subject), manual) << subject;
      if (manual) {
        EXPECT_EQ(sources[subject], "manual") << subject;
      }
    }
    size_t automatic = 0;
    for (const auto& [subject, source] : sources) automatic += source == "log" ? 1 : 0;
    EXPECT_EQ(automatic, automatic_left) << "the preloaded blocks stay";
    if (life >= 1) {
      testbin::Outcome allowlist = Kelbo({"-c", conf, "allowlist"});
      ASSERT_EQ(allowlist.status, 0) << allowlist.err;
      EXPECT_NE(allowlist.out.find("10.0.0.2"), std::string::npos) << allowlist.out;
    }
    if (life == lives.size()) break;

    // The commands, answered, and the kill right after the last answer.
    std::vector<testbin::Outcome> answers;
    for (const Step& st : lives[life]) {
      std::vector<std::string> args = {"-c", conf};
      args.insert(args.end(), st.command.begin(), st.command.end());
      answers.push_back(Kelbo(args));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reap.done = true;
    for (size_t i = 0; i < answers.size(); ++i) {
      ASSERT_EQ(answers[i].status, 0) << lives[life][i].command[0] << ": " << answers[i].out << answers[i].err;
      for (const auto& [subject, manual] : lives[life][i].after) {
        if (subject.starts_with("10.0.0.")) --automatic_left;
        want[subject] = manual;
      }
    }
  }
}

TEST(DaemonState, AnsweredCommandsSurviveAKill) {
  if (std::getenv("KELBO_NS_CHILD") != nullptr) {
    CommandsLoop("nft");
    return;
  }
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v nft >/dev/null") != 0) {
    CommandsLoop("dry");
    return;
  }
  const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_NS_CHILD", {"-n"});
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST(DaemonState, SurvivesKillsDuringDecisions) {
  if (std::getenv("KELBO_NS_CHILD") != nullptr) {
    KillLoop("nft");
    return;
  }
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v nft >/dev/null") != 0) {
    // Without the real firewall the dry backend still shows the state file.
    KillLoop("dry");
    return;
  }
  const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_NS_CHILD", {"-n"});
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace kelbo::daemon
