/*
 * Checks MakeUnixAddr in two ways: a table compares the bytes, lengths and error texts it yields,
 * on both sides of the size limit, and a second test hands the results to the kernel. That test
 * binds one datagram socket and sends to it from another through the same address, once by file
 * and once by abstract name.
 */
#include "sys/unixaddr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "sys/fd.h"

namespace kelbo::sys {
namespace {

TEST(MakeUnixAddr, Table) {
  const std::string longest(kMaxUnixPath, 'p');
  // The "@" becomes the leading NUL, so these 108 characters fill sun_path exactly as an abstract
  // name, yet are one too many as a file path.
  const std::string abstract_longest = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a');
  struct Case {
    std::string path;
    At at;
    // Expected on success: sun_path's bytes up to len, and len.
    std::string bytes;
    socklen_t len;
    std::string err;  // non-empty: the failure's text
  };
  const socklen_t whole = sizeof(sockaddr_un);
  // Abstract lengths count from here: base + 5 is the leading NUL and "name".
  const socklen_t base = offsetof(sockaddr_un, sun_path);
  const Case cases[] = {
      {"/run/kelbo/http.sock", At::kPath, "/run/kelbo/http.sock", whole, ""},
      {"@name", At::kPath, "@name", whole, ""},  // a file named "@name"
      {"@name", At::kAbstract, std::string("\0name", 5), base + 5, ""},
      {"/tmp/n.sock", At::kAbstract, "/tmp/n.sock", whole, ""},
      {"@", At::kAbstract, std::string("\0", 1), base + 1, ""},
      {longest, At::kPath, longest, whole, ""},
      {longest + "p", At::kPath, "", 0,
       "putanja unix soketa " + longest + "p je predugačka: 108 bajtova, najviše 107"},
      {abstract_longest, At::kAbstract, std::string("\0", 1) + abstract_longest.substr(1), base + 108, ""},
      {abstract_longest + "a", At::kAbstract, "", 0,
       "apstraktno ime unix soketa " + abstract_longest + "a je predugačko: 108 bajtova, najviše 107"},
      {abstract_longest, At::kPath, "", 0,
       "putanja unix soketa " + abstract_longest + " je predugačka: 108 bajtova, najviše 107"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.at == At::kAbstract ? " (abstract)" : ""));
    Result<UnixAddr> a = MakeUnixAddr(c.path, c.at);
    if (!c.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->addr.sun_family, AF_UNIX);
    EXPECT_EQ(a->len, c.len);
    // The explicit size keeps NUL bytes in the comparison; building from a plain char pointer
    // would stop at an abstract name's first byte.
    EXPECT_EQ(std::string(a->addr.sun_path, c.bytes.size()), c.bytes);
    // On Linux the longest abstract name also has the whole structure's length, 2 + 108 = 110. The
    // size test keeps such a row from indexing past the end of sun_path.
    if (c.len == whole && c.bytes.size() < sizeof a->addr.sun_path) {
      EXPECT_EQ(a->addr.sun_path[c.bytes.size()], '\0');  // terminated
    }
    EXPECT_EQ(static_cast<const void*>(a->get()), static_cast<const void*>(&a->addr));
  }
}

// Both forms reach a socket bound through the same address.
TEST(MakeUnixAddr, BindsAndReaches) {
  char tmpl[] = "/tmp/kelbo-sys-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The process id keeps runs at the same time apart, as abstract names have no directory of their
  // own.
  const std::string names[] = {dir + "/d.sock", "@kelbo-sys-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // kAbstract serves both names: without a leading "@" the text is still taken as a file path.
    Result<UnixAddr> a = MakeUnixAddr(name, At::kAbstract);
    ASSERT_TRUE(a) << a.error().message();
    Fd rx(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(rx.get(), a->get(), a->len), 0) << std::strerror(errno);
    // Binding a file path creates a file, while an abstract name leaves nothing in the file
    // system.
    EXPECT_EQ(std::filesystem::exists(name), name.starts_with('/'));
    Fd tx(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The datagram waits in rx's queue, so one thread can send first and receive after.
    ASSERT_EQ(::sendto(tx.get(), "x", 1, 0, a->get(), a->len), 1) << std::strerror(errno);
    char c = 0;
    EXPECT_EQ(::recv(rx.get(), &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
  }
  // Closing a socket does not unlink its file, so the directory is removed with what is in it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelbo::sys
