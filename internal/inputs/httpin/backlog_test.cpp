#include "httpin/backlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace kelbo::httpin {
namespace {

using namespace std::chrono_literals;

// The bytes of datagram i: its number, then a letter of its own, to len.
std::string Datagram(size_t i, size_t len) {
  std::string s = std::to_string(i) + ":";
  s.resize(std::max(len, s.size()), static_cast<char>('a' + i % 26));
  s.resize(len);
  return s;
}

void Put(Backlog& b, std::string_view data, int64_t now, size_t max, bool flush = true) {
  char* at = b.Reserve(max, std::stop_token());
  ASSERT_NE(at, nullptr);
  std::memcpy(at, data.data(), data.size());
  b.Commit(data.size(), now);
  if (flush) b.Flush();
}

struct Got {
  std::string data;
  int64_t now;
};

std::vector<Got> TakeAll(Backlog& b) {
  std::vector<Got> out;
  b.Take([&](std::string_view d, int64_t now) { out.push_back({std::string(d), now}); });
  return out;
}

// Datagrams come out as they went in, with their times, wherever the ring
// wraps: every size from empty to the largest, in rounds of several, so
// that the unused end of the ring takes every length (also one too short
// for a marker). A round never holds more than fits in the ring with the
// largest unused end, as the putter waits for the taker.
TEST(Backlog, OrderAndBytesAcrossWraps) {
  struct Row {
    size_t ring;
    size_t max;
    size_t per_round;
  };
  for (const Row& r : {Row{256, 100, 1}, Row{512, 100, 3}, Row{1000, 180, 3}, Row{4096, 2000, 1}, Row{4096, 7, 40}}) {
    SCOPED_TRACE("ring " + std::to_string(r.ring) + " max " + std::to_string(r.max) + " per round " +
                 std::to_string(r.per_round));
    Backlog b(r.ring);
    size_t next = 0, want = 0;
    for (int round = 0; round < 400; ++round) {
      std::vector<std::string> sent;
      for (size_t k = 0; k < r.per_round; ++k, ++next) {
        const std::string d = Datagram(next, (next * 37) % (r.max + 1));
        Put(b, d, static_cast<int64_t>(1000 + next), r.max);
        sent.push_back(d);
      }
      const std::vector<Got> got = TakeAll(b);
      ASSERT_EQ(got.size(), sent.size()) << "round " << round;
      for (size_t k = 0; k < got.size(); ++k, ++want) {
        ASSERT_EQ(got[k].data, sent[k]) << "datagram " << want;
        ASSERT_EQ(got[k].now, static_cast<int64_t>(1000 + want));
      }
    }
  }
}

// Bytes of this process in memory.
int64_t Resident() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// After a burst that went round the whole ring, Release gives its pages
// back once every datagram was taken, and not before; the ring then works
// on as before.
TEST(Backlog, ReleaseGivesTheRingBackOnceTaken) {
  constexpr size_t kRing = size_t{16} << 20;
  Backlog b(kRing);
  const std::string big(60000, 'x');
  size_t taken = 0;
  auto take = [&] { b.Take([&](std::string_view d, int64_t) { taken += d == big; }); };
  for (int round = 0; round < 5; ++round) {  // 5 x 3.8 MB: every page of the ring
    for (int k = 0; k < 64; ++k) Put(b, big, k, big.size());
    if (round < 4) take();
  }
  int64_t before = Resident();
  b.Release();
  EXPECT_LT(before - Resident(), static_cast<int64_t>(kRing / 4)) << "released with datagrams not taken";
  take();
  ASSERT_EQ(taken, 5u * 64);

  before = Resident();
  b.Release();
  EXPECT_GT(before - Resident(), static_cast<int64_t>(kRing * 3 / 4));

  Put(b, "after", 7, 100);
  const std::vector<Got> got = TakeAll(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "after");
  EXPECT_EQ(got[0].now, 7);
}

// A reservation given up (a datagram refused after it was received) takes
// no room and leaves nothing behind.
TEST(Backlog, UncommittedReservationIsNothing) {
  Backlog b(256);
  for (int i = 0; i < 50; ++i) ASSERT_NE(b.Reserve(100, std::stop_token()), nullptr);
  Put(b, "one", 7, 100);
  const std::vector<Got> got = TakeAll(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "one");
}

// A full ring holds the putter back until the taker gives room, and a stop
// request ends that wait; nothing committed is lost either way.
TEST(Backlog, FullRingWaitsForRoomOrStop) {
  Backlog b(512);
  size_t n = 0;
  // 100 + 16 bytes each: four fit, the fifth does not.
  for (; n < 4; ++n) Put(b, Datagram(n, 100), 0, 100);

  std::atomic<bool> put{false};
  std::jthread putter([&] {
    Put(b, Datagram(4, 100), 0, 100);
    put = true;
  });
  EXPECT_FALSE(testkit::WaitFor([&] { return put.load(); }, 200ms)) << "a full ring took a datagram";
  std::vector<Got> got = TakeAll(b);
  ASSERT_TRUE(testkit::WaitFor([&] { return put.load(); }));
  putter.join();
  got.push_back(TakeAll(b).at(0));
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, Datagram(i, 100));

  for (n = 0; n < 4; ++n) Put(b, Datagram(n, 100), 0, 100);
  std::stop_source stop;
  std::atomic<bool> done{false};
  char* at = reinterpret_cast<char*>(1);
  std::jthread waiter([&] {
    at = b.Reserve(100, stop.get_token());
    done = true;
  });
  EXPECT_FALSE(testkit::WaitFor([&] { return done.load(); }, 100ms));
  stop.request_stop();
  b.Wake();
  waiter.join();
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(TakeAll(b).size(), 4u);
}

// After Close the taker gets what is left, then false; a taker waiting on
// an empty backlog is woken by Close.
TEST(Backlog, CloseDrainsThenEnds) {
  Backlog b(1024);
  Put(b, "a", 1, 100);
  Put(b, "b", 2, 100);
  b.Close();
  std::vector<std::string> got;
  EXPECT_TRUE(b.Take([&](std::string_view d, int64_t) { got.emplace_back(d); }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(b.Take([&](std::string_view, int64_t) { ADD_FAILURE() << "called after the end"; }));

  Backlog idle(1024);
  std::atomic<bool> ended{false};
  std::jthread taker([&] {
    while (idle.Take([](std::string_view, int64_t) {})) {
    }
    ended = true;
  });
  EXPECT_FALSE(testkit::WaitFor([&] { return ended.load(); }, 100ms));
  idle.Close();
  ASSERT_TRUE(testkit::WaitFor([&] { return ended.load(); }));
}

// One putter and one taker at full speed through a small ring: every
// datagram arrives once, whole and in order. The putter flushes rarely, so
// a taker asleep on unflushed datagrams is woken by a putter out of room.
TEST(Backlog, PutterAndTakerAtOnce) {
  constexpr size_t kCount = 200000;
  constexpr size_t kMax = 300;
  Backlog b(4096);
  std::jthread putter([&] {
    for (size_t i = 0; i < kCount; ++i) {
      Put(b, Datagram(i, (i * 131) % (kMax + 1)), static_cast<int64_t>(i), kMax, i % 1000 == 999);
    }
    b.Close();
  });
  size_t want = 0;
  bool ok = true;
  while (b.Take([&](std::string_view d, int64_t now) {
    if (ok && (d != Datagram(want, (want * 131) % (kMax + 1)) || now != static_cast<int64_t>(want))) {
      ADD_FAILURE() << "datagram " << want << " came as " << d.substr(0, 20);
      ok = false;
    }
    ++want;
  })) {
  }
  EXPECT_EQ(want, kCount);
}

}  // namespace
}  // namespace kelbo::httpin
