// Config: every setting of the service, with its built-in defaults.
//
// The configuration file is this record in JSON: each described member is
// one key (the member's name, less one trailing underscore for a C++
// keyword). Members initialised here are the defaults; Default() returns
// exactly them. Capitalised members are derived: never read from or written
// to JSON, filled by Validate.
//
// A record comes from Default(), is decoded over (Load, LoadRaw), validated
// once and then only read: a validated Config may be shared between threads
// as long as nobody changes it. Copies are cheap enough to take per reload
// (compiled expressions are shared).
#pragma once

#include <re2/re2.h>

#include <array>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/duration.h"
#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::config {

using RegexPtr = std::shared_ptr<const RE2>;

// Validation: each section below has its validator beside it, and
// Config::Validate calls them all. A validator checks its section, adds
// each problem to a ProblemList and completes the section's derived
// members. Its problems stand in Config::Validate's message at the places
// below, in this order, which the message has always had; the firewall's
// and the top-level keys' problems stand in more than one place.
enum class Place : uint8_t {
  kMode,           // mode
  kBackend,        // firewall.backend
  kAccessLogs,     // access_logs
  kChallenge,      // challenge
  kNetwork,        // network
  kFeeds,          // feeds
  kCheckInterval,  // firewall.check_interval
  kWAF,            // waf
  kUpdate,         // update
  kMaster,         // master
  kWeb,            // web
  kSockets,        // the sockets and ipv6_prefix
  kFirewallTable,  // firewall.priority, firewall.table, firewall.grey_ports
  kAllow,          // allow, allow_files, proxy_files
  kBotVerify,      // bot_verify
  kRules,          // http_rules, then log_rules
};

// The problems found by the validators, by place. Used by one thread.
class ProblemList {
 public:
  void Add(Place at, Error e) { at_[static_cast<size_t>(at)].push_back(std::move(e)); }
  // Every problem, by place and at each place in the order added, one
  // message per line (errs::Join); nothing when none was added.
  Result<void> Join() &&;

 private:
  std::array<std::vector<Error>, static_cast<size_t>(Place::kRules) + 1> at_;
};

// A decision taken by a detector: "grey" or "block" for a term.
struct ActionSpec {
  std::string action;
  Duration duration;

  // Part of a section's validation: "<where>.action mora biti ..." unless
  // the action is "grey" or "block".
  void Validate(std::string_view where, Place at, ProblemList& p) const;
};
BOOST_DESCRIBE_STRUCT(ActionSpec, (), (action, duration))

struct AccessLogs {
  std::string mode = "auto";  // "auto", "on" or "off"
  std::vector<std::string> dirs = {"/usr/local/apache/domlogs"};
  std::string exclude = R"((-bytes_log|-ftp_log|\.gz|\.bz2|\.zip|\.bkup\d*|\.offset|\.tmp|~)$|^ftpxferlog|^\.)";

  RegexPtr ExcludeRe;

  // Checks `mode` and compiles `exclude` into ExcludeRe (null when it does
  // not compile).
  void Validate(ProblemList& p);
};
BOOST_DESCRIBE_STRUCT(AccessLogs, (), (mode, dirs, exclude))

struct Web {
  std::string listen = ":8540";
  std::string tls_cert;
  std::string tls_key;
  std::string users_file = "/etc/kelbo/web-users";
  std::vector<std::string> allow;
  Duration session_ttl = std::chrono::hours(12);

  std::vector<ipx::Prefix> AllowPrefixes;

  // Reads `allow` into AllowPrefixes; checks `listen` and the TLS pair.
  void Validate(ProblemList& p);
};
BOOST_DESCRIBE_STRUCT(Web, (), (listen, tls_cert, tls_key, users_file, allow, session_ttl))

struct Challenge {
  bool enabled = true;
  int64_t http_port = 8541;
  int64_t https_port = 8542;
  int64_t difficulty = 17;
  Duration pass_ttl = std::chrono::hours(6);
  std::vector<std::string> cert_globs = {"/var/cpanel/ssl/apache_tls/*/combined", "/var/www/httpd-cert/*/*.crt",
                                         "/etc/letsencrypt/live/*/fullchain.pem"};
  std::string contact;
  int64_t flood_limit = 300;
  ActionSpec flood = {"block", std::chrono::hours(1)};

  // When enabled: the two ports, the difficulty and the flood action.
  void Validate(ProblemList& p) const;
};
BOOST_DESCRIBE_STRUCT(Challenge, (),
                      (enabled, http_port, https_port, difficulty, pass_ttl, cert_globs, contact, flood_limit, flood))

struct Network {
  bool enabled = true;
  std::string syn_rate = "150/second";
  int64_t syn_burst = 300;
  int64_t conn_limit = 1000;
  std::string scan_rate = "20/minute";
  int64_t scan_burst = 20;
  std::vector<std::string> scan_ports = {"1-1023",    "1433", "1521", "2375-2376", "3306", "3389",  "5432",
                                         "5900-5901", "6379", "8080", "8443",      "9200", "11211", "27017"};
  ActionSpec syn = {"grey", std::chrono::minutes(15)};
  ActionSpec conn = {"grey", std::chrono::minutes(15)};
  ActionSpec scan = {"block", std::chrono::hours(1)};

  // When enabled: the rates, bursts and connection limit as nft and the
  // kernel take them, the scan ports (rewritten as nft must be given them:
  // "022" as "22") and the three actions.
  void Validate(ProblemList& p);
};
BOOST_DESCRIBE_STRUCT(Network, (),
                      (enabled, syn_rate, syn_burst, conn_limit, scan_rate, scan_burst, scan_ports, syn, conn, scan))

// One outside block list.
struct Feed {
  std::string name;
  std::optional<bool> enabled;  // absent counts as true
  std::string url;
  std::string type;  // "list" (also when empty) or "abuseipdb"
  std::string api_key;
  std::string action;  // "block" or "grey"
  Duration refresh;    // 0 becomes 12h at validation
};
BOOST_DESCRIBE_STRUCT(Feed, (), (name, enabled, url, type, api_key, action, refresh))

// The `feeds` section: every enabled feed's name (given once), URL, action,
// type and refresh (0 set to 12h).
void ValidateFeeds(std::vector<Feed>& feeds, ProblemList& p);

struct Master {
  std::string url;
  std::string node;
  std::string key;
  std::string fingerprint;
  bool share = true;
  bool apply = true;
  Duration interval = std::chrono::seconds(30);
  Duration max_ttl = std::chrono::hours(24);

  // When a URL is set: it, the node and key, the interval.
  void Validate(ProblemList& p) const;
};
BOOST_DESCRIBE_STRUCT(Master, (), (url, node, key, fingerprint, share, apply, interval, max_ttl))

struct WAFBan {
  int64_t blocked = 5;  // 0 switches bans off
  Duration window = std::chrono::minutes(10);
  std::string action = "grey";
  Duration duration = std::chrono::minutes(30);
};
BOOST_DESCRIBE_STRUCT(WAFBan, (), (blocked, window, action, duration))

struct WAFExclusion {
  std::string host;
  std::string path;
  std::vector<int64_t> rules;
  std::string target;
  bool off = false;
  bool detect = false;
  std::string comment;
};
BOOST_DESCRIBE_STRUCT(WAFExclusion, (), (host, path, rules, target, off, detect, comment))

struct WAF {
  bool enabled = false;
  std::string engine = "detect";
  std::string crs_dir = "/usr/local/kelbo/waf/crs";
  std::string plugin_dir = "/usr/local/kelbo/waf/plugins";
  std::vector<std::string> plugins = {"wordpress", "drupal",  "nextcloud", "phpmyadmin",
                                      "phpbb",     "xenforo", "dokuwiki",  "cpanel"};
  int64_t paranoia = 1;
  int64_t inbound_threshold = 5;
  int64_t outbound_threshold = 4;
  std::string skip_hosts = R"(^(?:cpanel|webmail|whm|webdisk|cpcalendars|cpcontacts|autodiscover|autoconfig)\.)";
  std::string config_file = "/etc/kelbo/waf/kelbo-modsec.conf";
  std::string include_file;
  std::string server = "auto";
  std::vector<std::string> test_command;
  std::vector<std::string> reload_command;
  std::vector<std::string> error_logs;
  WAFBan ban;
  std::vector<WAFExclusion> exclusions;

  // When enabled: engine, paranoia, thresholds, server, skip_hosts,
  // config_file and, when bans are on, their action and window.
  void Validate(ProblemList& p) const;
};
BOOST_DESCRIBE_STRUCT(WAF, (),
                      (enabled, engine, crs_dir, plugin_dir, plugins, paranoia, inbound_threshold, outbound_threshold,
                       skip_hosts, config_file, include_file, server, test_command, reload_command, error_logs, ban,
                       exclusions))

// The maker's release directory.
inline constexpr std::string_view kDefaultUpdateURL = "https://kelbo.rs/releases/";

struct Update {
  std::string url = std::string(kDefaultUpdateURL);
  bool auto_ = false;  // key "auto"
  Duration interval = std::chrono::hours(6);
  std::vector<std::string> public_keys;

  // Set by validation: why updates are off, an unusable key (such as the
  // all-zero placeholder earlier releases took); empty when they may run.
  // An update setting never keeps the protection from starting.
  std::string KeyProblem;

  // The URL (empty switches checks off), the interval and the keys' form.
  void Validate(ProblemList& p);
};
BOOST_DESCRIBE_STRUCT(Update, (), (url, auto_, interval, public_keys))

// `mode` and `firewall.backend` as kinds, for the packages that act on
// them; the texts stay the file's, and validation sets the kinds.
enum class Mode : uint8_t { kLog, kEnforce };
enum class Backend : uint8_t { kNft, kDry };

struct Firewall {
  bool enabled = true;
  std::string backend = "nft";  // "nft" or "dry"
  std::string nft_binary = "/usr/sbin/nft";
  std::string table = "kelbo";
  int64_t priority = -10;
  std::vector<int64_t> grey_ports = {80, 443};
  Duration check_interval = std::chrono::seconds(30);

  // `backend` as a kind; set by validation.
  Backend BackendKind = Backend::kNft;

  // Sets BackendKind; checks the backend, check_interval and what nft
  // takes of priority, table and grey_ports.
  void Validate(ProblemList& p);
};
BOOST_DESCRIBE_STRUCT(Firewall, (), (enabled, backend, nft_binary, table, priority, grey_ports, check_interval))

struct BotVerify {
  bool enabled = true;
  std::string user_agent =
      "(?i)googlebot|google-inspectiontool|adsbot-google|mediapartners-google|storebot-google|googleother|"
      "google-extended|bingbot|adidxbot|bingpreview|yandex(bot|images)|applebot|slurp|baiduspider";
  std::vector<std::string> domains = {"googlebot.com",   "google.com",    "search.msn.com",     "yandex.ru",
                                      "yandex.net",      "yandex.com",    "applebot.apple.com", "crawl.yahoo.net",
                                      "crawl.baidu.com", "crawl.baidu.jp"};
  Duration cache_ttl = std::chrono::hours(6);

  // When enabled: `user_agent` compiled (for Config::BotUARe); null when
  // off or when it does not compile.
  RegexPtr Validate(ProblemList& p) const;
};
BOOST_DESCRIBE_STRUCT(BotVerify, (), (enabled, user_agent, domains, cache_ttl))

struct Escalation {
  Duration window = std::chrono::hours(24);
  double multiplier = 2;  // below 1 becomes 1 at validation
  Duration max_duration = std::chrono::hours(7 * 24);
  int64_t grey_to_block_after = 3;

  // Raises a multiplier below 1 to 1; nothing here is refused.
  void Validate();
};
BOOST_DESCRIBE_STRUCT(Escalation, (), (window, multiplier, max_duration, grey_to_block_after))

struct Safety {
  int64_t max_new_per_minute = 300;
  int64_t max_tracked_keys = 200000;
};
BOOST_DESCRIBE_STRUCT(Safety, (), (max_new_per_minute, max_tracked_keys))

// A rate rule over web requests.
struct HTTPRule {
  std::string name;
  std::optional<bool> enabled;       // absent counts as true
  std::vector<std::string> methods;  // empty: all
  std::string path;                  // expression over the path; empty: all
  std::string exclude_path;
  std::vector<int64_t> status;  // empty: all
  std::string key;              // "ip", "ip_vhost" or "ip_uri"
  int64_t limit = 0;
  Duration window;
  std::string action;
  Duration duration;

  RegexPtr PathRe;                  // null when `path` is empty
  RegexPtr ExcludeRe;               // null when `exclude_path` is empty
  std::set<std::string> MethodSet;  // upper case; empty: every method
  std::set<int64_t> StatusSet;      // empty: every status
};
BOOST_DESCRIBE_STRUCT(HTTPRule, (),
                      (name, enabled, methods, path, exclude_path, status, key, limit, window, action, duration))

// The `http_rules` section: drops disabled rules, checks the others (their
// names, unique across HTTP and log rules, go into `names`) and compiles
// their expressions and sets.
void ValidateHTTPRules(std::vector<HTTPRule>& rules, std::set<std::string>& names, ProblemList& p);

// A rate rule over the lines of a system log.
struct LogRule {
  std::string name;
  std::optional<bool> enabled;  // absent counts as true
  std::string file;
  std::string contains;  // lines without it are not matched
  std::string pattern;   // with a group (?P<ip>...), optionally (?P<count>...)
  int64_t limit = 0;
  Duration window;
  std::string action;
  Duration duration;
  // Where the lines come from: "journal" (systemd's journal, each entry
  // believed only when its sender's uid, which journald takes from the
  // kernel, is one of `uids`), "file" (the file itself) or "auto" (the
  // journal for a file that the syslog daemon writes while journald runs,
  // else the file).
  std::string source = "auto";
  // The senders believed in the journal; empty means root (0) alone.
  std::vector<int64_t> uids;

  RegexPtr Re;
};
BOOST_DESCRIBE_STRUCT(LogRule, (),
                      (name, enabled, file, contains, pattern, limit, window, action, duration, source, uids))

// The `log_rules` section, after ValidateHTTPRules with the same `names`:
// drops disabled rules, checks the others (`source` one of "auto",
// "journal", "file"; each uid from 0 to 4294967294) and compiles their
// patterns, which must hold a group (?P<ip>...).
void ValidateLogRules(std::vector<LogRule>& rules, std::set<std::string>& names, ProblemList& p);

struct Config {
  std::string mode = "log";  // "log" or "enforce"
  std::string state_dir = "/var/lib/kelbo";
  std::string event_log = "/var/log/kelbo/events.log";
  std::string control_socket = "/run/kelbo/control.sock";
  std::string http_socket = "/run/kelbo/http.sock";
  std::string nginx_socket = "/run/kelbo/nginx.sock";  // empty: no nginx input
  std::vector<std::string> nginx_users = {"nobody", "nginx", "www-data"};
  AccessLogs access_logs;
  Web web;
  Challenge challenge;
  Network network;
  std::vector<Feed> feeds;
  Master master;
  WAF waf;
  Update update;
  int64_t ipv6_prefix = 64;
  std::vector<std::string> allow;
  std::vector<std::string> allow_files;
  std::vector<std::string> proxy_files;
  Firewall firewall;
  BotVerify bot_verify;
  Escalation escalation;
  Safety safety;
  std::vector<HTTPRule> http_rules;
  std::vector<LogRule> log_rules;

  // From `allow`, then from every file of `allow_files`, in order.
  std::vector<ipx::Prefix> AllowPrefixes;
  // From every file of `proxy_files`, in order.
  std::vector<ipx::Prefix> ProxyPrefixes;
  // Compiled `bot_verify.user_agent`; null while bot_verify is off.
  RegexPtr BotUARe;
  // The file the record was loaded from.
  std::string Path;
  // `mode` as a kind; set by validation.
  config::Mode ModeKind = Mode::kLog;

  // Checks every setting and completes the record: compiles the
  // expressions, reads the allow and proxy prefixes and their files, drops
  // disabled rules, sets a zero feed refresh to 12h and raises a multiplier
  // below 1. Returns every problem found, one message per line in a fixed
  // order (errs::Join), or nothing. The record is completed either way, as
  // far as it can be; use it only when no error came back.
  Result<void> Validate();

 private:
  // The top-level keys' part of Validate: sets ModeKind, checks `mode`, the
  // sockets and ipv6_prefix, and reads AllowPrefixes and ProxyPrefixes
  // (from their files too).
  void ValidateKeys(ProblemList& p);
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (mode, state_dir, event_log, control_socket, http_socket, nginx_socket, nginx_users, access_logs,
                       web, challenge, network, feeds, master, waf, update, ipv6_prefix, allow, allow_files,
                       proxy_files, firewall, bot_verify, escalation, safety, http_rules, log_rules))

// A new record holding exactly the built-in defaults; no derived field set.
Config Default();

// True when an optional flag is absent or true: the enabled test of feeds
// and rules.
inline bool isOn(const std::optional<bool>& flag) { return !flag.has_value() || *flag; }

// Whether a rate text reads "N/second", "N/minute" or "N/hour" with N a
// whole number 1..9999999 without leading zero.
bool ValidRate(std::string_view rate);

}  // namespace kelbo::config
