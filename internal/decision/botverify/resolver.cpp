// The system resolver, bounded by a deadline. The C library's lookups cannot
// be cancelled, so each runs on a detached thread that owns its result slot;
// a caller that gives up leaves the thread to finish on its own.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "botverify/verifier.h"
#include "sync/mutex.h"

namespace kelbo::botverify {
namespace {

// Shared by the caller and the lookup thread; whichever lets go last frees it. The answer means
// something only once done is true, and both are written under the same lock.
template <typename Answer>
struct Slot {
  sync::Mutex mu;
  sync::CondVar cv;
  bool done KELBO_GUARDED_BY(mu) = false;
  Answer answer KELBO_GUARDED_BY(mu);
};

// The work may still run after this function has returned, so it must own all it uses; a reference
// to the caller's data could dangle.
template <typename Answer, typename Work>
Answer RunUntil(Work work, Deadline deadline) {
  auto slot = std::make_shared<Slot<Answer>>();
  try {
    std::thread([slot, work = std::move(work)] {
      // The lookup runs before the lock is taken. Held during the lookup, the lock would keep the
      // caller from waking at its deadline.
      Answer a = work();
      sync::MutexLock lock(slot->mu);
      slot->answer = std::move(a);
      slot->done = true;
      slot->cv.SignalAll();
    }).detach();
  } catch (const std::system_error&) {
    // No thread means no lookup was made, so the answer is temporary, not a lasting "not found".
    return Answer{LookupStatus::kTemporary, {}};
  }
  sync::MutexLock lock(slot->mu);
  // The loop absorbs wake-ups without a result. The check after it looks at done again, so an
  // answer that arrived just as the wait ran out is still used.
  while (!slot->done) {
    if (!slot->cv.WaitUntil(slot->mu, deadline)) break;
  }
  if (!slot->done) return Answer{LookupStatus::kTemporary, {}};
  return std::move(slot->answer);
}

// Tries the text as IPv4, then as IPv6; text that is neither counts as not found, without any
// lookup.
ReverseAnswer ReverseNow(const std::string& addr) {
  unsigned char bytes[16];
  int family = AF_INET;
  socklen_t len = 4;
  if (inet_pton(AF_INET, addr.c_str(), bytes) != 1) {
    family = AF_INET6;
    len = 16;
    if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return {LookupStatus::kNotFound, {}};
  }
  std::vector<char> buf(4096);
  hostent he;
  hostent* result = nullptr;
  int herr = 0;
  int rc;
  // ERANGE means the buffer is too small. It doubles from 4096 bytes up to 1 MiB (eight
  // doublings), after which the failure is handled below.
  while ((rc = gethostbyaddr_r(bytes, len, family, &he, buf.data(), buf.size(), &result, &herr)) ==
             ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || result == nullptr) {
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return {LookupStatus::kNotFound, {}};
    return {LookupStatus::kTemporary, {}};
  }
  ReverseAnswer out;
  // The main name comes first, then the aliases. They are copied because the hostent points into
  // buf, which ends with this function.
  if (he.h_name != nullptr) out.names.emplace_back(he.h_name);
  for (char** alias = he.h_aliases; alias != nullptr && *alias != nullptr; ++alias)
    out.names.emplace_back(*alias);
  return out;
}

ForwardAnswer ForwardNow(const std::string& host) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only these two codes say that the name has no address; any other failure may pass and is
    // reported as temporary.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return {LookupStatus::kNotFound, {}};
    return {LookupStatus::kTemporary, {}};
  }
  ForwardAnswer out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    ipx::Addr a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a = ipx::Addr::V4(ntohl(sin->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6) {
      const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr;
      uint64_t hi = 0, lo = 0;
      // Network order puts the highest byte first: 20 01 0d b8 at the start gives hi the leading
      // digits 20010db8.
      for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
      for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
      a = ipx::Addr::V6(hi, lo);
    } else {
      continue;
    }
    if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end()) out.addrs.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

// The address is captured by copy, since the thread can outlive the caller's string.
ReverseAnswer SystemReverse(const std::string& addr, Deadline deadline) {
  return RunUntil<ReverseAnswer>([addr] { return ReverseNow(addr); }, deadline);
}

ForwardAnswer SystemForward(const std::string& host, Deadline deadline) {
  return RunUntil<ForwardAnswer>([host] { return ForwardNow(host); }, deadline);
}

}  // namespace kelbo::botverify
