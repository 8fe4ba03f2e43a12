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

// Whether src before at, blanks skipped, ends with the opening of an
// error's context: "Wrap(" or "Wrap(fmt::format(".
bool OpensContext(const std::string& src, size_t at) {
  std::string_view before(src.data(), at);
  const auto trim = [&] {
    while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.remove_suffix(1);
  };
  trim();
  if (before.ends_with("fmt::format(")) {
    before.remove_suffix(std::string_view("fmt::format(").size());
    trim();
  }
  return before.ends_with("Wrap(");
}

// The string literals of a C++ source, adjacent ones joined (an encoding
// prefix such as u8 does not part them), escapes decoded; comments and
// character literals skipped. A literal that is the whole first argument
// of errs::Wrap (or of the fmt::format that makes it) is also added to
// contexts when that is given.
std::vector<std::string> Literals(const std::string& src, std::vector<std::string>* contexts = nullptr) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;      // cur holds a literal that a next one may continue
  bool context = false;   // cur began as Wrap's first argument
  size_t i = 0;
  const auto flush = [&] {
    if (open) {
      if (context && contexts != nullptr && i < src.size() && src[i] == ',') contexts->push_back(cur);
      out.push_back(cur);
    }
    cur.clear();
    open = false;
    context = false;
  };
  const auto begins = [&](size_t at) {
    if (!open) context = OpensContext(src, at);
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
    const size_t n = src.compare(i, 2, "u8") == 0                              ? 2
                     : std::string_view("uUL").find(c) != std::string_view::npos ? 1
                                                                                 : 0;
    if (n > 0 && i + n < src.size() && (src[i + n] == '"' || (src[i + n] == 'R' && i + n + 1 < src.size() &&
                                                               src[i + n + 1] == '"')) &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
      i += n;  // an encoding prefix: the literal that follows is read as any other
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
      begins(i);
      const size_t paren = src.find('(', i + 2);
      const std::string delim = ")" + src.substr(i + 2, paren - i - 2) + "\"";
      const size_t end = src.find(delim, paren);
      cur += src.substr(paren + 1, end - paren - 1);
      open = true;
      i = end + delim.size();
      continue;
    }
    if (c == '"') {
      begins(i);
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
    {"internal/settings/confedit/reader.cpp", "neočekivan znak "},
};

TEST(Catalogue, NoTextWrittenTwice) {
  const char* data = std::getenv("KELBO_TESTDATA");
  ASSERT_NE(data, nullptr) << "KELBO_TESTDATA is not set";
  const fs::path root = fs::weakly_canonical(fs::path(data) / "../../../..");
  ASSERT_TRUE(fs::exists(root / "internal/base/msg/texts.def")) << root;

  std::map<std::string, std::string_view> wanted;  // a literal form to its text
  std::map<std::string, std::string_view> pieces;  // a phrase of a format to its format
  std::map<std::string, std::string_view> heads;   // what Wrap puts before ": " to its text
  for (std::string_view t : All()) {
    wanted.emplace(std::string(t), t);
    const std::string fmt = FmtForm(t);
    wanted.emplace(fmt, t);
    for (const std::string& p : Phrases(t)) pieces.emplace(p, t);
    if (fmt.ends_with(": {}") && fmt.size() > 4) heads.emplace(fmt.substr(0, fmt.size() - 4), t);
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
      std::vector<std::string> contexts;
      const std::vector<std::string> literals = Literals(s.str(), &contexts);
      for (const std::string& c : contexts) {
        auto it = heads.find(c);
        EXPECT_TRUE(it == heads.end()) << rel << " wraps with \"" << c << "\", which makes \""
                                   << (it == heads.end() ? "" : it->second) << "\" again: use the catalogue's name";
      }
      for (const std::string& lit : literals) {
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
  // Contexts of errors, whole or split, and only when the literal is the whole argument.
  const std::string wraps = R"src(
    return errs::Wrap("neispravna "
                      u8"izmena", e);
    Wrap(fmt::format("modul {}" /* id */, id), e);  errs::Wrap("samo " + deo, e);  Wrap(path, e);
    menu"x" "y";
  )src";
  std::vector<std::string> contexts;
  EXPECT_EQ(Literals(wraps, &contexts),
            (std::vector<std::string>{"neispravna izmena", "modul {}", "samo ", "x" "y"}));
  EXPECT_EQ(contexts, (std::vector<std::string>{"neispravna izmena", "modul {}"}));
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
