// The catalogue is the one place where the program writes its texts: no
// source of internal/ or cmd/ spells one of them again as a literal, in
// the table's form or in fmt's ("{}" for each verb).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "msg/msg.h"

namespace kelbo::msg {
namespace {

namespace fs = std::filesystem;

// The string literals of a C++ source, adjacent ones joined, escapes
// decoded; comments and character literals skipped.
std::vector<std::string> Literals(const std::string& src) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;  // cur holds a literal that a next one may continue
  size_t i = 0;
  const auto flush = [&] {
    if (open) out.push_back(cur);
    cur.clear();
    open = false;
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
      const size_t paren = src.find('(', i + 2);
      const std::string delim = ")" + src.substr(i + 2, paren - i - 2) + "\"";
      const size_t end = src.find(delim, paren);
      cur += src.substr(paren + 1, end - paren - 1);
      open = true;
      i = end + delim.size();
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < src.size() && src[i] != '"') {
        if (src[i] != '\\') {
          cur += src[i++];
          continue;
        }
        const char e = src[i + 1];
        i += 2;
        switch (e) {
          case 'n': cur += '\n'; break;
          case 't': cur += '\t'; break;
          case 'r': cur += '\r'; break;
          case '0': cur += '\0'; break;
          case 'x': {
            size_t j = i;
            while (j < src.size() && std::isxdigit(static_cast<unsigned char>(src[j]))) ++j;
            cur += static_cast<char>(std::stoi(src.substr(i, j - i), nullptr, 16));
            i = j;
            break;
          }
          default: cur += e; break;
        }
      }
      ++i;
      open = true;
      continue;
    }
    if (c == '\'') {  // a character literal; digit separators (1'000) end at the next digit run
      flush();
      if (i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]))) {
        ++i;
        continue;
      }
      ++i;
      while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    flush();
    ++i;
  }
  flush();
  return out;
}

// A catalogue text as fmt writes it: each verb "{}", "%%" as "%".
std::string FmtForm(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out += t[i];
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < t.size() && std::string_view("-+# 0123456789.").find(t[j]) != std::string_view::npos) ++j;
    if (j < t.size() && std::string_view("sdqvx").find(t[j]) != std::string_view::npos) {
      out += "{}";
      i = j;
    } else {
      out += '%';
    }
  }
  return out;
}

// The literal pieces of a format before, between and after its verbs,
// blanks kept, that are phrases (two words or more): a source literal equal
// to one is the format rebuilt by concatenation, while a whole sentence
// that only reads like a format's start ("neispravan prefiks") is not.
std::vector<std::string> Phrases(std::string_view t) {
  std::vector<std::string> out;
  const std::string fmt = FmtForm(t);
  if (fmt.find("{}") == std::string::npos) return out;
  size_t from = 0;
  for (;;) {
    const size_t at = fmt.find("{}", from);
    std::string piece = fmt.substr(from, at == std::string::npos ? std::string::npos : at - from);
    const size_t b = piece.find_first_not_of(' ');
    const size_t e = piece.find_last_not_of(' ');
    const std::string words = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
    if (words.size() >= 8 && words.find(' ') != std::string::npos) out.push_back(piece);
    if (at == std::string::npos) break;
    from = at + 2;
  }
  return out;
}

// Pieces built on purpose: a character quoted as a rune ('x'), which the
// catalogue's %q (a quoted text) does not write.
constexpr std::pair<std::string_view, std::string_view> kBuiltOnPurpose[] = {
    {"internal/confedit/reader.cpp", "neočekivan znak "},
};

TEST(Catalogue, NoTextWrittenTwice) {
  const char* data = std::getenv("KELBO_TESTDATA");
  ASSERT_NE(data, nullptr) << "KELBO_TESTDATA is not set";
  const fs::path root = fs::weakly_canonical(fs::path(data) / "../../..");
  ASSERT_TRUE(fs::exists(root / "internal/msg/texts.def")) << root;

  std::map<std::string, std::string_view> wanted;  // a literal form to its text
  std::map<std::string, std::string_view> pieces;  // a phrase of a format to its format
  for (std::string_view t : All()) {
    wanted.emplace(std::string(t), t);
    wanted.emplace(FmtForm(t), t);
    for (const std::string& p : Phrases(t)) pieces.emplace(p, t);
  }
  int scanned = 0;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      const fs::path& p = e.path();
      const std::string rel = fs::relative(p, root).string();
      const std::string name = p.filename().string();
      if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
      if (rel.find("/testdata/") != std::string::npos || rel.find("/assets/") != std::string::npos) continue;
      if (name.ends_with("_test.cpp") || name.ends_with("_bench.cpp")) continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      ++scanned;
      for (const std::string& lit : Literals(s.str())) {
        auto it = wanted.find(lit);
        EXPECT_EQ(it, wanted.end()) << rel << " writes \"" << lit << "\" again: use the catalogue's name for it";
        if (std::find(std::begin(kBuiltOnPurpose), std::end(kBuiltOnPurpose),
                      std::pair<std::string_view, std::string_view>(rel, lit)) != std::end(kBuiltOnPurpose)) {
          continue;
        }
        auto piece = pieces.find(lit);
        EXPECT_EQ(piece, pieces.end()) << rel << " builds \"" << (piece == pieces.end() ? "" : piece->second)
                                       << "\" from the piece \"" << lit << "\": format the catalogue's text";
      }
    }
  }
  EXPECT_GT(scanned, 0);
}

TEST(Catalogue, ScannerFindsTheLiterals) {
  const std::string src = R"src(
    // "komentar"
    auto a = Errorf("{} nije IP "   /* "x" */ "adresa", q);  char c = '"'; int n = 1'000;
    const char* r = R"x(sa "navodnicima")x";
    const char* e = "tab\tnovi\nred \"x\" \xc5\xa1";
  )src";
  EXPECT_EQ(Literals(src), (std::vector<std::string>{"{} nije IP adresa", "sa \"navodnicima\"",
                                                     "tab\tnovi\nred \"x\" \xc5\xa1"}));
  EXPECT_EQ(FmtForm("%s:%d: %q nije IP ili CIDR, 100%%"), "{}:{}: {} nije IP ili CIDR, 100%");
  EXPECT_EQ(Phrases("Verzija %s je najnovija"), std::vector<std::string>{" je najnovija"});
  EXPECT_EQ(Phrases("%s; u poslednjih 5 minuta nije stigao nijedan zahtev"),
            std::vector<std::string>{"; u poslednjih 5 minuta nije stigao nijedan zahtev"});
  EXPECT_EQ(Phrases("Verzija %s; dostupna je %s"), std::vector<std::string>{"; dostupna je "});
  EXPECT_EQ(Phrases("neispravan prefiks %q"), std::vector<std::string>{"neispravan prefiks "});
  EXPECT_TRUE(Phrases("bez verbova").empty());
}

}  // namespace
}  // namespace kelbo::msg
