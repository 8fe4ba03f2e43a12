/*
 * Runs the master as a service and edits its table of nodes, with master.conf carrying changes
 * from one to the other: `add` and `del` rewrite the file, and the running service takes the new
 * table when SIGHUP makes it load the file again. RunMaster loads the configuration, blocks its
 * signals, starts the server and then stays in a signal loop until it is told to stop. MasterNode
 * takes the lock, loads, changes one entry in memory, saves, and reports success only after the
 * save. The snippet of `add` joins the new key with the results of MasterHostPort and
 * MasterFingerprint.
 */
#include "masterd/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "files/files.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "masterd/server.h"
#include "masterd/store.h"
#include "quote/quote.h"
#include "sys/fd.h"
#include "sys/systemd.h"
#include "tabw/writer.h"
#include "version/version.h"
#include "msg/msg.h"

namespace kelbo::masterd {

namespace {

void Put(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// "master.conf" gives ".", "/master.conf" gives "/" and "/etc/kelbo/master.conf" gives
// "/etc/kelbo". The root is a case of its own because the cut at position 0 would leave an empty
// string.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A letter or digit, then up to 62 letters, digits, '.', '_' or '-'.
bool ValidName(std::string_view name) {
  // Plain ASCII ranges, so the locale has no say and the bytes of a letter such as "č" are
  // refused.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 63 || !alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so even a cut name ends
  // in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "?";
  }
}

// Holds the lock file of master.conf until it ends.
Result<sys::Fd> LockConfig(const std::string& path) {
  // O_CREAT makes the file but not its directory, which may be missing before the first `add`.
  if (Result<void> r = files::EnsureDir(DirOf(path), 0755); !r) return Fail(r.error());
  // A file of its own, because SaveConfig puts a new file in the place of master.conf and a lock
  // on the old one would not stop the next command.
  const std::string lock = path + ".lock";
  sys::Fd fd(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(errs::SysError("open", lock, errno));
  // Blocks until the other holder lets go; a signal that interrupts the wait only starts it again.
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(errs::SysError("flock", lock, errno));
  }
  return fd;
}

}  // namespace

std::string MasterFingerprint(const Config& cfg) {
  if (!cfg.tls_cert.empty()) return "";
  // A failure becomes an empty fingerprint and not an error: `add` has already saved the node by
  // the time it asks.
  Result<std::string> fp = CertFingerprint(cfg);
  return fp ? *fp : "";
}

std::string MasterHostPort(const std::string& listen) {
  std::string host, port;
  bool split = false;
  if (!listen.empty() && listen.front() == '[') {
    const size_t close = listen.find(']');
    // For "[2001:db8::1]:9000" the closing bracket is at 12, so the host is the 11 characters from
    // 1 and the port starts at 14. A second bracket anywhere leaves the text unsplit.
    if (close != std::string::npos && close + 1 < listen.size() && listen[close + 1] == ':' &&
        listen.find('[', 1) == std::string::npos && listen.find(']', close + 1) == std::string::npos) {
      host = listen.substr(1, close - 1);
      port = listen.substr(close + 2);
      split = true;
    }
  } else if (const size_t colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    // An IPv6 address without brackets has no port to split off.
    split = host.find(':') == std::string::npos && host.find_first_of("[]") == std::string::npos &&
            port.find_first_of("[]") == std::string::npos;
  }
  // A failed split may have left pieces behind: "2001:db8::1" gives the host "2001:db8:" and the
  // port "1". Both are dropped here for the machine's name and the default port.
  if (!split) host.clear();
  if (!split || port.empty()) port = "8545";
  // An unspecified address is good for listening, but another machine cannot connect to it.
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = HostName();
    if (host.empty()) host = "MASTER";
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<void> RunMaster(const std::string& path) {
  KeepLargeBlocks();
  logx::Logger log(2, logx::Level::kInfo);
  Result<Config> cfg = LoadConfig(path);
  if (!cfg) return Fail(cfg.error());
  // Blocked before the server's threads exist, so that only sigwait here
  // takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Counted now, because the configuration is moved into the server before the log line is
  // written.
  const size_t nodes = cfg->nodes.size();
  Result<std::unique_ptr<Server>> srv = Server::Serve(std::move(*cfg), log);
  if (!srv) return Fail(srv.error());
  log.Info("kelbo master radi", {{"verzija", std::string(kVersion)},
                                 {"adresa", (*srv)->Addr()},
                                 {"čvorova", static_cast<int64_t>(nodes)},
                                 {"otisak", (*srv)->Fingerprint()}});
  // Sent after Serve has succeeded; a failed start returns above, and systemd never hears that the
  // service is ready.
  sys::Notify("READY=1");
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      // Loaded in full before the server is touched, so a broken file is logged and the server
      // goes on with the nodes it has.
      Result<Config> next = LoadConfig(path);
      if (!next) {
        log.Error("reload nije uspeo", {{"err", next.error()}});
        continue;
      }
      const size_t n = next->nodes.size();
      (*srv)->Reload(std::move(*next));
      log.Info("konfiguracija ponovo učitana", {{"čvorova", static_cast<int64_t>(n)}});
      continue;
    }
    log.Info("gašenje", {{"signal", std::string(SignalName(sig))}});
    // Sent before Close, so systemd knows of the shutdown while it is still under way.
    sys::Notify("STOPPING=1");
    (*srv)->Close();
    return Ok();
  }
}

Result<void> MasterNode(const std::string& path, const std::vector<std::string>& words, std::FILE* out) {
  if (words.empty()) return Fail(Error(errs::kUsage, "upotreba: kelbo master-node add <ime> [ip|cidr...] | del <ime> | list"));
  const std::string& sub = words[0];
  sys::Fd lock;
  // Taken before the file is read: two `add` commands that both read the old table would each save
  // it with their own node, and the later save would lose the other's.
  if (sub != "list") {
    Result<sys::Fd> l = LockConfig(path);
    if (!l) return Fail(l.error());
    // Moved to the outer variable so that the lock outlives this block and covers the save.
    lock = std::move(*l);
  }
  Result<Config> loaded = LoadConfig(path);
  Config cfg;
  if (loaded) {
    cfg = std::move(*loaded);
  } else if (loaded.error().Is(errs::kNotExist)) {
    // The first `add` starts from the defaults. LoadConfig sets the path only on success, and
    // SaveConfig needs it to know where to write.
    cfg.path = path;
  } else {
    // Any other error ends the command, so a file that cannot be read or parsed is not overwritten
    // with defaults.
    return Fail(loaded.error());
  }

  if (sub == "add") {
    if (words.size() < 2) return Fail(Error(errs::kUsage, "upotreba: kelbo master-node add <ime> [ip|cidr...]"));
    const std::string& name = words[1];
    if (!ValidName(name)) {
      return Fail(errs::Errorf("ime čvora {}: slova, cifre, tačka, crtica i donja crta (npr. server1)",
                               quote::Quote(name)));
    }
    if (ipx::ParseAddr(name)) {
      return Fail(errs::Errorf("{} je adresa, a prvo ide ime čvora: kelbo master-node add <ime> {}", quote::Quote(name),
                               name));
    }
    // Read as the master reads them when a node connects, and kept in
    // that canonical form: a word the master would never match is refused
    // here, not found out as a 401.
    std::vector<std::string> allow;
    for (auto w = words.begin() + 2; w != words.end(); ++w) {
      std::optional<ipx::Prefix> p = ParseSubject(*w);
      if (!p) return Fail(errs::Error(msg::F(msg::kNijeIPIliCIDR, *w)));
      allow.push_back(w->find('/') == std::string::npos ? p->addr().String()
                                                        : fmt::format("{}/{}", p->addr().String(), p->bits()));
    }
    const std::string key = NewKey();
    auto it = std::find_if(cfg.nodes.begin(), cfg.nodes.end(), [&](const Node& n) { return n.name == name; });
    const bool existed = it != cfg.nodes.end();
    // Adding a known name replaces its key. Its addresses stay when none are given; when some are,
    // they replace the old list and are not joined to it.
    if (existed) {
      it->key = key;
      if (!allow.empty()) it->allow = allow;
    } else {
      cfg.nodes.push_back(Node{name, key, allow});
    }
    // Saved before anything is printed, so the key shown is the one on disk.
    if (Result<void> r = SaveConfig(cfg); !r) return r;
    Put(out, fmt::format("Čvor {} {}. Na tom serveru u /etc/kelbo/kelbo.conf upiši:\n\n", quote::Quote(name),
                         existed ? "dobio novi ključ (stari više ne važi)" : "dodat"));
    Put(out, fmt::format("  \"master\": {{\n"
                         "    \"url\": \"https://{}\",\n"
                         "    \"node\": {},\n"
                         "    \"key\": {},\n"
                         "    \"fingerprint\": {}\n"
                         "  }},\n\n",
                         MasterHostPort(cfg.listen), quote::Quote(name), quote::Quote(key),
                         quote::Quote(MasterFingerprint(cfg))));
    Put(out, "pa `systemctl reload kelbo`. Na masteru: `systemctl reload kelbo-master`.\n");
    // Searched again and not read through `it`, which push_back may have invalidated.
    const auto stored = std::find_if(cfg.nodes.begin(), cfg.nodes.end(), [&](const Node& n) { return n.name == name; });
    if (stored != cfg.nodes.end() && stored->allow.empty()) {
      Put(out, "\n" + msg::F(msg::kCvorBezAdreseSlabi, name, name) + "\n");
    }
    return Ok();
  }
  if (sub == "del") {
    if (words.size() < 2) return Fail(Error(errs::kUsage, "upotreba: kelbo master-node del <ime>"));
    const std::string& name = words[1];
    const size_t removed = std::erase_if(cfg.nodes, [&](const Node& n) { return n.name == name; });
    // Returns before the save, so an unknown name leaves the file as it was.
    if (removed == 0) return Fail(errs::Errorf("čvor {} ne postoji", quote::Quote(name)));
    if (Result<void> r = SaveConfig(cfg); !r) return r;
    Put(out, fmt::format("Čvor {} obrisan. `systemctl reload kelbo-master` da odmah prestane da važi.\n",
                         quote::Quote(name)));
    return Ok();
  }
  if (sub == "list") {
    std::string text = "ČVOR\tDOZVOLJENE ADRESE\n";
    for (const Node& n : cfg.nodes) {
      std::string allowed;
      for (const std::string& a : n.allow) allowed += (allowed.empty() ? "" : ", ") + a;
      text += n.name + "\t" + (n.allow.empty() ? "bilo koja" : allowed) + "\n";
    }
    Put(out, tabw::Align(text));
    return Ok();
  }
  // Reached only after the lock and the load, so an unreadable configuration is reported ahead of
  // an unknown word.
  return Fail(Error(errs::kUsage, fmt::format("nepoznata podkomanda {}", quote::Quote(sub))));
}

}  // namespace kelbo::masterd
