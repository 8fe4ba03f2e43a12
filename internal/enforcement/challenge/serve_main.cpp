// kelbo-challenge-serve: the challenge server alone, for load measurements
// (scripts/bench-challenge.sh). Flood control is off so that one client
// address can drive it.
//
//   kelbo-challenge-serve HTTP_PORT HTTPS_PORT THREADS [CERT_GLOB...]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "challenge/server.h"
#include "logx/log.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "upotreba: %s HTTP_PORT HTTPS_PORT THREADS [CERT_GLOB...]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  kelbo::challenge::Options o;
  o.http_port = std::atoi(argv[1]);
  o.https_port = std::atoi(argv[2]);
  o.flood_limit = 0;
  for (int i = 4; i < argc; ++i) o.cert_globs.emplace_back(argv[i]);
  o.log = &kelbo::logx::Default();
  kelbo::challenge::Tuning t;
  t.threads = std::atoi(argv[3]);
  auto s = kelbo::challenge::Server::Start(std::move(o), std::move(t));
  if (!s) {
    std::fprintf(stderr, "greška: %s\n", s.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "spreman, sertifikata %lld\n", static_cast<long long>((*s)->GetStats().cert_files));
  int sig = 0;
  sigwait(&set, &sig);
  (*s)->Close();
  return 0;
}
