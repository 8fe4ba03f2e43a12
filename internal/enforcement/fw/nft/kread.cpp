/*
 * Talks to the kernel over netlink to read the rules, counters and set elements of one inet table,
 * and to delete set elements in one batch. A public call borrows a socket through a Lease, sends
 * its request and turns the answer into plain values; readings go through Exchange, while deletion
 * has its own receive loop. Calls share the mutex-guarded list of idle sockets and the atomic
 * sequence counter. A socket goes back to that list only when its answer was read to the end,
 * because leftover messages would reach the next call.
 */
#include "nft/kread.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kelbo::nft {
namespace {

// A dump reply of the kernel comes in messages of up to 32 KiB; a smaller
// buffer truncates them.
constexpr size_t kRecvBuffer = 1 << 17;
// Elements per deletion message: a message's element list is one netlink
// attribute, whose length field has 16 bits (2,000 IPv6 keys are about
// 56 KB).
constexpr size_t kDeletePerMessage = 2000;
// Buffer space for one deletion message. It covers the longest element list a 16-bit attribute
// length allows, so kDeletePerMessage can't be raised freely.
constexpr size_t kDeleteMessageRoom = 64 * 1024;

// Shared by all readers and threads. Every request takes its own number, which lets mnl_cb_run
// tell its replies from those of another request on a reused socket.
std::atomic<uint32_t> g_seq{static_cast<uint32_t>(time(nullptr))};

// Errors that say netlink cannot be used here at all.
bool Unavailable(int err) {
  return err == EPERM || err == EACCES || err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EOPNOTSUPP ||
         err == ENOSYS;
}

// Errors from Unavailable carry kNoNetlink, so a caller can tell a host without usable netlink
// from a single failed request. The rest carry text only.
Error SysFail(std::string_view what, int err) {
  std::string text = fmt::format("nft netlink: {}: {}", what, errs::SysText(err));
  if (Unavailable(err)) return Error(kNoNetlink, std::move(text));
  return Error(std::move(text));
}

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Idle sockets kept beyond this are closed: more readings than this never
// run at once in the daemon.
constexpr size_t kIdleMax = 8;

// The timeout is split into whole seconds and microseconds: 2500 ms becomes tv_sec 2 and tv_usec
// 500000. The kernel takes a zero timeval as no limit, so the timeout has to be positive.
Result<Socket> Open(std::chrono::milliseconds timeout) {
  Socket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!nl) return Fail(SysFail("socket", errno));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Fail(SysFail("bind", errno));
  // Bounds every receive: a reading never hangs.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return nl;
}

// Sends one request and runs cb over every reply message until the kernel
// ends the dump (or acknowledges). The errno of a failure in *err.
int Exchange(mnl_socket* nl, const nlmsghdr* req, uint32_t seq, mnl_cb_t cb, void* data, int* err) {
  if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) {
    *err = errno;
    return -1;
  }
  const uint32_t portid = mnl_socket_get_portid(nl);
  std::vector<char> buf(kRecvBuffer);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      *err = errno == EAGAIN ? ETIMEDOUT : errno;
      return -1;
    }
    // Checks the sequence number and port of each message before cb sees it. A kernel error
    // message comes back as -1 with its code in errno; the end of a dump or an acknowledgement
    // gives MNL_CB_STOP. With a null cb, data messages are passed over.
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc < 0) {
      *err = errno;
      return -1;
    }
    if (rc == MNL_CB_STOP) return 0;
  }
}

struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};

// The comment of a rule (its user data), or empty.
std::string Comment(const nftnl_rule* r) {
  if (!nftnl_rule_is_set(r, NFTNL_RULE_USERDATA)) return {};
  uint32_t len = 0;
  const void* data = nftnl_rule_get_data(r, NFTNL_RULE_USERDATA, &len);
  std::string out;
  nftnl_udata_parse(
      data, len,
      [](const nftnl_udata* attr, void* d) -> int {
        // User data is a list of typed attributes; other types are skipped and parsing goes on.
        if (nftnl_udata_type(attr) != NFTNL_UDATA_RULE_COMMENT) return MNL_CB_OK;
        const char* v = static_cast<const char*>(nftnl_udata_get(attr));
        uint8_t n = nftnl_udata_len(attr);
        // Stored with its terminating zero.
        *static_cast<std::string*>(d) = std::string(v, strnlen(v, n));
        return MNL_CB_OK;
      },
      &out);
  return out;
}

// One rule of a dump: its chain, comment and the sum of its counters.
struct RuleSeen {
  std::string chain, comment;
  uint64_t packets = 0;
  // Tells a rule whose counter stands at zero from a rule without a counter.
  bool counted = false;
};

// Runs once per rule message and appends to the vector behind data. A message that can't be parsed
// is left out and the dump goes on.
int OnRule(const nlmsghdr* nlh, void* data) {
  auto* rules = static_cast<std::vector<RuleSeen>*>(data);
  std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
  if (!r || nftnl_rule_nlmsg_parse(nlh, r.get()) < 0) return MNL_CB_OK;
  RuleSeen seen;
  if (const char* c = nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN)) seen.chain = c;
  seen.comment = Comment(r.get());
  nftnl_expr_foreach(
      r.get(),
      [](nftnl_expr* e, void* d) -> int {
        const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
        if (name && std::strcmp(name, "counter") == 0) {
          auto* s = static_cast<RuleSeen*>(d);
          // A rule may hold several counter expressions: counts of 5 and 7 give 12.
          s->packets += nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_PACKETS);
          s->counted = true;
        }
        return MNL_CB_OK;
      },
      &seen);
  rules->push_back(std::move(seen));
  return MNL_CB_OK;
}

// The rules of the table (chain empty: of every chain), from one dump on
// nl. *clean: whether the whole answer was read (nl may be used again).
Result<std::vector<RuleSeen>> DumpRules(mnl_socket* nl, const std::string& table, std::string_view chain,
                                        bool* clean) {
  std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table.c_str());
  std::string ch(chain);
  if (!ch.empty()) nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, ch.c_str());
  // Holds only the request; Exchange has its own larger buffer for the replies.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  const uint32_t seq = g_seq.fetch_add(1);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP, seq);
  nftnl_rule_nlmsg_build_payload(nlh, r.get());
  std::vector<RuleSeen> rules;
  int err = 0;
  if (Exchange(nl, nlh, seq, OnRule, &rules, &err) < 0) {
    // A missing table holds no rules; the kernel's refusal ends its answer.
    if (err == ENOENT) {
      *clean = true;
      return std::vector<RuleSeen>{};
    }
    return Fail(SysFail(fmt::format("pravila tabele {}", table), err));
  }
  *clean = true;
  return rules;
}

// Whether the chain is there (a small request, without its rules), asked
// on nl. *clean as for DumpRules.
Result<bool> ChainExists(mnl_socket* nl, const std::string& table, std::string_view chain, bool* clean) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  const uint32_t seq = g_seq.fetch_add(1);
  // The acknowledgement is what ends Exchange here. A single get is not a dump and has no closing
  // message, so without NLM_F_ACK the loop would wait for more until the timeout.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETCHAIN, NFPROTO_INET, NLM_F_ACK, seq);
  mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, table.c_str());
  mnl_attr_put_strz(nlh, NFTA_CHAIN_NAME, std::string(chain).c_str());
  int err = 0;
  if (Exchange(nl, nlh, seq, nullptr, nullptr, &err) < 0) {
    // A missing table gives ENOENT too, so false means that either the table or the chain is
    // absent.
    if (err == ENOENT) {
      *clean = true;
      return false;
    }
    return Fail(SysFail(fmt::format("lanac {}", chain), err));
  }
  *clean = true;
  return true;
}

// Keys are in network byte order, and the length alone decides the family. The 4 bytes 1, 2, 3, 4
// become the number 0x01020304.
Result<ipx::Addr> KeyAddr(const void* key, uint32_t len) {
  if (len == 4) {
    uint32_t be;
    std::memcpy(&be, key, 4);
    return ipx::Addr::V4(ntohl(be));
  }
  if (len == 16) {
    const auto* b = static_cast<const unsigned char*>(key);
    uint64_t hi = 0, lo = 0;
    // The first byte ends up highest: each step moves the earlier bytes up by 8 bits. Bytes 0 to 7
    // form hi, bytes 8 to 15 form lo.
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
    return ipx::Addr::V6(hi, lo);
  }
  return Fail(Errorf("nft netlink: ključ elementa od {} bajtova nije adresa", len));
}

// The reverse of KeyAddr; the two must agree on byte order, or a key that was read could not be
// deleted again. For IPv6 the shift runs from 56 down to 0, so the highest byte is written first.
void PutKey(nftnl_set_elem* e, const ipx::Addr& a) {
  if (a.is4()) {
    uint32_t be = htonl(static_cast<uint32_t>(a.lo()));
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, &be, 4);
    return;
  }
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(a.hi() >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(a.lo() >> (56 - 8 * i));
  nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, b, 16);
}

}  // namespace

// The socket of one call: one kept open, else a new one. Kept again when
// the call has read its whole answer (Keep), else closed.
class KernelReader::Lease {
 public:
  explicit Lease(const KernelReader& r) : r_(r) {}
  ~Lease() {
    // nl_ is null when Get failed. Without Keep(true), the member nl_ closes the socket after this
    // body.
    if (!nl_ || !keep_) return;
    sync::MutexLock lock(r_.idle_mu_);
    // release() hands ownership to the idle list. With kIdleMax sockets already there, nl_ keeps
    // the socket and closes it.
    if (r_.idle_.size() < kIdleMax) r_.idle_.push_back(nl_.release());
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The pointer is borrowed and valid only while the Lease lives. An idle socket is taken off the
  // list under the lock, so two calls never use the same one; a new one is opened after the lock
  // is released.
  Result<mnl_socket*> Get() {
    {
      sync::MutexLock lock(r_.idle_mu_);
      if (!r_.idle_.empty()) {
        nl_.reset(r_.idle_.back());
        r_.idle_.pop_back();
        return nl_.get();
      }
    }
    auto nl = Open(r_.timeout_);
    if (!nl) return Fail(nl.error());
    nl_ = std::move(*nl);
    return nl_.get();
  }
  // The last call decides, so a lease used for two requests must report after each.
  void Keep(bool clean) { keep_ = clean; }

 private:
  const KernelReader& r_;
  Socket nl_;
  // False by default, so an early return on an error closes the socket.
  bool keep_ = false;
};

KernelReader::KernelReader(std::string table, std::chrono::milliseconds timeout)
    : table_(std::move(table)), timeout_(timeout) {}

// Closes only idle sockets. Calls still running refer to this object, so they must have ended
// before it is destroyed.
KernelReader::~KernelReader() {
  sync::MutexLock lock(idle_mu_);
  for (mnl_socket* nl : idle_) mnl_socket_close(nl);
}

// Adds to what counts already holds, and rules with the same comment are summed: 3 packets in one
// chain and 4 in another add 7. Errors return before the first addition, so counts is then
// unchanged.
Result<void> KernelReader::AddRuleCounters(std::span<const std::string_view> chains, std::string_view required,
                                           fw::CounterMap* counts) const {
  Lease lease(*this);
  auto nl = lease.Get();
  if (!nl) return Fail(nl.error());
  bool clean = false;
  // Asked first because DumpRules reports a missing table as an empty list, which would look like
  // a table without counters.
  auto there = ChainExists(*nl, table_, required, &clean);
  lease.Keep(clean);
  if (!there) return Fail(there.error());
  if (!*there) {
    return Fail(Error(errs::kNotExist, fmt::format("nft netlink: lanac {} u tabeli inet {} ne postoji", required,
                                                   table_)));
  }
  // Reset because the chain query may have set it to true; otherwise a dump that broke off halfway
  // would put its socket back among the idle ones.
  clean = false;
  // One dump of the whole table serves all the chains; the loop below picks out the wanted ones.
  auto rules = DumpRules(*nl, table_, "", &clean);
  lease.Keep(clean);
  if (!rules) return Fail(rules.error());
  for (const RuleSeen& r : *rules) {
    if (r.comment.empty() || !r.counted) continue;
    if (std::find(chains.begin(), chains.end(), r.chain) == chains.end()) continue;
    (*counts)[r.comment] += r.packets;
  }
  return Ok();
}

// A missing table gives false, not an error.
Result<bool> KernelReader::HasRule(std::string_view chain, std::string_view comment) const {
  Lease lease(*this);
  auto nl = lease.Get();
  if (!nl) return Fail(nl.error());
  bool clean = false;
  auto rules = DumpRules(*nl, table_, chain, &clean);
  lease.Keep(clean);
  if (!rules) return Fail(rules.error());
  return std::any_of(rules->begin(), rules->end(),
                     [&](const RuleSeen& r) { return r.chain == chain && r.comment == comment; });
}

// Unlike a missing table in DumpRules, a missing set is an error here. The order is that of the
// kernel's dump.
Result<std::vector<ipx::Addr>> KernelReader::Elements(std::string_view set) const {
  Lease lease(*this);
  auto nl = lease.Get();
  if (!nl) return Fail(nl.error());
  std::unique_ptr<nftnl_set, SetFree> s(nftnl_set_alloc());
  const std::string name(set);
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name.c_str());
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  const uint32_t seq = g_seq.fetch_add(1);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, seq);
  nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
  int err = 0;
  auto on_elems = [](const nlmsghdr* h, void* d) -> int {
    // Each message adds its elements to the same set object, so after Exchange it holds the
    // elements of the whole dump.
    nftnl_set_elems_nlmsg_parse(h, static_cast<nftnl_set*>(d));
    return MNL_CB_OK;
  };
  if (Exchange(*nl, nlh, seq, on_elems, s.get(), &err) < 0) {
    return Fail(SysFail(fmt::format("elementi seta {}", set), err));
  }
  lease.Keep(true);
  std::vector<ipx::Addr> out;
  nftnl_set_elem_foreach(
      s.get(),
      [](nftnl_set_elem* e, void* d) -> int {
        uint32_t len = 0;
        const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len);
        if (key == nullptr) return 0;
        // Elements whose key is neither 4 nor 16 bytes long are left out without failing the
        // reading.
        if (auto a = KeyAddr(key, len)) static_cast<std::vector<ipx::Addr>*>(d)->push_back(*a);
        return 0;
      },
      &out);
  return out;
}

// All sets go in one transaction, so either every listed element is deleted or none is.
Result<void> KernelReader::DeleteElements(
    const std::vector<std::pair<std::string, std::vector<ipx::Addr>>>& sets) const {
  size_t messages = 0;
  // Rounds up: 4500 addresses give 6499 / 2000 = 3 messages, 2000 give 1, and an empty list gives
  // 0. The sending loop below must produce the same number, since the buffer, the sequence numbers
  // and the wait for answers depend on it.
  for (const auto& [name, addrs] : sets) messages += (addrs.size() + kDeletePerMessage - 1) / kDeletePerMessage;
  if (messages == 0) return Ok();
  Lease lease(*this);
  auto nl = lease.Get();
  if (!nl) return Fail(nl.error());
  // The two extra buffers leave room for the begin and end messages. The whole batch has to fit,
  // as it is sent in one piece.
  std::vector<char> buf(messages * kDeleteMessageRoom + 2 * MNL_SOCKET_BUFFER_SIZE);
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buf.data(), buf.size());
  // Takes one number for each deletion plus one each for begin and end: 3 messages take 5 numbers.
  uint32_t seq = g_seq.fetch_add(static_cast<uint32_t>(messages + 2));
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
  mnl_nlmsg_batch_next(batch);
  for (const auto& [name, addrs] : sets) {
    // 4500 addresses go out as 0 to 1999, 2000 to 3999 and 4000 to 4499.
    for (size_t from = 0; from < addrs.size(); from += kDeletePerMessage) {
      std::unique_ptr<nftnl_set, SetFree> s(nftnl_set_alloc());
      nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_.c_str());
      nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name.c_str());
      for (size_t i = from; i < std::min(addrs.size(), from + kDeletePerMessage); ++i) {
        nftnl_set_elem* e = nftnl_set_elem_alloc();
        PutKey(e, addrs[i]);
        // The set now owns the element and frees it through SetFree.
        nftnl_set_elem_add(s.get(), e);
      }
      // Each deletion asks for its own acknowledgement, which is what the receive loop counts.
      nlmsghdr* nlh = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)), NFT_MSG_DELSETELEM,
                                            NFPROTO_INET, NLM_F_ACK, seq++);
      nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
      mnl_nlmsg_batch_next(batch);
    }
  }
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
  mnl_nlmsg_batch_next(batch);
  const size_t size = mnl_nlmsg_batch_size(batch);
  const void* head = mnl_nlmsg_batch_head(batch);
  // Frees only the batch bookkeeping. head points into buf, which stays alive until the send.
  mnl_nlmsg_batch_stop(batch);
  if (mnl_socket_sendto(*nl, head, size) < 0) return Fail(SysFail("brisanje elemenata", errno));
  // One acknowledgement or error per message: the transaction is all or
  // nothing, so the first error is the answer.
  const uint32_t portid = mnl_socket_get_portid(*nl);
  std::vector<char> rbuf(kRecvBuffer);
  int first_err = 0;
  for (size_t got = 0; got < messages;) {
    ssize_t n = mnl_socket_recvfrom(*nl, rbuf.data(), rbuf.size());
    if (n < 0) {
      if (first_err == 0) first_err = errno == EAGAIN ? ETIMEDOUT : errno;
      break;
    }
    int left = static_cast<int>(n);
    // One receive may hold several answers, so all messages in the buffer are walked.
    for (auto* h = reinterpret_cast<nlmsghdr*>(rbuf.data()); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
      // An acknowledgement is an NLMSG_ERROR message with error 0; a failure carries the negative
      // errno, so -2 is stored as 2.
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_pid != portid) continue;
      ++got;
      const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
      if (e->error != 0 && first_err == 0) first_err = -e->error;
    }
    // After an error the kernel may not acknowledge every message.
    if (first_err != 0) break;
  }
  // After an error acknowledgements may still be on their way.
  if (first_err != 0) return Fail(SysFail("brisanje elemenata", first_err));
  // Reached only after an acknowledgement for every message, so nothing is left on the socket for
  // the next lease.
  lease.Keep(true);
  return Ok();
}

}  // namespace kelbo::nft
