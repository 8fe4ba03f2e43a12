#include "i18n/table.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "jsonr/reader.h"
#include "msg/msg.h"

namespace kelbo::i18n {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path TestData() {
  const char* d = std::getenv("KELBO_TESTDATA");
  return d == nullptr ? fs::path() : fs::path(d);
}

// The verbs of a format as written, "%%" left out.
std::vector<std::string> Verbs(std::string_view s) {
  static const std::regex kVerb(R"(%%|%[-+# 0]*[0-9]*(?:\.[0-9]+)?[sdqvx])");
  std::vector<std::string> out;
  const std::string text(s);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kVerb); it != std::sregex_iterator(); ++it) {
    if (it->str() != "%%") out.push_back(it->str());
  }
  return out;
}

TEST(Table, RowsOfTheListsAndOurs) {
  int listed = 0, format = 0, plain = 0, ours = 0, in_words = 0;
  for (const Pair& p : Pairs()) {
    if (p.origin == Origin::kOurs) {
      ++ours;
      continue;
    }
    ++listed;
    if (p.origin == Origin::kToldInWords) ++in_words;
    (Verbs(p.sr).empty() ? plain : format)++;
  }
  EXPECT_EQ(listed, 527);
  EXPECT_EQ(format, 188);
  EXPECT_EQ(plain, 339);
  EXPECT_EQ(in_words, 2);
  EXPECT_GT(ours, 0);
}

// The listed rows are the lists' texts byte for byte, in their order.
TEST(Table, ListedKeysByteForByte) {
  const std::string doc = Slurp(TestData() / "keys.json");
  auto d = jsonr::Read(doc);
  ASSERT_TRUE(d) << "testdata/keys.json";
  std::vector<std::string> want;
  for (const jsonr::Node& n : d->root.elems) want.push_back(*jsonr::DecodeString(n.bytes(doc)));
  std::vector<std::string> got;
  for (const Pair& p : Pairs()) {
    if (p.origin != Origin::kOurs) got.emplace_back(p.sr);
  }
  EXPECT_EQ(got, want);
}

TEST(Table, CatalogueAndKeysAreOneSet) {
  std::multiset<std::string_view> keys, texts;
  for (const Pair& p : Pairs()) keys.insert(p.sr);
  for (std::string_view t : msg::All()) texts.insert(t);
  EXPECT_EQ(keys, texts);
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size()) << "a key twice";
}

TEST(Table, EnglishHasTheSameVerbsInOrder) {
  for (const Pair& p : Pairs()) {
    EXPECT_EQ(Verbs(p.en), Verbs(p.sr)) << p.sr;
    EXPECT_FALSE(p.en.empty()) << p.sr;
  }
}

TEST(Table, ToldEnglish) {
  const std::map<std::string, std::string> told = {
      {"Prijava", "Sign in"},
      {"Prijavi se", "Sign in"},
      {"%d minut", "%d min"},
      {"%d minuta", "%d min"},
      {"Previše pogrešnih pokušaja sa ove adrese. Pokušaj ponovo za %s.",
       "Too many failed attempts from this address. Try again in %s."},
      {"Radi: blokirano %d, greylist %d, u firewall-u %d", "Running: %d blocked, %d greylisted, %d in the firewall"},
      {"Prikazano %d, prošlo %d", "%d shown, %d passed"},
      {"Verzija %s; dostupna je %s", "Version %s; %s is available"},
      {"%d u %s → %s %s", "%d in %s → %s %s"},
      {"greška: %s", "error: %s"},
      {"linija %d: %s", "line %d: %s"},
      {"neočekivan znak %q", "unexpected character %q"},
      {"putanja %q mora početi sa / i sadržati samo slova, cifre i ._~/%%+@:-",
       "path %q must start with / and contain only letters, digits and ._~/%%+@:-"},
      {"%s (server %s)", "%s (server %s)"},
      {"Server", "Server"},
      {"24 h", "24 h"},
      {"trajno", "permanent"},
      {"Blokira", "Blocks"},
      {"Samo beleži", "Only records"},
      {"Čarobnjak", "Wizard"},
      {"završen", "finished"},
      {"uključeno: %s; kelbo.conf je sačuvan", "on: %s; kelbo.conf was saved"},
      {"mrežna zaštita", "network protection"},
      {"spoljne liste", "external lists"},
      {"provera botova", "bot verification"},
      {"zaštita prijava", "login protection"},
      {"nije pronađeno", "not found"},
  };
  for (const auto& [sr, en] : told) EXPECT_EQ(T("en", sr), en) << sr;
}

}  // namespace
}  // namespace kelbo::i18n
