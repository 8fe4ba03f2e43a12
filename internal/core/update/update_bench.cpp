// A 20 MB release package on this server: its download over file:// and
// over https from nginx on loopback (root and nginx needed; a private
// network namespace), the signature check over the mapped file and the
// extraction. Each reports the growth of the resident set over the run
// (rss_growth_MB).
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "files/files.h"
#include "update/package.h"
#include "update/sign.h"
#include "update/source.h"

namespace kelbo::update {
namespace {

// The kernel reports the figure in kB after a tab and padding, which atol skips once the six
// characters of the label are passed: "VmRSS:   10240 kB" gives 10240. Without such a line the
// result is 0.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The release directory, made once: a program of 20 MB that does not
// compress, the package and its signature.
struct Fixture {
  std::string dir, rel, key;
  Fixture() {
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    char tmpl[] = "/tmp/kelbo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    rel = dir + "/rel";
    std::string pkg = dir + "/stage/kelbo-0.9.4";
    std::system(("mkdir -p '" + pkg + "' '" + rel + "'").c_str());
    // The fixed seed gives the same bytes in every run, which keeps runs comparable.
    std::mt19937_64 rng(1);
    std::string blob(20 << 20, '\0');
    // 20 << 20 is 20,971,520, a multiple of 8, so no tail of the blob stays zero.
    for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&blob[i], &v, 8);
    }
    // Each temporary stream is flushed and closed at the end of its statement, before tar reads
    // the file.
    std::ofstream(pkg + "/kelbo") << blob;
    std::ofstream(pkg + "/install.sh") << "#!/bin/bash\n";
    // The last 32 bytes of an Ed25519 public key in DER are the raw key, so tail drops the header
    // before them. base64 -w0 adds no line end, so key and signature files hold only the encoded
    // text.
    const std::string cmd = "cd '" + dir + "' && openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null && "
                            "openssl pkey -in k.pem -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > k.pub && "
                            "tar -C stage -czf rel/kelbo.tar.gz kelbo-0.9.4 && "
                            "openssl pkeyutl -sign -inkey k.pem -rawin -in rel/kelbo.tar.gz | base64 -w0 > "
                            "rel/kelbo.tar.gz.sig && echo 0.9.4 > rel/version.txt";
    if (std::system(cmd.c_str()) != 0) std::abort();
    key = *files::Read(dir + "/k.pub");
  }
  ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Built on the first call, which each benchmark makes before its timed loop, and removed at
// process exit.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_DownloadFile(benchmark::State& state) {
  Source src("file://" + F().rel);
  // Taken after F() has run, so that building the fixture and its 20 MB blob does not count as
  // growth.
  const long before = RSSKiB();
  for (auto _ : state) {
    auto p = src.Download({}, F().dir + "/updates", Release{.version = "0.9.4"});
    if (!p) state.SkipWithError(p.error().message().c_str());
  }
  // Signed arithmetic, as the resident set may also shrink: from 30720 to 51200 KiB gives 20, the
  // reverse gives -20.
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond);

// One connection attempt, closed again at once; Https polls with it until nginx accepts.
bool Connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// nginx serving the fixture's release directory over TLS on 127.0.0.1 in
// a network namespace of this process's own, with a certificate of a CA
// made here.
struct Https {
  static constexpr int kPort = 18445;
  // An empty base means that the server is not usable and why holds the reason; base is set only
  // after nginx has accepted a connection.
  std::string base, ca, why;
  pid_t pid = -1;
  Https() {
    if (geteuid() != 0) {
      why = "needs root for a private network namespace";
      return;
    }
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      why = "nginx is not installed";
      return;
    }
    // A new network namespace starts with its loopback interface down, so it must be brought up
    // before anything can reach 127.0.0.1. The calling thread stays in the namespace, and the ip
    // tool and nginx inherit it as its children.
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      why = "no private network namespace";
      return;
    }
    const std::string d = F().dir + "/nginx";
    const std::string cmd =
        "set -e; mkdir -p '" + d + "'; cd '" + d + "'; printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=kelbo-bench-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost 2>/dev/null; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      why = "the openssl tool made no certificate";
      return;
    }
    // Without daemon and master mode nginx stays the very process that posix_spawn started, so pid
    // is the one to signal and wait for. The root is the fixture's directory, hence the "/rel" in
    // base.
    std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
                                     << "/error.log;\nevents {}\nhttp {\n  access_log off;\n  sendfile on;\n"
                                     << "  client_body_temp_path " << d << "/t_body;\n  proxy_temp_path " << d
                                     << "/t_proxy;\n  fastcgi_temp_path " << d << "/t_fcgi;\n  uwsgi_temp_path " << d
                                     << "/t_uwsgi;\n  scgi_temp_path " << d << "/t_scgi;\n  server {\n    listen 127.0.0.1:"
                                     << kPort << " ssl;\n    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key "
                                     << d << "/server.key;\n    root " << F().dir << ";\n  }\n}\n";
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
    // The pointers refer into args, which must not change or go away before the spawn; the list
    // has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      // Back to -1, so that the destructor does not act on a pid that was not started.
      pid = -1;
      why = "nginx did not start";
      return;
    }
    // Up to 500 tries with 10 ms between them, about 5 s in all, followed by a last try that
    // decides.
    for (int i = 0; i < 500 && !Connects(kPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Connects(kPort)) {
      why = "nginx does not listen";
      return;
    }
    base = "https://127.0.0.1:" + std::to_string(kPort) + "/rel";
    ca = d + "/ca.pem";
  }
  ~Https() {
    // The guard matters: kill with -1 would signal every process this user may signal, and with 0
    // the whole process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// The constructor uses F() before it starts nginx, so the fixture is complete first and destroyed
// last: nginx has ended before its directory is removed.
Https& H() {
  static Https h;
  return h;
}

void BM_DownloadHttps(benchmark::State& state) {
  if (H().base.empty()) {
    state.SkipWithError(H().why.c_str());
    return;
  }
  // The CA made for this run is handed to the client, since no system store knows it.
  Source src(H().base, Client{.ca_file = H().ca});
  const long before = RSSKiB();
  for (auto _ : state) {
    auto p = src.Download({}, F().dir + "/updates", Release{.version = "0.9.4"});
    if (!p) state.SkipWithError(p.error().message().c_str());
  }
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_DownloadHttps)->Unit(benchmark::kMillisecond);

// Package, signature and key all come from the fixture, so no download is part of the measured
// time.
void BM_VerifySignature(benchmark::State& state) {
  Source src("file://" + F().rel);
  const std::string pkg = F().rel + "/kelbo.tar.gz";
  const long before = RSSKiB();
  for (auto _ : state) {
    auto r = VerifyPackage({}, src, "kelbo.tar.gz", pkg, {F().key});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond);

// The random program barely compresses, so each round reads about 20 MB and writes about as much.
void BM_Extract(benchmark::State& state) {
  const std::string pkg = F().rel + "/kelbo.tar.gz";
  const long before = RSSKiB();
  for (auto _ : state) {
    auto r = Extract(pkg, F().dir + "/out");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::update
