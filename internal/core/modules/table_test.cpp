/*
 * Checks the module table against the cards and the default configuration, and the option reader
 * against a row of its own. The first two tests walk the real table: ids, lookup and card order,
 * then whether the edits point at keys that exist in the default text. The last one runs
 * OptionEdits over a made-up module, so its expected texts don't depend on what the real rows
 * offer.
 */
#include "modules/table.h"

#include <gtest/gtest.h>

#include <set>

#include "defconf/defconf.h"

namespace kelbo::modules {
namespace {

namespace json = boost::json;

// The expected ids are spelled out by hand, so adding, removing or moving a row means changing the
// list here too.
TEST(Table, OneRowPerCardInCardOrder) {
  std::vector<std::string> ids;
  std::set<std::string> unique;
  for (const Module& m : Table()) {
    ids.emplace_back(m.id);
    unique.emplace(m.id);
    ASSERT_NE(m.card, nullptr) << m.id;
    // Compares addresses, not contents: the lookup must hand back the table's own row. A repeated
    // id would fail here as well, since the search stops at the first match.
    EXPECT_EQ(FindModule(m.id), &m);
  }
  EXPECT_EQ(unique.size(), ids.size()) << "ids are unique";
  EXPECT_EQ(ids, (std::vector<std::string>{"mode", "firewall", "web", "logins", "waf", "captcha", "network", "feeds",
                                           "bots", "master", "update", "access"}));
  EXPECT_EQ(FindModule("nope"), nullptr);

  const config::Config cfg = config::Default();
  const status::Data status;
  std::vector<std::string> cards;
  for (const ModuleInfo& m : BuildCards({.cfg = &cfg, .status = &status, .now = timex::Time::Now()})) {
    cards.push_back(m.id);
  }
  // Equal sequences mean that no card is missing or out of place, and that a row wired to another
  // module's builder shows up as a wrong id.
  EXPECT_EQ(cards, ids) << "each row builds the card of its own id";
}

// A switch or an option that names a key the shipped file does not hold
// would insert a member the configuration does not know.
TEST(Table, EditsReachKeysOfTheDefaultFile) {
  for (const Module& m : Table()) {
    if (m.switch_edit != nullptr) {
      const confedit::Edit on = m.switch_edit(true), off = m.switch_edit(false);
      // Both directions must write the same key, otherwise `off` would leave in force what `on`
      // had set.
      EXPECT_EQ(confedit::String(on.Path), confedit::String(off.Path)) << m.id;
      // Two layers to tell apart: the outer result fails when the lookup itself fails, the inner
      // optional is empty when the key is absent. Both are asserted before the value is
      // dereferenced.
      Result<std::optional<std::string>> now = confedit::Get(defconf::Text(), on.Path);
      ASSERT_TRUE(now.has_value()) << now.error().message();
      ASSERT_TRUE(now->has_value()) << m.id << ": " << confedit::String(on.Path) << " is not in kelbo.conf";
      // The default must already be one of the two values the switch writes, compared as JSON
      // text. This catches a switch writing the wrong type, such as a boolean where the file holds
      // a string.
      EXPECT_TRUE(**now == on.Value.text() || **now == off.Value.text())
          << m.id << ": kelbo.conf holds " << **now << ", the switch writes " << on.Value.text() << " or "
          << off.Value.text();
    }
    for (const OptionKey& k : m.options) {
      Result<std::optional<std::string>> now = confedit::Get(defconf::Text(), k.path);
      ASSERT_TRUE(now.has_value()) << now.error().message();
      EXPECT_TRUE(now->has_value()) << m.id << "." << k.name << ": " << confedit::String(k.path);
    }
  }
}

TEST(OptionEdits, ReadAndBoundedByTheRow) {
  // One key of each kind. "kontakt" leaves its kind at the default, text, and sets only an upper
  // bound, so it has no least length; "deli" is a flag and needs no bounds.
  const Module m{.id = "probni",
                 .options = {{.name = "tezina",
                              .path = confedit::P("challenge", "difficulty"),
                              .kind = OptionKind::kWhole,
                              .min = 12,
                              .max = 22,
                              .outside = "težina mora biti između 12 i 22"},
                             {.name = "kontakt",
                              .path = confedit::P("challenge", "contact"),
                              .max = 5,
                              .outside = "kontakt je predugačak"},
                             {.name = "deli", .path = confedit::P("master", "share"), .kind = OptionKind::kFlag}}};
  struct Row {
    std::map<std::string, json::value> options;
    std::string want;  // the edits as logged, or the error
  };
  // Both bounds are tested from each side: 12 and 22 pass, 11 and 23 don't. The "ććć" row shows
  // that length counts bytes, as three letters take six and exceed 5. In the last two rows "deli"
  // comes before "tezina" by name, and a valid "tezina" yields no edit once "zzz" is refused.
  const std::vector<Row> rows = {
      {{}, ""},
      {{{"tezina", 12}}, "challenge.difficulty = 12"},
      {{{"tezina", " 22 "}}, "challenge.difficulty = 22"},
      {{{"tezina", "17 bitova"}}, "challenge.difficulty = 17"},
      {{{"tezina", 11}}, "težina mora biti između 12 i 22"},
      {{{"tezina", 23}}, "težina mora biti između 12 i 22"},
      {{{"tezina", nullptr}}, "težina mora biti između 12 i 22"},
      {{{"tezina", 17.5}}, "tezina: očekujem broj"},
      {{{"tezina", "abc"}}, "tezina: očekujem broj"},
      {{{"tezina", true}}, "tezina: očekujem broj"},
      {{{"tezina", 18446744073709551615u}}, "tezina: očekujem broj"},
      {{{"kontakt", "  abcde "}}, "challenge.contact = \"abcde\""},
      {{{"kontakt", "ććć"}}, "kontakt je predugačak"},  // six bytes
      {{{"kontakt", 5}}, "kontakt: očekujem tekst"},
      {{{"deli", false}}, "master.share = false"},
      {{{"deli", "da"}}, "deli: očekujem da/ne"},
      {{{"deli", true}, {"tezina", 14}}, "master.share = true; challenge.difficulty = 14"},
      {{{"tezina", 14}, {"zzz", 1}}, "modul \"probni\" nema opciju \"zzz\""},
  };
  for (const Row& r : rows) {
    Result<std::vector<confedit::Edit>> edits = OptionEdits(m, r.options);
    std::string got;
    if (!edits) {
      got = edits.error().message();
    } else {
      // Edits are joined with "; " in the order returned, so the comparison checks their order
      // too; no options give the empty string of the first row.
      for (const confedit::Edit& e : *edits) got += (got.empty() ? "" : "; ") + confedit::String(e);
    }
    EXPECT_EQ(got, r.want);
  }
}

}  // namespace
}  // namespace kelbo::modules
