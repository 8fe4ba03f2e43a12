// Shared texts: one record per distinct text, freed with its last holder,
// and the string behaviour the entries' callers rely on.
#include "engine/text.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/entry.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"

namespace kelbo::engine {
namespace {

TEST(Text, EqualTextsShareOneRecordFreedWithTheLast) {
  const size_t before = Text::Held();
  {
    std::string built = "blokirano ";
    built += "ručno";
    Text a = built;
    Text b = std::string_view("blokirano ručno");
    Text c = a;
    EXPECT_EQ(Text::Held(), before + 1);
    EXPECT_EQ(a.data(), b.data());  // one record, not two equal copies
    EXPECT_TRUE(a == b);
    Text d = "drugi razlog";
    EXPECT_EQ(Text::Held(), before + 2);
    EXPECT_FALSE(a == d);
    d = std::move(c);
    EXPECT_EQ(Text::Held(), before + 1);
    EXPECT_TRUE(c.empty());  // NOLINT: moved from is empty
  }
  EXPECT_EQ(Text::Held(), before);
}

TEST(Text, EmptyHoldsNothing) {
  const size_t before = Text::Held();
  Text e = "";
  Text z;
  EXPECT_EQ(Text::Held(), before);
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(e == z);
  EXPECT_TRUE(e == "");
  EXPECT_EQ(e.str(), "");
  EXPECT_STREQ(e.c_str(), "");
  EXPECT_EQ(e.size(), 0u);
}

TEST(Text, ActsAsItsString) {
  Text t = "http";
  EXPECT_TRUE(t == "http");
  EXPECT_TRUE(t != "log");
  EXPECT_TRUE(t == std::string("http"));
  EXPECT_TRUE(std::string_view("http") == t);
  EXPECT_EQ(t + ":" + Text("flood"), "http:flood");
  EXPECT_EQ(std::string("x/") + t, "x/http");
  EXPECT_EQ(fmt::format("[{:>6}]", t), "[  http]");
  const std::string& s = t;
  std::string_view v = t;
  EXPECT_EQ(s, "http");
  EXPECT_EQ(v, "http");
  EXPECT_EQ(t.size(), 4u);
}

// Copies and drops from many threads at once, the last of each text racing
// a new lookup of the same text: every record ends freed, none twice (the
// address sanitizer reports a use after free).
TEST(Text, ThreadsCopyAndDropTheSameTexts) {
  const size_t before = Text::Held();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        Text a = fmt::format("razlog {}", i % 7);
        Text b = a;
        Text c = fmt::format("razlog {}", (i + t) % 7);
        b = c;
        EXPECT_EQ(a.str(), fmt::format("razlog {}", i % 7));
      }
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(Text::Held(), before);
}

// The members keep the JSON of plain texts: written when set, left out
// when empty, read back as the same text.
TEST(Text, EntryJsonAsPlainTexts) {
  Entry e;
  e.subject = *ipx::ParsePrefix("192.0.2.1/32");
  e.source = "http";
  e.reason = "ime \"x\" \\ č";
  jsonw::Writer w;
  jsonw::Write(w, e);
  const std::string text = w.str();
  EXPECT_NE(text.find(R"("source":"http",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reason":"ime \"x\" \\ č",)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("rule")"), std::string::npos) << text;

  auto tree = jsonr::ReadWhole(text);
  ASSERT_TRUE(tree.has_value());
  Result<Entry> back = jsonr::Decode<Entry>(tree->root(), "entry");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->source == e.source);
  EXPECT_TRUE(back->reason == e.reason);
  EXPECT_TRUE(back->rule.empty());
}

}  // namespace
}  // namespace kelbo::engine
