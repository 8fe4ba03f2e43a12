#include "tlsserve/conn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace kelbo::tlsserve {
namespace {

TEST(ToAddr, MappedBecomesV4) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {{"192.0.2.9", "192.0.2.9"}, {"::ffff:192.0.2.9", "192.0.2.9"}, {"2001:db8::1", "2001:db8::1"}};
  for (const Row& r : rows) EXPECT_EQ(ToAddr(asio::ip::make_address(r.in)).String(), r.want) << r.in;
}

TEST(ConnTable, PerClientShare) {
  asio::io_context io;
  ConnTable t;
  auto conn = [&](const char* ip) {
    auto st = std::make_shared<ConnState>(io.get_executor());
    st->subject = ipx::Subject(ToAddr(asio::ip::make_address(ip)), 64);
    return st;
  };
  auto a1 = conn("192.0.2.1"), a2 = conn("192.0.2.1"), a3 = conn("192.0.2.1"), b = conn("192.0.2.2");
  EXPECT_TRUE(t.Track(a1, 2));
  EXPECT_TRUE(t.Track(a2, 2));
  EXPECT_FALSE(t.Track(a3, 2));
  EXPECT_TRUE(t.Track(b, 2));  // another client has its own share
  t.Untrack(a1);
  EXPECT_TRUE(t.Track(a3, 2));
  // One /64 is one client.
  auto v6a = conn("2001:db8::1"), v6b = conn("2001:db8::2");
  EXPECT_TRUE(t.Track(v6a, 1));
  EXPECT_FALSE(t.Track(v6b, 1));
}

Limits Bounds(int total, int per) {
  Limits l;
  l.max_connections = total;
  l.max_per_client = per;
  return l;
}

// Among trusted connections a full bound makes room by the one that has
// waited longest on its client, an idle keep-alive first; a client's own
// share only ever takes its own; with everyone at work the newcomer is
// refused.
TEST(ConnTable, AdmitGivesUpTheLongestWaiting) {
  asio::io_context io;
  ConnTable t;
  auto conn = [&](const char* ip) {
    auto st = std::make_shared<ConnState>(io.get_executor());
    st->addr = ToAddr(asio::ip::make_address(ip));
    st->subject = ipx::Subject(st->addr, 64);
    st->group = Group(st->addr);
    st->trusted = true;
    return st;
  };
  auto idle = [](const std::shared_ptr<ConnState>& st, int64_t since, bool answered) {
    st->wait_since = since;
    st->answered = answered;
  };
  // Table of 3, two per client.
  auto head_old = conn("192.0.2.1"), kept_new = conn("192.0.2.2"), kept_old = conn("192.0.2.3");
  idle(head_old, 1, false);   // waits for its first request the longest
  idle(kept_new, 20, true);   // idle keep-alive
  idle(kept_old, 10, true);   // idle keep-alive, longer
  for (auto& c : {head_old, kept_new, kept_old}) ASSERT_TRUE(t.Admit(c, Bounds(3, 2)));
  auto n1 = conn("192.0.2.4");
  ASSERT_TRUE(t.Admit(n1, Bounds(3, 2)));
  EXPECT_TRUE(kept_old->evicted);
  EXPECT_FALSE(kept_new->evicted || head_old->evicted);
  idle(n1, 0, false);  // at work
  auto n2 = conn("192.0.2.5");
  ASSERT_TRUE(t.Admit(n2, Bounds(3, 2)));
  EXPECT_TRUE(kept_new->evicted);
  idle(n2, 0, false);
  auto n3 = conn("192.0.2.6");
  ASSERT_TRUE(t.Admit(n3, Bounds(3, 2)));
  EXPECT_TRUE(head_old->evicted);
  idle(n3, 0, false);
  // Everyone at work.
  EXPECT_FALSE(t.Admit(conn("192.0.2.7"), Bounds(3, 2)));
  // The evicted ones end: their slots were already given away.
  for (auto& c : {head_old, kept_new, kept_old}) t.Untrack(c);
  EXPECT_FALSE(t.Admit(conn("192.0.2.7"), Bounds(3, 2)));
  t.Untrack(n1);
  EXPECT_TRUE(t.Admit(conn("192.0.2.7"), Bounds(3, 2)));

  // Over its share a client gives up its own idle connection, never
  // another client's.
  ConnTable u;
  auto mine = conn("198.51.100.1"), theirs = conn("198.51.100.2");
  idle(mine, 50, true);
  idle(theirs, 5, true);
  ASSERT_TRUE(u.Admit(mine, Bounds(10, 1)));
  ASSERT_TRUE(u.Admit(theirs, Bounds(10, 1)));
  auto again = conn("198.51.100.1");
  ASSERT_TRUE(u.Admit(again, Bounds(10, 1)));
  EXPECT_TRUE(mine->evicted);
  EXPECT_FALSE(theirs->evicted);
  idle(again, 0, false);
  EXPECT_FALSE(u.Admit(conn("198.51.100.1"), Bounds(10, 1)));
}

// Untrusted connections: half the table, a few per /24 or /48, and
// whatever they wait on they give way, the most crowded network's first;
// trusted ones keep their place.
TEST(ConnTable, UntrustedGiveWayByTheirNetwork) {
  asio::io_context io;
  auto conn = [&](const char* ip, int64_t since, bool busy = false) {
    auto st = std::make_shared<ConnState>(io.get_executor());
    st->addr = ToAddr(asio::ip::make_address(ip));
    st->subject = ipx::Subject(st->addr, 64);
    st->group = Group(st->addr);
    st->wait_since = busy ? 0 : since;
    st->busy_since = busy ? since : 0;
    return st;
  };
  Limits l = Bounds(8, 2);
  l.max_untrusted = 4;
  l.max_per_group = 3;
  EXPECT_EQ(Group(ToAddr(asio::ip::make_address("2001:db8:1:2:3::4"))).String(), "2001:db8:1::/48");
  EXPECT_EQ(Group(ToAddr(asio::ip::make_address("::ffff:192.0.2.77"))).String(), "192.0.2.0/24");

  ConnTable t;
  // A far-away client's handshake, the oldest wait of all, and a flood
  // from one /24 at work on answers its clients do not read.
  auto far = conn("203.0.113.5", 1);
  auto f1 = conn("192.0.2.1", 10, true), f2 = conn("192.0.2.2", 11, true), f3 = conn("192.0.2.3", 12, true);
  for (auto& c : {far, f1, f2, f3}) ASSERT_TRUE(t.Admit(c, l));
  // The /24 over its bound gives up its own, busy or not.
  auto f4 = conn("192.0.2.4", 20);
  ASSERT_TRUE(t.Admit(f4, l));
  EXPECT_TRUE(f1->evicted);
  // Newcomers from a churn of other networks take the crowded /24's
  // places (one waiting on its client first), never the handshake.
  auto c1 = conn("198.51.100.1", 30), c2 = conn("2001:db8:1::1", 31);
  ASSERT_TRUE(t.Admit(c1, l));
  EXPECT_TRUE(f4->evicted);
  ASSERT_TRUE(t.Admit(c2, l));
  EXPECT_TRUE(f2->evicted);
  EXPECT_FALSE(far->evicted || f3->evicted);
  // Another /64 of the same /48 counts in its group: with every group at
  // one connection the oldest wait goes, the newcomer's own group first
  // when it would be the most crowded.
  auto c3 = conn("2001:db8:1:5::1", 32);
  ASSERT_TRUE(t.Admit(c3, l));
  EXPECT_TRUE(c2->evicted) << "its own /48";
  EXPECT_FALSE(far->evicted);

  // A trusted client is not among the untrusted half: it fits beside
  // them, and no untrusted newcomer takes its place while the table has
  // room; when it is full, only a trusted one waiting on its client does.
  std::vector<std::shared_ptr<ConnState>> ops;
  for (const char* ip : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"}) {
    ops.push_back(conn(ip, 5, true));
    ops.back()->trusted = true;
    ASSERT_TRUE(t.Admit(ops.back(), l));
  }
  for (auto& o : ops) EXPECT_FALSE(o->evicted);
  // Trust shown on an open connection moves it out of the untrusted bound.
  t.Trust(far);
  EXPECT_EQ(t.Admit(conn("198.51.100.9", 40), l), true);
  ops[3]->wait_since = 2;  // this one now waits on its client
  auto c4 = conn("198.51.100.10", 41);
  ASSERT_TRUE(t.Admit(c4, l));  // the table is full: 8
  EXPECT_FALSE(far->evicted);
  auto c5 = conn("198.51.100.11", 42);
  ASSERT_TRUE(t.Admit(c5, l));
  EXPECT_FALSE(ops[3]->evicted) << "an untrusted one goes first";
  // A narrowed allow list ends the others whatever they do and trusts the
  // rest.
  t.Review([](const ipx::Addr& a) { return a.String().starts_with("10.0.0.") || a.String() == "198.51.100.11"; },
           true);
  EXPECT_TRUE(far->evicted && f3->evicted && c4->evicted);
  EXPECT_FALSE(c5->evicted || ops[0]->evicted);
  EXPECT_TRUE(c5->trusted);

  // A browser whose trusted keep-alives fill its share opens another
  // connection, untrusted until its first request: its own idle one goes.
  ConnTable b;
  auto k1 = conn("10.1.0.1", 5), k2 = conn("10.1.0.1", 6);
  for (auto& k : {k1, k2}) {
    k->trusted = true;
    k->answered = true;
    ASSERT_TRUE(b.Admit(k, l));
  }
  ASSERT_TRUE(b.Admit(conn("10.1.0.1", 7), l));
  EXPECT_TRUE(k1->evicted);
  EXPECT_FALSE(k2->evicted);
}

TEST(ConnTable, WaitEndedReturnsAtDeadline) {
  ConnTable t;
  std::atomic<int> active{1};
  const auto start = Clock::now();
  t.WaitEnded(active, start + std::chrono::milliseconds(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  active = 0;
  t.WaitEnded(active, Clock::now() + std::chrono::hours(1));  // returns at once
}

// Whatever way the deadline moved, the socket closes at the last one:
// never before it, and soon after it.
TEST(SetDeadline, ClosesTheSocketAtTheLastDeadline) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    std::vector<milliseconds> moves;  // from the start, in order
  } rows[] = {
      {"one deadline", {milliseconds(150)}},
      {"later, then back before the later one", {milliseconds(50), milliseconds(5000), milliseconds(250)}},
      {"earlier than the armed time", {milliseconds(5000), milliseconds(150)}},
      {"back and forth", {milliseconds(5000), milliseconds(100), milliseconds(8000), milliseconds(300)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    tcp::socket sock(io);
    sock.open(tcp::v4());
    auto st = std::make_shared<ConnState>(io.get_executor());
    st->sock = &sock;
    const auto start = Clock::now();
    for (milliseconds m : r.moves) SetDeadline(st, start + m);
    while (!st->timed_out && Clock::now() - start < std::chrono::seconds(3)) io.run_one_for(milliseconds(10));
    const auto closed = Clock::now() - start;
    ASSERT_TRUE(st->timed_out);
    EXPECT_FALSE(sock.is_open());
    EXPECT_GE(closed, r.moves.back());
    EXPECT_LT(closed, r.moves.back() + std::chrono::seconds(1));
    Disarm(st);
    io.run_for(milliseconds(50));
  }
}

TEST(OpenAcceptor, BusyPortFailsClosed) {
  asio::io_context io;
  tcp::acceptor a(io), b(io);
  ASSERT_TRUE(OpenAcceptor(a, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const auto ep = a.local_endpoint();
  auto r = OpenAcceptor(b, ep);
  ASSERT_FALSE(r);
  EXPECT_FALSE(b.is_open());
  EXPECT_NE(r.error().message().find("in use"), std::string::npos) << r.error().message();
}

// A configured address as the listener it opens: every address (however
// written) takes both families where the host has IPv6; one address is
// only itself; what is no IP address with a port fails before any socket.
TEST(OpenListener, EveryAddressTakesBothFamilies) {
  asio::io_context io;
  boost::system::error_code probe_ec;
  tcp::acceptor probe(io);
  const bool v6 = !probe.open(tcp::v6(), probe_ec) &&
                  !probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), probe_ec);
  probe.close(probe_ec);
  struct Row {
    const char* listen;
    bool any;
    bool v4, v6;  // reachable on 127.0.0.1, on ::1
  } rows[] = {{":0", true, true, true},          {"0.0.0.0:0", true, true, true}, {"[::]:0", true, true, true},
              {"127.0.0.1:0", false, true, false}, {"[::1]:0", false, false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.listen);
    auto at = ListenEndpoint(r.listen);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(at->any, r.any);
    if (!v6 && r.v6 && !r.v4) continue;
    tcp::acceptor a(io);
    Result<void> opened = OpenListener(a, *at);
    ASSERT_TRUE(opened) << opened.error().message();
    const uint16_t port = a.local_endpoint().port();
    auto reaches = [&](const char* host) {
      tcp::socket c(io);
      boost::system::error_code ec;
      c.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
      return !ec;
    };
    EXPECT_EQ(reaches("127.0.0.1"), r.v4);
    if (v6) {
      EXPECT_EQ(reaches("::1"), r.v6);
    }
  }
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:65536", "::1:80"}) {
    EXPECT_FALSE(ListenEndpoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelbo::tlsserve
