/*
 * Checks the translation through its public functions against the built-in table: language codes,
 * finished messages, formats, JSON documents, the file of untranslated texts, and concurrent use
 * of the cache. Most cases are rows of input and expected output. Those on the missing-text file
 * run in a child process and compare the file afterwards, because the set of reported texts lasts
 * as long as its process.
 */
#include "i18n/i18n.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "msg/msg.h"
#include "testkit/testkit.h"

namespace kelbo::i18n {
namespace {

// A file that cannot be opened gives "", the same as an empty one, so UnsetWritesNothing asks for
// the file's existence instead.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blanks and letter case do not matter; "e" is too short for the prefix and falls to Serbian like
// an unknown code.
TEST(Norm, EnglishOnlyByItsPrefix) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {{"en", "en"}, {" EN-us ", "en"}, {"en-GB", "en"}, {"sr", "sr"}, {"", "sr"}, {"de", "sr"}, {"e", "sr"}};
  for (const Row& r : rows) EXPECT_EQ(Norm(r.in), r.want) << r.in;
}

// The JSON row keeps its blank and its 1.50, since a Serbian document is returned without being
// parsed. Arguments are still filled in for Serbian.
TEST(Serbian, StaysAsItIs) {
  EXPECT_EQ(T("sr", "Pogrešno ime ili lozinka."), "Pogrešno ime ili lozinka.");
  EXPECT_EQ(Text("sr", "lozinka mora imati bar 12 znakova"), "lozinka mora imati bar 12 znakova");
  EXPECT_EQ(JSON("sr", R"({"a":"završen", "n": 1.50})"), R"({"a":"završen", "n": 1.50})");
  EXPECT_EQ(T("sr", msg::kKorisnikNePostoji, "x"), "korisnik \"x\" ne postoji");
  EXPECT_EQ(Text("en", ""), "");
}

// The path row also shows that "%%" in a format stands for the single "%" of a finished message.
// "—" alone is not cut, because that separator includes its blanks.
TEST(Text, EnglishOfFinishedMessages) {
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"Prijava", "Sign in"},
      {"Previše pogrešnih pokušaja sa ove adrese. Pokušaj ponovo za 15 minuta.",
       "Too many failed attempts from this address. Try again in 15 min."},
      {"Previše pogrešnih pokušaja sa ove adrese. Pokušaj ponovo za 1 minut.",
       "Too many failed attempts from this address. Try again in 1 min."},
      // the captured piece is inserted as it stood, quotes included
      {"linija 3: neočekivan znak 'x'", "line 3: unexpected character 'x'"},
      {"Radi: blokirano 12, greylist 0, u firewall-u -3", "Running: 12 blocked, 0 greylisted, -3 in the firewall"},
      {"Verzija 0.9.3; dostupna je 0.9.4", "Version 0.9.3; 0.9.4 is available"},
      {"7 u 1m → greylist 1h", "7 in 1m → greylist 1h"},
      // composed of table texts and separators, piece by piece
      {"izmena konfiguracije: nova konfiguracija nije ispravna, ništa nije promenjeno: linija 4: neočekivan kraj",
       "configuration change: the new configuration is not valid, nothing was changed: line 4: unexpected end"},
      {"greška: nešto nepoznato", "error: nešto nepoznato"},
      {"Prijava\nOdjavi se", "Sign in\nSign out"},
      {"12:30", "12:30"},
      {"—", "—"},
      {"putanja \"/a b\" mora početi sa / i sadržati samo slova, cifre i ._~/%+@:-",
       "path \"/a b\" must start with / and contain only letters, digits and ._~/%+@:-"},
      // a number capture takes digits only: "x" leaves the pattern and the
      // sentence falls to its separators
      {"linija x: neočekivan kraj", "linija x: unexpected end"},
  };
  for (const Row& r : rows) EXPECT_EQ(Text("en", r.in), r.want) << r.in;
}

TEST(Text, LongTextsOnlyWhole) {
  // The tail after ": " has a translation of its own, so an unchanged result shows that a text
  // over 4000 bytes was not split.
  const std::string long_text = std::string(4001, 'a') + ": neočekivan kraj";
  EXPECT_EQ(Text("en", long_text), long_text);
  std::string plain = "nije pronađeno";
  EXPECT_EQ(Text("en", plain), "not found");
}

TEST(T, OwnTextsAndFormats) {
  EXPECT_EQ(T("en", msg::kNepoznataKomanda, "x"), "unknown command \"x\"");
  EXPECT_EQ(T("en", msg::kPrijaviSe), "Sign in");
  // Without arguments a format comes back unformatted, "%%" doubled.
  EXPECT_EQ(T("en", msg::kPutanjaMoraPocetiSa), "path %q must start with / and contain only letters, digits and ._~/%%+@:-");
  // A format the table lacks is still filled with its arguments, in its own wording.
  EXPECT_EQ(T("en", "nepoznato %d i %s", 4, "x"), "nepoznato 4 i x");
}

TEST(JSON, StringsTranslatedByTheirMembers) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {R"({"ip":"1.2.3.4","msg":"završen"})", R"({"ip":"1.2.3.4","msg":"finished"})"},
      {R"({"why":{"mode":"nijedan web server ne radi"},"mode":"Blokira"})",
       R"({"why":{"mode":"no web server is running"},"mode":"Blokira"})"},
      {R"({"ip":["završen","Blokira"],"x":["završen",{"ip":"Blokira","y":"Blokira"}]})",
       R"({"ip":["završen","Blokira"],"x":["finished",{"ip":"Blokira","y":"Blocks"}]})"},
      // the decided change: integers as written, beside a translated text
      {R"({"n":9007199254740993,"m":-0.0,"e":1E400,"t":"trajno","b":[true,null]})",
       R"({"n":9007199254740993,"m":-0.0,"e":1E400,"t":"permanent","b":[true,null]})"},
      // compact; escapes written for the page
      {"{ \"a\" : [ \"<x>: očekujem tekst\" ] ,\n \"b\": \"x\\u0041\" }",
       R"({"a":["\u003cx\u003e: expecting text"],"b":"x\u0041"})"},
      {"\"Blokira\"", "\"Blocks\""},
  };
  for (const Row& r : rows) EXPECT_EQ(JSON("en", r.in), r.want) << r.in;
}

// Covers a cut-off document, bare text, text after the value and a trailing comma; "" is returned
// before the parser is reached.
TEST(JSON, NotJSONComesBackByteForByte) {
  for (const char* bad : {"{\"a\":\"završen\"", "završen", "{\"a\":1} x", "[\"trajno\",]", ""}) {
    EXPECT_EQ(JSON("en", bad), bad);
  }
}

// The missing-text file is written by the process's one set of reported
// texts; each case runs in a child of its own so that the cases do not see
// each other's texts.
class Missing : public ::testing::Test {
 protected:
  // The variable is set in the child alone, so neither it nor the texts reported by body reach the
  // other cases. The result is what InChild returns, 0 when body ran through.
  int Run(const std::function<void()>& body) {
    return testkit::InChild([&] {
      ::setenv("KELBO_I18N_MISSING", file.c_str(), 1);
      body();
      return 0;
    });
  }
  // Declared before file, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  testkit::TempDir dir;
  std::string file = dir.Path("missing.txt");
};

TEST_F(Missing, UntranslatedTextsOnceEach) {
  ASSERT_EQ(Run([] {
              Text("en", "ovo niko nije preveo");
              Text("en", "ovo niko nije preveo");
              Text("en", "greška: nešto nepoznato");  // partly translated
              Text("en", "12:30");                    // nothing to translate
              Text("en", "/var/log/nešto drugo");     // holds š
              Text("en", "/var/log/x y");             // a path with a blank
              Text("en", "Prijava");
              T("en", "nema ovog \"formata\" %s", "x");
            }),
            0);
  // The lines stand in the order of the calls. The path with š is there although it begins with
  // "/", since a Serbian letter is enough by itself; the last line is the format with its verb,
  // not the text filled with "x".
  EXPECT_EQ(Slurp(file),
            "\"ovo niko nije preveo\"\n\"/var/log/nešto drugo\"\n\"nema ovog \\\"formata\\\" %s\"\n");
}

// Counting starts at 0, so the texts 0 to 5000 make up the 5001 lines and number 5001 is the first
// one refused. The č in them makes them worth reporting.
TEST_F(Missing, AtMost5001Texts) {
  ASSERT_EQ(Run([] {
              for (int i = 0; i < 5100; ++i) Text("en", "neprevedena rečenica " + std::to_string(i));
            }),
            0);
  const std::string got = Slurp(file);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 5001);
  EXPECT_NE(got.find("\"neprevedena rečenica 5000\"\n"), std::string::npos);
  EXPECT_EQ(got.find("\"neprevedena rečenica 5001\"\n"), std::string::npos);
}

TEST_F(Missing, UnsetWritesNothing) {
  ASSERT_EQ(testkit::InChild([] {
              ::unsetenv("KELBO_I18N_MISSING");
              Text("en", "ovo niko nije preveo");
              return 0;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Readers share the cache while others fill it past its limit and empty it.
TEST(Text, ConcurrentCallersAndAFullCache) {
  // Four threads with 6000 numbers each make 24000 different texts, more than the cache's 20000,
  // so it is emptied during the run. The factor 10000 keeps the threads' ranges apart, while
  // "okinulo 3 puta" is the entry they share.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 6000; ++i) {
        const std::string n = std::to_string(t * 10000 + i);
        ASSERT_EQ(Text("en", n + " minuta"), n + " min");
        ASSERT_EQ(Text("en", "okinulo 3 puta"), "hits: 3");
      }
    });
  }
  // A thread has to be joined before the vector is destroyed, or the program would terminate.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kelbo::i18n
