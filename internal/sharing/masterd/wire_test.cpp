/*
 * Checks the JSON form of the wire types in both directions: exact text from jsonw::Encode, and
 * values back through Read, which parses the text into a tree and then decodes it. The expected
 * strings pin member order and the spelling of empty values, so changing either fails here.
 */
#include "master/wire.h"

#include <gtest/gtest.h>

#include "jsonr/decode.h"
#include "jsonr/reader.h"
#include "jsonw/encode.h"

namespace kelbo::master {
namespace {

template <typename T>
Result<T> Read(std::string_view text) {
  auto tree = jsonr::ReadWhole(text);
  if (!tree) return Fail(Error(tree.error().what));
  T out;
  if (Result<void> r = jsonr::Decode(tree->root(), out, jsonr::kRecord); !r) return Fail(r.error());
  return out;
}

TEST(WireTest, EmptyListsAreWrittenAsArraysAndTheZeroTimeAsYearOne) {
  EXPECT_EQ(*jsonw::Encode(Changes{}), "{\"version\":0,\"full\":false,\"upserts\":[],\"removals\":[]}");
  Shared s;
  s.subject = "192.0.2.1/32";
  // The largest 64-bit unsigned value must come out digit for digit; going through a double would
  // round it to 18446744073709551616.
  s.version = 18446744073709551615u;
  EXPECT_EQ(*jsonw::Encode(s),
            "{\"subject\":\"192.0.2.1/32\",\"list\":\"\",\"rule\":\"\",\"node\":\"\",\"reporters\":[],"
            "\"expires\":\"0001-01-01T00:00:00Z\",\"version\":18446744073709551615}");
  EXPECT_EQ(*jsonw::Encode(ReportAnswer{3}), "{\"accepted\":3}");
}

TEST(WireTest, ReadersTakeMissingAndNullListsAsEmptyAndIgnoreUnknownMembers) {
  Result<Report> r = Read<Report>("{\"decisions\":null,\"extra\":{\"x\":1}}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->decisions.empty());
  EXPECT_TRUE(r->unblocks.empty());

  r = Read<Report>(
      "{\"decisions\":[{\"subject\":\"192.0.2.1\",\"list\":\"block\",\"rule\":\"http:x\","
      "\"expires\":\"2027-01-02T03:04:05.5+01:00\",\"why\":1}],\"unblocks\":[\"10.0.0.0/16\"]}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->decisions.size(), 1u);
  // 03:04:05.5 at +01:00 is 02:04:05.5 UTC, so both the offset and the half second must survive.
  EXPECT_EQ(r->decisions[0].expires, timex::Time::FromUnixNanos(1798855445500000000));
  EXPECT_EQ(r->unblocks, std::vector<std::string>{"10.0.0.0/16"});

  Result<Changes> c = Read<Changes>(*jsonw::Encode(Changes{7, true, {Shared{"a", "block", "r", "n", {"n"}, {}, 7}}, {}}));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->version, 7u);
  EXPECT_TRUE(c->full);
  ASSERT_EQ(c->upserts.size(), 1u);
  EXPECT_EQ(c->upserts[0].reporters, std::vector<std::string>{"n"});
  // The default time is written as year one and must read back as zero.
  EXPECT_TRUE(c->upserts[0].expires.IsZero());

  EXPECT_FALSE(Read<Report>("{\"decisions\":[{\"expires\":\"tomorrow\"}]}").has_value());
}

}  // namespace
}  // namespace kelbo::master
