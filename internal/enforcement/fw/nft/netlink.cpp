#include "nft/netlink.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>

namespace kelbo::nft {
namespace {

// Changes per message. The elements of one message form one nested netlink
// attribute, whose length is 16 bits: 400 changes are at most 800 elements
// of at most 56 bytes each, well below 64 KiB.
constexpr size_t kChangesPerMsg = 400;
constexpr size_t kMsgBound = kChangesPerMsg * 2 * 64 + 512;

struct Key {
  uint8_t bytes[16];
  uint32_t len;
};

// The interval of a masked prefix as the kernel's interval sets hold it: the
// first address, and the first address after it flagged as an interval end,
// which is left out when the prefix reaches the top of the address space.
void Bounds(const ipx::Prefix& p, Key* start, Key* end, bool* has_end) {
  const ipx::Addr a = p.addr();
  if (p.is4()) {
    const uint32_t s = a.v4();
    const uint64_t e = uint64_t{s} + (uint64_t{1} << (32 - p.bits()));
    start->len = end->len = 4;
    for (int i = 0; i < 4; ++i) {
      start->bytes[i] = static_cast<uint8_t>(s >> (24 - 8 * i));
      end->bytes[i] = static_cast<uint8_t>(e >> (24 - 8 * i));
    }
    *has_end = e <= 0xffffffffu;
    return;
  }
  // 128-bit addition of 2^(128 - bits) in two halves; a carry out of the
  // top means the prefix reaches the last address.
  uint64_t hi = a.hi(), lo = a.lo();
  const int shift = 128 - p.bits();
  bool carry = shift == 128;
  if (!carry && shift >= 64) {
    const uint64_t add = uint64_t{1} << (shift - 64);
    carry = hi > UINT64_MAX - add;
    hi += add;
  } else if (!carry) {
    const uint64_t add = uint64_t{1} << shift;
    const bool c = lo > UINT64_MAX - add;
    lo += add;
    if (c) {
      carry = hi == UINT64_MAX;
      ++hi;
    }
  }
  start->len = end->len = 16;
  for (int i = 0; i < 8; ++i) {
    start->bytes[i] = static_cast<uint8_t>(a.hi() >> (56 - 8 * i));
    start->bytes[8 + i] = static_cast<uint8_t>(a.lo() >> (56 - 8 * i));
    end->bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    end->bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  *has_end = !carry;
}

struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
struct SocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

class Batch {
 public:
  explicit Batch(uint32_t seq) : seq_(seq) {
    Grow(NLMSG_HDRLEN + 64);
    nftnl_batch_begin(Tail(), seq_++);
    Commit();
  }

  // One message of `type` with the changes [from, to) of one set; timed adds
  // the element time-outs.
  void Elements(uint16_t type, const std::string& table, const std::string& set,
                const std::vector<const ElemChange*>& changes, size_t from, size_t to, bool timed) {
    std::unique_ptr<nftnl_set, SetFree> s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set.c_str());
    for (size_t i = from; i < to; ++i) {
      Key start, end;
      bool has_end = false;
      Bounds(changes[i]->prefix, &start, &end, &has_end);
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, start.bytes, start.len);
      if (timed && changes[i]->timeout.count() > 0) {
        nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT,
                               static_cast<uint64_t>(changes[i]->timeout.count()) * 1000);
      }
      nftnl_set_elem_add(s.get(), e);
      if (has_end) {
        nftnl_set_elem* x = nftnl_set_elem_alloc();
        nftnl_set_elem_set(x, NFTNL_SET_ELEM_KEY, end.bytes, end.len);
        nftnl_set_elem_set_u32(x, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
        nftnl_set_elem_add(s.get(), x);
      }
    }
    Grow(kMsgBound);
    const uint16_t flags = type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE | NLM_F_ACK : NLM_F_ACK;
    sets_.emplace_back(seq_, set);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(Tail(), type, NFPROTO_INET, flags, seq_++);
    nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
    Commit();
  }

  void End() {
    Grow(NLMSG_HDRLEN + 64);
    nftnl_batch_end(Tail(), seq_++);
    Commit();
  }

  const std::vector<char>& bytes() const { return buf_; }
  size_t messages() const { return sets_.size(); }
  // The set that the message with seq names; empty for the batch's own.
  std::string SetOf(uint32_t seq) const {
    for (const auto& [s, name] : sets_) {
      if (s == seq) return name;
    }
    return {};
  }

 private:
  void Grow(size_t room) {
    used_ = buf_.size();
    buf_.resize(used_ + room);
  }
  char* Tail() { return buf_.data() + used_; }
  void Commit() {
    auto* nlh = reinterpret_cast<nlmsghdr*>(Tail());
    buf_.resize(used_ + NLMSG_ALIGN(nlh->nlmsg_len));
  }

  uint32_t seq_;
  std::vector<char> buf_;
  size_t used_ = 0;
  std::vector<std::pair<uint32_t, std::string>> sets_;
};

Error SocketError(std::string_view what) {
  return Errorf("nft: netlink {}: {}", what, std::strerror(errno));
}

}  // namespace

Result<void> WriteElements(const std::string& table, const std::vector<ElemChange>& changes) {
  if (changes.empty()) return Ok();
  // Per set in the order of its first change: deletions, then additions.
  struct PerSet {
    std::string name;
    std::vector<const ElemChange*> del, add, fresh;
  };
  std::vector<PerSet> sets;
  for (const ElemChange& c : changes) {
    auto it = std::find_if(sets.begin(), sets.end(), [&](const PerSet& s) { return s.name == c.set; });
    if (it == sets.end()) it = sets.insert(sets.end(), PerSet{c.set, {}, {}, {}});
    (c.del ? it->del : c.fresh ? it->fresh : it->add).push_back(&c);
  }

  Batch b(static_cast<uint32_t>(std::time(nullptr)));
  // Adding first makes the deletion succeed whether the element is there or
  // not; the second addition replaces it with its new time-out.
  for (const PerSet& s : sets) {
    for (size_t i = 0; i < s.del.size(); i += kChangesPerMsg) {
      size_t to = std::min(s.del.size(), i + kChangesPerMsg);
      b.Elements(NFT_MSG_NEWSETELEM, table, s.name, s.del, i, to, false);
      b.Elements(NFT_MSG_DELSETELEM, table, s.name, s.del, i, to, false);
    }
  }
  for (const PerSet& s : sets) {
    for (size_t i = 0; i < s.add.size(); i += kChangesPerMsg) {
      size_t to = std::min(s.add.size(), i + kChangesPerMsg);
      b.Elements(NFT_MSG_NEWSETELEM, table, s.name, s.add, i, to, false);
      b.Elements(NFT_MSG_DELSETELEM, table, s.name, s.add, i, to, false);
      b.Elements(NFT_MSG_NEWSETELEM, table, s.name, s.add, i, to, true);
    }
    for (size_t i = 0; i < s.fresh.size(); i += kChangesPerMsg) {
      b.Elements(NFT_MSG_NEWSETELEM, table, s.name, s.fresh, i, std::min(s.fresh.size(), i + kChangesPerMsg), true);
    }
  }
  b.End();

  std::unique_ptr<mnl_socket, SocketClose> nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!nl) return Fail(SocketError("socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Fail(SocketError("bind"));
  // Errors come back without the refused message, so a refused batch of
  // many elements cannot overflow the receive buffer.
  int one = 1;
  (void)mnl_socket_setsockopt(nl.get(), NETLINK_CAP_ACK, &one, sizeof one);
  // The whole transaction goes in one send, which must fit the send buffer.
  const int fd = mnl_socket_get_fd(nl.get());
  int size = static_cast<int>(std::min<size_t>(b.bytes().size() + 4096, 1 << 30));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (mnl_socket_sendto(nl.get(), b.bytes().data(), b.bytes().size()) < 0) return Fail(SocketError("send"));

  // The kernel handles the batch inside the send: every reply is queued by
  // now. Each element message asked for one.
  const uint32_t portid = mnl_socket_get_portid(nl.get());
  size_t replies = 0;
  int refused = 0;
  uint32_t refused_seq = 0;
  alignas(nlmsghdr) char rbuf[8192];
  for (;;) {
    ssize_t n = recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return Fail(SocketError("recv"));
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(rbuf); mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_pid != portid || nlh->nlmsg_type != NLMSG_ERROR) continue;
      ++replies;
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (err->error != 0 && refused == 0) {
        refused = -err->error;
        refused_seq = nlh->nlmsg_seq;
      }
    }
  }
  if (refused != 0) {
    std::string set = b.SetOf(refused_seq);
    if (set.empty()) return Fail(Errorf("nft: kernel odbija izmene elemenata: {}", std::strerror(refused)));
    return Fail(Errorf("nft: kernel odbija izmenu seta {}: {}", set, std::strerror(refused)));
  }
  if (replies < b.messages()) {
    return Fail(Errorf("nft: kernel nije potvrdio izmene elemenata ({} od {} poruka)", replies, b.messages()));
  }
  return Ok();
}

}  // namespace kelbo::nft
