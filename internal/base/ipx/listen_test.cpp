/*
 * Runs ParseListen over a table of accepted and refused texts, then with port 0 when the kernel
 * picks the port, and checks JoinHostPort, which builds such a text from its two halves. Accepted
 * rows compare host, bind address and port separately, because a wildcard host keeps its text
 * while its address stays empty.
 */
#include "ipx/listen.h"

#include <gtest/gtest.h>

namespace kelbo::ipx {
namespace {

TEST(ParseListen, HostsAndPorts) {
  struct Row {
    std::string text;
    std::string host;  // as read; "-" for a refusal
    std::string addr;  // the address to bind, "" for every address
    int port;
  };
  // 65536 has five digits, so it passes the length check and falls to the range check, while
  // 0000000080 is refused for its ten digits although its value is 80. ::1:8540 splits at the last
  // colon, which leaves the host ::1 without its brackets.
  const Row rows[] = {
      {":8540", "", "", 8540},
      {"0.0.0.0:8540", "0.0.0.0", "", 8540},
      {"[::]:8540", "::", "", 8540},
      {"127.0.0.1:8540", "127.0.0.1", "127.0.0.1", 8540},
      {"10.0.0.5:1", "10.0.0.5", "10.0.0.5", 1},
      {"[::1]:65535", "::1", "::1", 65535},
      {"[fe80::1%eth0]:8540", "fe80::1%eth0", "fe80::1%eth0", 8540},
      // Refused: what no server could listen on.
      {"127.0.0.1:99999", "-", "", 0},
      {"127.0.0.1:65536", "-", "", 0},
      {"127.0.0.1:0", "-", "", 0},
      {"127.0.0.1:", "-", "", 0},
      {"127.0.0.1:+80", "-", "", 0},
      {"127.0.0.1:8o", "-", "", 0},
      {"127.0.0.1:0000000080", "-", "", 0},
      {"8540", "-", "", 0},
      {"", "-", "", 0},
      {"::1:8540", "-", "", 0},
      {"[127.0.0.1]:8540", "-", "", 0},
      {"[::1:8540", "-", "", 0},
      {"[[::1]]:8540", "-", "", 0},
      {"localhost:8540", "-", "", 0},
      {" 127.0.0.1:8540", "-", "", 0},
      {"300.0.0.1:8540", "-", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Result<Listen> got = ParseListen(r.text);
    if (r.host == "-") {
      // The host is streamed only when the assertion fails, which is when there is a value to
      // read.
      ASSERT_FALSE(got.has_value()) << got->host;
      // rfind from position 0 can match only at the start, so the message must open with the
      // quoted text; the reason after it is left free.
      EXPECT_EQ(got.error().message().rfind("adresa \"" + r.text + "\": ", 0), 0u) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->host, r.host);
    EXPECT_EQ(got->addr ? got->addr->String() : "", r.addr);
    EXPECT_EQ(got->port, r.port);
  }
}

// A server given port 0 takes a free one; a configured 0 is refused.
TEST(ParseListen, PortZeroOnlyWhenTheKernelPicks) {
  EXPECT_FALSE(ParseListen("127.0.0.1:0").has_value());
  Result<Listen> got = ParseListen("127.0.0.1:0", PortZero::kKernelPicks);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->port, 0);
  // The kernel's choice lifts only the lower bound of the range.
  EXPECT_FALSE(ParseListen("127.0.0.1:65536", PortZero::kKernelPicks).has_value());
}

TEST(JoinHostPort, BracketsOnlyAroundIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", "8540"), "10.0.0.5:8540");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "8540"), "[2001:db8::1]:8540");
  EXPECT_EQ(JoinHostPort("primer.rs", "8540"), "primer.rs:8540");
}

}  // namespace
}  // namespace kelbo::ipx
