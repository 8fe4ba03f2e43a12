/*
 * Checks the built-in default configuration text in three ways: against the file on disk, by its
 * line layout, and by the values found at given paths. Lines splits the text for the layout test,
 * and At looks up a path and decodes its JSON for the value tests. The expected values are spelled
 * out here or taken from the header's constant, so changing one in the configuration file means
 * changing it here too.
 */
#include "defconf/defconf.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "confedit/edit.h"
#include "confedit/path.h"

namespace kelbo::defconf {
namespace {

using confedit::Get;
using confedit::K;
using confedit::P;
using confedit::Path;
using confedit::Where;

// A final newline ends the last line and does not start an empty one: "{\n}\n" gives "{" and "}".
// The layout test relies on this when it looks at the last line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The decoded JSON value at the path of the default text.
boost::json::value At(const Path& path) {
  auto raw = Get(Text(), path);
  EXPECT_TRUE(raw.has_value()) << raw.error().message();
  // Two levels to check: the lookup may fail, or succeed without finding a value. Either way the
  // failure is recorded and a JSON null goes back, so the caller's comparison still runs.
  if (!raw || !*raw) {
    ADD_FAILURE() << confedit::String(path) << " is missing";
    return nullptr;
  }
  return boost::json::parse(**raw);
}

TEST(Text, IsTheInstalledFile) {
  // Binary mode keeps line ends untranslated, so the comparison is byte for byte.
  std::ifstream in(KELBO_DEFCONF_FILE, std::ios::binary);
  ASSERT_TRUE(in) << KELBO_DEFCONF_FILE;
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(Text(), file.str());
}

TEST(Text, Layout) {
  const std::string_view text = Text();
  EXPECT_TRUE(text.starts_with("# kelbo.conf — JSON; linije koje počinju sa # ili // su komentari.\n"));
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);

  const std::vector<std::string> lines = Lines(text);
  ASSERT_GT(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with("# ")) << lines[i];
  EXPECT_EQ(lines[4], "{");
  EXPECT_EQ(lines.back(), "}");

  // Two blanks, "# ", 66 dashes and a blank make 71 characters; what follows them on the line is
  // the heading.
  const std::string rule = std::string("  # ") + std::string(66, '-') + " ";
  std::vector<std::string> headings;
  for (const std::string& line : lines) {
    const std::size_t first = line.find_first_not_of(' ');
    // No character other than a blank was found, so the line must be empty. The continue also
    // keeps line[first] below from being indexed with npos.
    if (first == std::string::npos) {
      EXPECT_TRUE(line.empty()) << "blank line with blanks";
      continue;
    }
    if (line[first] == '#') {
      EXPECT_EQ(line.compare(first, 2, "# "), 0) << line;
    }
    // Indentation goes in steps of two blanks, for comment lines as well as for JSON.
    EXPECT_EQ(first % 2, 0u) << line;
    if (line.starts_with(rule)) headings.push_back(line.substr(rule.size()));
  }
  const std::vector<std::string> want = {"web interfejs",     "web serveri",   "captcha za greylist",
                                         "mrežna zaštita",    "spoljne liste", "WAF (ModSecurity + OWASP CRS)",
                                         "master (deljenje)", "nove verzije",  "HTTP pravila",
                                         "sistemski logovi"};
  // Compares order as well as wording, so moving a section fails too.
  EXPECT_EQ(headings, want);
}

TEST(Text, ValuesTheMigrationReads) {
  EXPECT_EQ(At(P("update", "url")), boost::json::value(std::string(kUpdateURL)));
  // The rule is picked by its name, not its position, so reordering log_rules does not matter. At
  // has already decoded the JSON escapes, hence the single backslashes in the raw string.
  EXPECT_EQ(
      At({K("log_rules"), Where("name", "ssh"), K("pattern")}),
      boost::json::value(
          R"(^(?:\S+ +\d+ [\d:]+|\d{4}-\S+) \S+ sshd(?:-session)?\[\d+\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \d+(?: ssh2(?:: \S+ \S+)?| \[preauth\])?$)"));
  EXPECT_EQ(At({K("log_rules"), Where("name", "imap_pop3"), K("pattern")}),
            boost::json::value(
                R"(^(?:\S+ +\d+ [\d:]+|\d{4}-\S+) \S+ dovecot(?:\[\d+\])?: (?:imap|pop3|managesieve|submission)-login: [^(]*\(auth failed, (?P<count>\d+) attempts?[^)]*\).*rip=(?P<ip>[0-9a-fA-F:.]+), lip=)"));
  EXPECT_EQ(At({K("log_rules"), Where("name", "ftp"), K("pattern")}),
            boost::json::value(
                R"(^(?:\S+ +\d+ [\d:]+|\d{4}-\S+) \S+ pure-ftpd(?:\[\d+\])?: \(\?@(?P<ip>[0-9a-fA-F:.]+)\) \[WARNING\] Authentication failed)"));
  EXPECT_EQ(
      At({K("http_rules"), Where("name", "probe_sensitive"), K("path")}),
      boost::json::value(
          R"((?i)(/\.env$|/\.env\.|/\.git/|/\.svn/|/\.aws/|/\.ssh/|/\.htpasswd$|/\.DS_Store$|/wp-config\.php\.(bak|old|orig|save|swp|txt)$))"));
  EXPECT_EQ(At({K("http_rules"), Where("name", "page_hammer"), K("methods")}),
            boost::json::parse(R"(["GET", "HEAD"])"));
  // The kind of number counts too: 1000.0 would decode to a double and not equal this integer.
  EXPECT_EQ(At(P("network", "conn_limit")), boost::json::value(1000));
}

TEST(Text, ProxyFile) {
  EXPECT_EQ(At(P("proxy_files")), boost::json::parse(R"(["/etc/kelbo/proxies/cloudflare.txt"])"));
}

}  // namespace
}  // namespace kelbo::defconf
