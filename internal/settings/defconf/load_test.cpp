// The default text through the strict loader and validation: it must give
// exactly the built-in defaults plus its feeds, rules and proxy file.

#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "confedit/edit.h"
#include "confedit/path.h"
#include "config/config.h"
#include "defconf/defconf.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "testkit/testkit.h"

namespace kelbo::defconf {
namespace {

using namespace std::chrono_literals;
using config::Config;
using config::Feed;
using config::HTTPRule;
using config::LogRule;


// The proxy file's path as it stands in the default text. Write searches for this exact string to
// put a test path in its place, and RawKeepsTheTextsValues expects it unchanged, so a new path in
// the text has to be entered here too.
constexpr std::string_view kProxyPath = "/etc/kelbo/proxies/cloudflare.txt";

// Unlike kS2, this list also holds mp4, webm, mp3, ogg, pdf, txt and xml. A path ending in ".pdf"
// therefore matches the exclusion of http_flood and http_burst, but not that of page_hammer and
// scan_404. The patterns are compared as text, so even an equivalent spelling fails the test.
const std::string kS1 =
    R"((?i)\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot|mp4|webm|mp3|ogg|pdf|txt|xml)$)";
const std::string kS2 = R"((?i)\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot)$)";

// Default() with what the text adds to it.
Config Expected(const std::string& proxy_file) {
  // Starting from the built-in values makes the test cover members not set below as well: if the
  // text gives one of them another value, the two JSON texts differ.
  Config c = config::Default();
  c.proxy_files = {proxy_file};
  // The order counts, since the lists are compared as JSON arrays and two tests reach abuseipdb as
  // feeds[3]. It is the one feed with `enabled` set; the others leave it unset, which is not the
  // same value as an explicit true.
  c.feeds = {
      Feed{.name = "spamhaus-drop",
           .url = "https://www.spamhaus.org/drop/drop_v4.json",
           .action = "block",
           .refresh = 24h},
      Feed{.name = "spamhaus-dropv6",
           .url = "https://www.spamhaus.org/drop/drop_v6.json",
           .action = "block",
           .refresh = 24h},
      Feed{.name = "firehol-level1",
           .url = "https://iplists.firehol.org/files/firehol_level1.netset",
           .action = "block",
           .refresh = 12h},
      Feed{.name = "abuseipdb",
           .enabled = false,
           .url = "https://api.abuseipdb.com/api/v2/blacklist?confidenceMinimum=90",
           .type = "abuseipdb",
           .api_key = "",
           .action = "grey",
           .refresh = 6h},
  };
  // http_flood and http_burst share key and exclusion but cover different spans: 300 requests in
  // 60s average 5 a second, 80 in 5s average 16. A client sending 100 requests within 5s and then
  // pausing passes the burst limit while staying far below the flood limit.
  c.http_rules = {
      HTTPRule{.name = "http_flood",
               .exclude_path = kS1,
               .key = "ip",
               .limit = 300,
               .window = 60s,
               .action = "grey",
               .duration = 15min},
      HTTPRule{.name = "http_burst",
               .exclude_path = kS1,
               .key = "ip",
               .limit = 80,
               .window = 5s,
               .action = "grey",
               .duration = 10min},
      HTTPRule{.name = "page_hammer",
               .methods = {"GET", "HEAD"},
               .exclude_path = kS2,
               .key = "ip_uri",
               .limit = 30,
               .window = 10s,
               .action = "grey",
               .duration = 10min},
      HTTPRule{.name = "wp_login",
               .methods = {"POST"},
               .path = R"(/wp-login\.php$)",
               .key = "ip",
               .limit = 10,
               .window = 5min,
               .action = "block",
               .duration = 1h},
      HTTPRule{.name = "xmlrpc",
               .methods = {"POST"},
               .path = R"(/xmlrpc\.php$)",
               .key = "ip",
               .limit = 10,
               .window = 5min,
               .action = "block",
               .duration = 1h},
      HTTPRule{.name = "scan_404",
               .exclude_path = kS2,
               .status = {404},
               .key = "ip",
               .limit = 40,
               .window = 60s,
               .action = "grey",
               .duration = 30min},
      HTTPRule{
          .name = "probe_sensitive",
          .path =
              R"x((?i)(/\.env$|/\.env\.|/\.git/|/\.svn/|/\.aws/|/\.ssh/|/\.htpasswd$|/\.DS_Store$|/wp-config\.php\.(bak|old|orig|save|swp|txt)$))x",
          .key = "ip",
          .limit = 3,
          .window = 10min,
          .action = "block",
          .duration = 6h},
      HTTPRule{.name = "auth_401",
               .status = {401},
               .key = "ip_vhost",
               .limit = 20,
               .window = 5min,
               .action = "block",
               .duration = 1h},
  };
  // Each pattern captures the address in the named group `ip`; imap_pop3 also captures `count`, so
  // "auth failed, 3 attempts" yields 3. The patterns for ssh, imap_pop3 and ftp begin with two
  // timestamp forms, one like "Jan  5 10:11:12" and one starting with a four-digit year and "-".
  c.log_rules = {
      LogRule{
          .name = "ssh",
          .file = "/var/log/secure",
          .contains = "sshd",
          .pattern =
              R"(^(?:\S+ +\d+ [\d:]+|\d{4}-\S+) \S+ sshd(?:-session)?\[\d+\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \d+(?: ssh2(?:: \S+ \S+)?| \[preauth\])?$)",
          .limit = 6,
          .window = 10min,
          .action = "block",
          .duration = 1h},
      LogRule{.name = "smtp_auth",
              .file = "/var/log/exim_mainlog",
              .contains = "authenticator failed",
              .pattern = R"(authenticator failed for (?:H=)?(?:[^\s()\[\]]+ )?(?:\(\S*\) )?\[(?P<ip>[0-9a-fA-F:.]+)\])",
              .limit = 10,
              .window = 10min,
              .action = "block",
              .duration = 1h},
      LogRule{
          .name = "imap_pop3",
          .file = "/var/log/maillog",
          .contains = "auth failed",
          .pattern =
              R"(^(?:\S+ +\d+ [\d:]+|\d{4}-\S+) \S+ dovecot(?:\[\d+\])?: (?:imap|pop3|managesieve|submission)-login: [^(]*\(auth failed, (?P<count>\d+) attempts?[^)]*\).*rip=(?P<ip>[0-9a-fA-F:.]+), lip=)",
          .limit = 15,
          .window = 10min,
          .action = "block",
          .duration = 30min},
      LogRule{.name = "ftp",
              .file = "/var/log/messages",
              .contains = "Authentication failed",
              .pattern = R"(^(?:\S+ +\d+ [\d:]+|\d{4}-\S+) \S+ pure-ftpd(?:\[\d+\])?: \(\?@(?P<ip>[0-9a-fA-F:.]+)\) \[WARNING\] Authentication failed)",
              .limit = 8,
              .window = 10min,
              .action = "block",
              .duration = 1h},
      LogRule{.name = "cpanel_login",
              .file = "/usr/local/cpanel/logs/login_log",
              .contains = "FAILED LOGIN",
              .pattern = R"(\[\w+\] (?P<ip>[0-9a-fA-F:.]+) - .*FAILED LOGIN)",
              .limit = 8,
              .window = 10min,
              .action = "block",
              .duration = 1h},
  };
  return c;
}

// Records compared through their JSON, which holds every member that is
// read from the file.
std::string Json(const Config& c) {
  // Indented output puts the members on separate lines, so a failed comparison of two records
  // points at the members that differ.
  auto text = jsonw::Encode(c, jsonw::Options{.indent = true});
  EXPECT_TRUE(text.has_value()) << text.error().message();
  // A failed encoding yields an empty text, and two of those would compare equal; the expectation
  // above has already failed the test by then.
  return text.value_or("");
}

// GoogleTest builds a new fixture object for each test, so every test writes its kelbo.conf into a
// directory of its own and sees nothing of the others.
class LoadDefault : public ::testing::Test {
 protected:
  // The default text with its proxy file at `proxy_file`, written out.
  std::string Write(std::string_view text, const std::string& proxy_file) {
    std::string body(text);
    // Only the first occurrence is looked for and replaced.
    const std::size_t at = body.find(kProxyPath);
    EXPECT_NE(at, std::string::npos);
    // The guard keeps a missing path an ordinary test failure: replace() at npos would throw
    // std::out_of_range.
    if (at != std::string::npos) body.replace(at, kProxyPath.size(), proxy_file);
    const std::string path = dir_ + "/kelbo.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  testkit::TempDir tmp_{"kelbo-defconf-test"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  const std::string dir_ = tmp_.path();
};

// The whole record is compared first. Path and ProxyPrefixes come out of the loading itself and
// are not set in Expected, so they get checks of their own.
TEST_F(LoadDefault, GivesDefaultsPlusItsAdditions) {
  const std::string path = Write(Text(), KELBO_PROXIES_FILE);
  Result<Config> got = config::Load(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Json(*got), Json(Expected(KELBO_PROXIES_FILE)));
  EXPECT_EQ(got->Path, path);
  // The shipped ranges: 15 IPv4 and 7 IPv6.
  EXPECT_EQ(got->ProxyPrefixes.size(), 22u);
  // The counts show that loading dropped none of the rules, as it does with one that is switched
  // off (see EditedTextStillLoads).
  EXPECT_EQ(got->http_rules.size(), 8u);
  EXPECT_EQ(got->log_rules.size(), 5u);
  // An assertion rather than an expectation, since the next line indexes the fourth feed. That
  // feed is disabled and still counted: loading keeps it in the list.
  ASSERT_EQ(got->feeds.size(), 4u);
  EXPECT_EQ(got->feeds[3].enabled, std::optional<bool>(false));
}

TEST_F(LoadDefault, WithoutTheProxyFile) {
  // The directory "no" is never created, so opening the file fails with ENOENT on every machine.
  const std::string missing = dir_ + "/no/cloudflare.txt";
  const std::string path = Write(Text(), missing);
  Result<Config> got = config::Load(path);
  ASSERT_FALSE(got.has_value());
  // The message names the configuration file, then the key, then the system error. The last part
  // is built with SysError, so the test does not depend on the system's wording for ENOENT.
  EXPECT_EQ(got.error().message(), path + ": proxy_files: " + errs::SysError("open", missing, ENOENT).message());
}

TEST_F(LoadDefault, RawKeepsTheTextsValues) {
  // As written, without validation: no file is read beside the text.
  const std::string path = dir_ + "/raw.conf";
  // Written directly and not through Write, which would replace the very proxy path that is
  // checked below.
  std::ofstream(path, std::ios::binary) << Text();
  Result<Config> got = config::LoadRaw(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->update.url, kUpdateURL);
  EXPECT_EQ(got->proxy_files, std::vector<std::string>{std::string(kProxyPath)});
}

TEST_F(LoadDefault, EditedTextStillLoads) {
  using confedit::K;
  using confedit::P;
  using confedit::Path;
  using confedit::Where;
  // The edits cover the different kinds of value: a string, switches and a string inside list
  // elements picked by name, a whole list, and an action with its duration. The result has to pass
  // the same strict loading as the untouched text.
  auto edited = confedit::Apply(Text(), {{P("mode"), "enforce"},
                                         {Path{K("feeds"), Where("name", "abuseipdb"), K("enabled")}, true},
                                         {Path{K("feeds"), Where("name", "abuseipdb"), K("api_key")}, "k3y"},
                                         {Path{K("http_rules"), Where("name", "wp_login"), K("enabled")}, false},
                                         {P("web", "allow"), std::vector<std::string>{"10.0.0.0/8"}},
                                         {P("network", "syn"), config::ActionSpec{"block", 1h}}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  // Write must still find the proxy path in the edited text, so this also shows that the edits
  // left that entry alone.
  Result<Config> got = config::Load(Write(*edited, KELBO_PROXIES_FILE));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->mode, "enforce");
  // The same feed is false in the unedited text, and its api_key is empty there; both edits must
  // have reached the element named abuseipdb.
  EXPECT_EQ(got->feeds[3].enabled, std::optional<bool>(true));
  EXPECT_EQ(got->feeds[3].api_key, "k3y");
  EXPECT_EQ(got->http_rules.size(), 7u);  // the switched-off rule is dropped
  EXPECT_EQ(got->web.AllowPrefixes.size(), 1u);
  // The single ActionSpec value sets two members, so both are read back.
  EXPECT_EQ(got->network.syn.action, "block");
  EXPECT_EQ(got->network.syn.duration, config::Duration(1h));
}

}  // namespace
}  // namespace kelbo::defconf
