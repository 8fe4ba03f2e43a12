/*
 * Checks the wire form of control messages in both directions and the framing of a byte stream.
 * Messages go through EncodeLine and are compared byte for byte; literal JSON goes through
 * DecodeRequest and is compared as a whole record or by its exact error text, byte number
 * included. ReadPieces feeds a Reader piece by piece for both the framing and the truncation
 * tests. The last test joins the parts: it encodes full messages, cuts them at each length and
 * hands each cut to a decoder and to the Reader.
 */
#include "control/message.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kelbo::control {
namespace {

TEST(EncodeLineTest, Requests) {
  // Every member holds a non-empty value, because an empty one would be left out and its place in
  // the order would go unchecked. Designated initializers must follow the order of declaration,
  // which is also the order on the wire.
  Request full{.cmd = "block",
               .subject = "192.0.2.7",
               .list = "block",
               .duration = "1h",
               .reason = "spam",
               .limit = 5,
               .host = "example.com",
               .path = "/wp-login.php",
               .rules = {942100, 1},
               .target = "ARGS:q",
               .mode = "log",
               .id = "x1",
               .force = true,
               .data = {"{\"a\":1}"},
               .lang = "sr",
               .by = "whm/root",
               .client = "198.51.100.1"};
  struct Case {
    const char* name;
    Request request;
    std::string want;
  };
  // Only the first member, `cmd`, is written when empty. A limit of -1 is written because zero
  // alone counts as empty for a number. In `data` the blanks outside strings go, while 1.50 and
  // 2e3 keep their spelling, since the text is copied and no number is converted.
  std::vector<Case> cases = {
      {"only cmd", {.cmd = "status"}, "{\"cmd\":\"status\"}\n"},
      {"empty cmd is still written", {}, "{\"cmd\":\"\"}\n"},
      {"every member, in order", full,
       "{\"cmd\":\"block\",\"subject\":\"192.0.2.7\",\"list\":\"block\",\"duration\":\"1h\",\"reason\":\"spam\","
       "\"limit\":5,\"host\":\"example.com\",\"path\":\"/wp-login.php\",\"rules\":[942100,1],"
       "\"target\":\"ARGS:q\",\"mode\":\"log\",\"id\":\"x1\",\"force\":true,\"data\":{\"a\":1},\"lang\":\"sr\","
       "\"by\":\"whm/root\",\"client\":\"198.51.100.1\"}\n"},
      {"html and separators escaped", {.cmd = "block", .reason = "<a&b>\u2028\u2029"},
       "{\"cmd\":\"block\",\"reason\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\"}\n"},
      {"data compacted and escaped, order and numbers kept",
       {.cmd = "module_set", .data = {" {\n  \"z\" : [1.50, 2e3],\n  \"a\": \"<x> \\\" &\u2028\"\n}\n"}},
       "{\"cmd\":\"module_set\",\"data\":{\"z\":[1.50,2e3],\"a\":\"\\u003cx\\u003e \\\" \\u0026\\u2028\"}}\n"},
      {"negative limit written", {.cmd = "events", .limit = -1}, "{\"cmd\":\"events\",\"limit\":-1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = EncodeLine(c.request);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EncodeLineTest, BadDataIsRefused) {
  // One text that ends too early, two values in a row, a bare word that is no JSON literal, and a
  // stray byte after a complete value: `data` must be exactly one value, or the line it is spliced
  // into would be broken.
  for (const char* data : {"{\"a\":", "{} {}", "nope", "{\"a\":1}x"}) {
    SCOPED_TRACE(data);
    Result<std::string> got = EncodeLine(Request{.cmd = "module_set", .data = {data}});
    ASSERT_FALSE(got);
    // The byte number differs from case to case, so only the text before it is compared. The
    // leading "data: " is what Line wraps around the error.
    EXPECT_TRUE(got.error().message().starts_with("data: neispravan JSON na bajtu ")) << got.error().message();
  }
}

TEST(EncodeLineTest, Responses) {
  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  // `ok` is the first described member of Response, so it is written even when false, as `cmd` is
  // in a request.
  std::vector<Case> cases = {
      {"ok alone", {.ok = true}, "{\"ok\":true}\n"},
      {"false ok is still written", {}, "{\"ok\":false}\n"},
      {"error", {.ok = false, .error = "nepoznata komanda \"x\""},
       "{\"ok\":false,\"error\":\"nepoznata komanda \\\"x\\\"\"}\n"},
      {"data", {.ok = true, .data = {"[\"<\"]"}}, "{\"ok\":true,\"data\":[\"\\u003c\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = EncodeLine(c.response);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeRequestTest, Decodes) {
  struct Case {
    const char* name;
    std::string json;
    Request want;
  };
  // A bad byte becomes one U+FFFD each: the cut sequence e2 82 gives two, the surrogate ed a0 80
  // three. String members hold it as UTF-8, while `data` holds the six-character escape. The key
  // with ff inside is not "reason", so its number 1 is ignored as an unknown member instead of
  // failing as a wrong type. That literal is split before "ason" because 'a' is a hex digit and
  // would extend the \xff escape.
  std::vector<Case> cases = {
      {"only cmd", "{\"cmd\":\"status\"}", {.cmd = "status"}},
      {"members of every type",
       "{\"cmd\":\"waf_exclude\",\"limit\":20,\"rules\":[1,-2],\"force\":true,\"host\":\"a.rs\"}",
       {.cmd = "waf_exclude", .limit = 20, .host = "a.rs", .rules = {1, -2}, .force = true}},
      {"unknown members ignored, whatever their type",
       "{\"cmd\":\"x\",\"extra\":{\"limit\":\"a\"},\"more\":[1,{}],\"n\":1.5}", {.cmd = "x"}},
      {"null leaves members empty",
       "{\"cmd\":\"x\",\"subject\":null,\"limit\":null,\"force\":null,\"rules\":null,\"data\":null}", {.cmd = "x"}},
      {"last of a repeated key wins", "{\"cmd\":\"a\",\"cmd\":\"b\"}", {.cmd = "b"}},
      {"escaped key and value", "{\"\\u0063md\":\"\\u003c\\n\"}", {.cmd = "<\n"}},
      {"spread over lines, blanks around",
       "\n {\n \"cmd\" :\n \"list\" ,\n \"list\": \"grey\"\n }\n", {.cmd = "list", .list = "grey"}},
      {"data kept raw, compacted, key order kept",
       "{\"cmd\":\"module_set\",\"data\": { \"on\" : true, \"module\" : \"waf\", \"x\": [1.0, \"a b<\"] }}",
       {.cmd = "module_set", .data = {"{\"on\":true,\"module\":\"waf\",\"x\":[1.0,\"a b\\u003c\"]}"}}},
      {"data of any kind", "{\"data\":\"text\",\"cmd\":\"c\"}", {.cmd = "c", .data = {"\"text\""}}},
      {"empty object", "{}", {}},
      // As the configuration editor writes them.
      {"bytes that are no UTF-8 read as U+FFFD",
       "{\"cmd\":\"\xff\",\"reason\":\"x\xe2\x82 \xc0\xaf \xed\xa0\x80 \xc5\xa1\",\"re\xff" "ason\":1,"
       "\"data\":[\"<\xc0\xaf\", {\"\xfe\": \"\xe2\x82\xac\"}]}",
       {.cmd = "\xef\xbf\xbd",
        .reason = "x\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xc5\xa1",
        .data = {"[\"\\u003c\\ufffd\\ufffd\",{\"\\ufffd\":\"\xe2\x82\xac\"}]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Request> got = DecodeRequest(c.json);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeRequestTest, Errors) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Bytes are counted from 1, and a wrong type is reported at the first byte of the member's
  // value: in the first case `"limit":` ends at byte 22, so the text "5" starts at 23. For a list
  // that is the opening bracket, byte 10, even when the second element is at fault. 1e2 is refused
  // although its value is whole. Text that ends early is reported one past its end: 10 bytes give
  // byte 11.
  std::vector<Case> cases = {
      {"{\"cmd\":\"list\",\"limit\":\"5\"}", "na bajtu 23: \"limit\" mora biti ceo broj"},
      {"{\"limit\":1.5}", "na bajtu 10: \"limit\" mora biti ceo broj"},
      {"{\"limit\":1e2}", "na bajtu 10: \"limit\" mora biti ceo broj"},
      {"{\"limit\":18446744073709551615}", "na bajtu 10: \"limit\" mora biti ceo broj u opsegu"},
      {"{\"cmd\":5}", "na bajtu 8: \"cmd\" mora biti tekst"},
      {"{\"cmd\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"x\"]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
       "na bajtu 8: \"cmd\" mora biti tekst"},
      {"{\"force\":\"true\"}", "na bajtu 10: \"force\" mora biti true ili false"},
      {"{\"force\":1}", "na bajtu 10: \"force\" mora biti true ili false"},
      {"{\"rules\":[1,\"2\"]}", "na bajtu 10: \"rules\" mora biti lista celih brojeva"},
      {"{\"rules\":7}", "na bajtu 10: \"rules\" mora biti lista celih brojeva"},
      {"[1]", "na bajtu 1: očekivan JSON objekat"},
      {"  null", "na bajtu 3: očekivan JSON objekat"},
      {"{\"cmd\":x}", "neispravan JSON na bajtu 8"},
      {"{\"cmd\":\"a\"} x", "neispravan JSON na bajtu 13"},
      {"{\"cmd\":\"a\"", "neispravan JSON na bajtu 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Request> got = DecodeRequest(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DecodeResponseTest, RoundTrip) {
  // The `data` here is already compact and escaped, the form in which decoding stores it; with a
  // plain '<' or extra blanks the records would differ after the trip. The `error` text may hold
  // such characters plainly, because decoding turns the escapes back.
  std::vector<Response> cases = {
      {.ok = true},
      {.ok = false, .error = "greška <1> & \u2028"},
      {.ok = true, .data = {"{\"b\":[1,2],\"a\":\"\\u003c\"}"}},
  };
  for (const Response& r : cases) {
    Result<std::string> line = EncodeLine(r);
    ASSERT_TRUE(line) << line.error().message();
    SCOPED_TRACE(*line);
    Result<Response> back = DecodeResponse(*line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
}

// Feeds the pieces in turn; the value's text or the first error.
Result<std::string> ReadPieces(const std::vector<std::string>& pieces, size_t max, bool end) {
  Reader reader(max);
  for (const std::string& p : pieces) {
    Result<bool> fed = reader.Feed(p);
    if (!fed) return fed.error();
    // Returns at the first completed value, so later pieces are not fed; this is how "garbage" in
    // the table goes unseen.
    if (*fed) return std::string(reader.text());
  }
  if (end) {
    Result<void> ended = reader.End();
    if (!ended) return ended.error();
    return std::string(reader.text());
  }
  // Reached when the pieces run out with no complete value and End was not asked for. No table row
  // expects this text, so such a case fails visibly.
  return Error("nije završeno");
}

TEST(ReaderTest, Frames) {
  // A named string, not a temporary: g++ 12 at -O3 warns falsely
  // (-Wrestrict) on a literal followed by a temporary string.
  const std::string ones(100000, '1');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t max;
    bool end;
    std::string want;  // the text, or the error
  };
  // The line feed after the first value is kept in the text, but the next value's bytes are not.
  // Errors count over all pieces: 7 bytes, a blank, then "nope" at byte 9. Blanks count towards
  // the limit too: after 60 of them only 40 bytes are left, and the second piece goes past that.
  // The text `{"cmd":"ab"}` is 12 bytes and just fits. Bytes that are no UTF-8 come out unchanged,
  // since they are replaced only in decoding.
  std::vector<Case> cases = {
      {"whole value then more", {"{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}\n"}, 100, false, "{\"cmd\":\"a\"}\n"},
      {"in single bytes", {"{", "\"c", "md\"", ":", "1", "}", "garbage"}, 100, false, "{\"cmd\":1}"},
      {"no line feed needed", {"{\"cmd\":\"a\"}"}, 100, false, "{\"cmd\":\"a\"}"},
      {"over lines", {"{\n\"cmd\"\n:\n\"a\"\n}"}, 100, false, "{\n\"cmd\"\n:\n\"a\"\n}"},
      {"bare number ends with the stream", {"42"}, 100, true, "42"},
      {"syntax error in a later piece", {"{\"cmd\":", " nope}"}, 100, false, "neispravan JSON na bajtu 9"},
      {"stream ends inside", {"{\"cmd\":\"a\""}, 100, true, "nepotpun JSON (veza zatvorena posle 10 bajtova)"},
      {"nothing came", {}, 100, true, "veza zatvorena pre poruke"},
      {"only blanks came", {" \n "}, 100, true, "veza zatvorena pre poruke"},
      {"too long", {std::string(60, ' '), "{\"cmd\":\"" + std::string(100, 'a')}, 100, false,
       "poruka je duža od 100 bajtova"},
      {"exactly at the limit", {"{\"cmd\":\"ab\"}"}, 12, false, "{\"cmd\":\"ab\"}"},
      {"one byte over", {"{\"cmd\":\"abc\"}"}, 12, false, "poruka je duža od 12 bajtova"},
      {"no limit", {"[" + ones + "]"}, SIZE_MAX, false, "[" + ones + "]"},
      {"bytes that are no UTF-8, sequences split between pieces",
       {"{\"cmd\":\"\xe2", "\x82\xac\xed", "\xa0\x80\xff\xe2\x82", "\"}"}, 100, false,
       "{\"cmd\":\"\xe2\x82\xac\xed\xa0\x80\xff\xe2\x82\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadPieces(c.pieces, c.max, c.end);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// Whole messages cut at every length. The decoders refuse each cut and
// name the byte where the text ends; the stream reader, told that the
// stream ended there, refuses it as incomplete.
TEST(TruncationTest, EveryCutOfAMessageFails) {
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit the
  // signed type before the minus applies. `data` is given in its compact form so that the decoded
  // request can equal this one.
  const Request request{.cmd = "waf_exclude",
                        .subject = "2001:db8::/32",
                        .list = "grey",
                        .duration = "7d",
                        .reason = "a \"quoted\" <b> & \\ \u2028 šđ",
                        .limit = -9223372036854775807 - 1,
                        .host = "example.com",
                        .path = "/a b/\t",
                        .rules = {942100, -1, 0},
                        .target = "ARGS:q",
                        .mode = "log",
                        .id = "x1",
                        .force = true,
                        .data = {"{\"a\":[1.5e-3,true,null,{\"b\":\"\\u00e9\"}],\"c\":[]}"},
                        .lang = "sr",
                        .by = "whm/root",
                        .client = "198.51.100.1"};
  const Response reply{.ok = true, .error = "greška \"x\"", .data = {"[{\"k\":-0.5},\"\\n\",false]"}};
  struct Case {
    const char* name;
    Result<std::string> line;
    std::function<Result<void>(std::string_view)> decode;
  };
  const std::vector<Case> cases = {
      {"request", EncodeLine(request),
       [&](std::string_view text) -> Result<void> {
         Result<Request> got = DecodeRequest(text);
         if (!got) return Fail(got.error());
         EXPECT_EQ(*got, request);
         return Ok();
       }},
      {"reply", EncodeLine(reply),
       [&](std::string_view text) -> Result<void> {
         Result<Response> got = DecodeResponse(text);
         if (!got) return Fail(got.error());
         EXPECT_EQ(*got, reply);
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.line) << c.line.error().message();
    // With the line feed kept, the longest cut would be the whole message, which decodes, and the
    // loop below would fail on it.
    const std::string text = c.line->substr(0, c.line->size() - 1);  // without its line feed
    Result<void> whole = c.decode(text);
    ASSERT_TRUE(whole) << whole.error().message();
    // Both messages are objects, complete only at their last brace, so no shorter cut is valid. A
    // bare number would not do here: a cut of 42 is still a number.
    for (size_t n = 0; n < text.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "cut at " << n << ": " << text.substr(0, n));
      const std::string cut = text.substr(0, n);
      Result<void> got = c.decode(cut);
      ASSERT_FALSE(got);
      // The decoder stops at the first byte it lacks: a cut of 3 bytes is refused at byte 4.
      EXPECT_EQ(got.error().message(), fmt::format("neispravan JSON na bajtu {}", n + 1));

      // The messages start with a brace, so only the cut of length 0 counts as nothing received.
      // The others report the number of bytes taken.
      const std::string incomplete =
          n == 0 ? "veza zatvorena pre poruke" : fmt::format("nepotpun JSON (veza zatvorena posle {} bajtova)", n);
      Result<std::string> read = ReadPieces({cut}, 1 << 20, true);
      EXPECT_EQ(read ? *read : read.error().message(), incomplete);
      std::vector<std::string> bytes;
      for (char b : cut) bytes.emplace_back(1, b);
      // Fed one byte at a time, the parser must carry its state across calls in the middle of
      // words, numbers and escapes, and the count must come out the same as for one piece.
      read = ReadPieces(bytes, 1 << 20, true);
      EXPECT_EQ(read ? *read : read.error().message(), incomplete) << "fed in single bytes";
    }
  }
}

}  // namespace
}  // namespace kelbo::control
