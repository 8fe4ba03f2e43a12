/*
 * Builds the ModSecurity configuration that loads the OWASP CRS with kelbo's settings, exclusions
 * and plugins, as text in memory. Generate first resolves and checks the paths and settings, since
 * they go into quoted directives, then appends the sections in the order ModSecurity must read
 * them: settings and exclusions before the CRS, changes to loaded rules after it. Three server
 * kinds are told apart, and only Apache gets the static file shortcut and the hoisted plugin
 * exclusions. The wafSettings functions gather the options from the configuration, and
 * GenerateText joins everything for one configuration file.
 */
#include "waf/generate.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "config/load.h"
#include "files/files.h"
#include "quote/quote.h"
#include "statedir/statedir.h"
#include "strs/strs.h"
#include "waf/internal.h"
#include "waf/waf.h"
#include "msg/msg.h"

namespace kelbo::waf {
namespace {

// Takes the four blocking evaluation rules out of this one request, so the CRS still scores but
// refuses nothing. The variable marks the request for kDetectLogging, which then reports what
// would have been blocked, and turns off the refusals in kBaseConfigurationRest.
constexpr std::string_view kDetectActions =
    "setvar:tx.kelbo_detect=1,ctl:ruleRemoveById=949110,ctl:ruleRemoveById=949111,ctl:ruleRemoveById=959100,"
    "ctl:ruleRemoveById=959101";
// Decodes and normalises the path before it is compared, so "/a/../wp-admin/" and "/%77p-admin/"
// are both seen as "/wp-admin/". The leading t:none drops inherited transformations.
constexpr std::string_view kPathT = "t:none,t:urlDecodeUni,t:normalizePath";
constexpr std::string_view kCRSOff = "ctl:ruleRemoveByTag=OWASP_CRS";
// Exclusions take ids 1950100 to 1959999, which leaves room for 9900 of them; kelbo's fixed rules
// use the ids below.
constexpr int64_t kFirstExclusionID = 1950100;
constexpr int64_t kLastID = 1959999;

// Escapes nothing: the configured directories must have passed CheckPath before they get here.
std::string Quoted(std::string_view path) { return "\"" + strs::CleanPath(path) + "\""; }

bool HasControl(std::string_view s) {
  // The bytes are read as unsigned; as signed values, those of a letter such as "č" would be
  // negative and count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A quote, a backslash or a control character would end the quoted
// directive argument early or inject another directive.
Result<void> CheckPath(std::string_view setting, std::string_view path) {
  if (path.find_first_of("\"\\") != std::string_view::npos || HasControl(path)) {
    return Fail(Error(msg::F(msg::kPutanjaNeSmeSadrzati, setting, path)));
  }
  return Ok();
}

std::string Resolve(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links. A path that cannot be resolved is returned as given, so the later
  // checks report it under the name the user wrote.
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

// Holds views, so the strings must live until the call returns; a temporary in the argument list
// does.
std::string Join(std::vector<std::string_view> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string PluginFile(const std::string& dir, const std::string& name, std::string_view suffix) {
  // A plugin's files lie in a directory of its own and repeat its name: "blog" gives
  // dir/blog/blog-rule-exclusions-before.conf.
  return Join({dir, name, name + std::string(suffix)});
}

// Real plugins ship a config and a before file and often no after file:
// those two are optional, and an include of a missing one would stop the
// server from loading the configuration at all.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Line(std::string& out, std::string_view s) {
  out += s;
  out += '\n';
}

// The actions of one normalised exclusion.
std::string ExclusionActions(const Exclusion& e) {
  // Relies on Normalize having left exactly one of Off, Detect and Rules set.
  if (e.Off) return std::string(kCRSOff);
  if (e.Detect) return std::string(kDetectActions);
  std::string a;
  for (size_t i = 0; i < e.Rules.size(); ++i) {
    if (i > 0) a += ',';
    if (!e.Target.empty()) {
      // Each rule gets its own action: rules 942100 and 942200 with target ARGS:content give two
      // ctl actions joined by a comma, each naming that target.
      a += "ctl:ruleRemoveTargetById=" + std::to_string(e.Rules[i]) + ";" + e.Target;
    } else {
      a += "ctl:ruleRemoveById=" + std::to_string(e.Rules[i]);
    }
  }
  return a;
}

std::string CommentText(std::string_view c) {
  std::string out;
  out.reserve(c.size());
  // A line break would end the comment and turn the rest into a directive; a backslash at the end
  // of the line would join the next directive to the comment. So "a\" is written as "a/".
  for (char ch : c) {
    if (ch == '\n' || ch == '\r') {
      out += ' ';
    } else if (ch == '\\') {
      out += '/';
    } else {
      out += ch;
    }
  }
  return out;
}

void WriteExclusion(std::string& out, const Exclusion& e, int64_t id) {
  // Expects a normalised exclusion: host, path and target are put into the directives unescaped.
  const std::string a = ExclusionActions(e);
  std::string comment = "# " + e.Host;
  if (!e.Path.empty()) comment += " " + e.Path;
  if (!e.Comment.empty()) comment += ": " + CommentText(e.Comment);
  Line(out, comment);
  // Runs in phase 1, ahead of the CRS rules, which are included later, so the ctl actions take
  // effect in time. It neither blocks nor logs.
  const std::string head = "id:" + std::to_string(id) + ",phase:1,pass,t:none,nolog,tag:'kelbo'";
  if (e.Host == "*") {
    if (!e.Path.empty()) {
      Line(out, "SecRule REQUEST_FILENAME \"@beginsWith " + e.Path + "\" \"" + head + "," + std::string(kPathT) + "," +
                    a + "\"");
    } else {
      // Only rule lists reach this branch, because Normalize refuses off and detect for the whole
      // server.
      Line(out, "SecAction \"" + head + "," + a + "\"");
    }
    return;
  }
  const std::string host = hostPattern(e.Host);
  if (e.Path.empty()) {
    // The pattern is in lower case after Normalize, so the server name is lowered before the
    // match.
    Line(out, "SecRule SERVER_NAME \"@rx " + host + "\" \"" + head + ",t:lowercase," + a + "\"");
    return;
  }
  Line(out, "SecRule SERVER_NAME \"@rx " + host + "\" \"" + head + ",t:lowercase,chain\"");
  // The ctl actions belong in this last link: ModSecurity runs such actions as soon as their own
  // rule matches, so in the first link they would apply to the whole site, whatever the path.
  Line(out, "    SecRule REQUEST_FILENAME \"@beginsWith " + e.Path + "\" \"" + std::string(kPathT) + "," + a + "\"");
}

// Turns the CRS off only when all five links match: the exact path, GET or HEAD, no query
// arguments and neither of the headers that announce a body. The action is in the last link, so a
// request that fails any earlier one keeps the full CRS.
void WriteCertificateChain(std::string& out, int64_t id, std::string_view pattern) {
  Line(out, "SecRule REQUEST_FILENAME \"@rx " + std::string(pattern) + "\" \"id:" + std::to_string(id) +
                ",phase:1,pass," + std::string(kPathT) + ",nolog,tag:'kelbo',chain\"");
  Line(out, "    SecRule REQUEST_METHOD \"@rx ^(?:GET|HEAD)$\" \"t:none,chain\"");
  Line(out, "        SecRule &ARGS_GET \"@eq 0\" \"t:none,chain\"");
  // The & counts the headers, so even "Content-Length: 0" counts as one and keeps the CRS on.
  Line(out, "            SecRule &REQUEST_HEADERS:Content-Length \"@eq 0\" \"t:none,chain\"");
  Line(out, "                SecRule &REQUEST_HEADERS:Transfer-Encoding \"@eq 0\" \"t:none," + std::string(kCRSOff) +
                "\"");
}

// Apache marks a request for an existing static file with an environment variable, and the two
// rules then jump over CRS rules in phases 2 and 3. Their targets are the markers that crsIncludes
// writes, so the names must stay the same in both places and this text must come before the CRS
// includes. "/a/logo.png?ver=6.4" takes the shortcut; "logo.png?id=1" and "x.php.jpg" do not.
constexpr std::string_view kStatic =
    "\n"
    "# --- Statički fajlovi koji postoje (GET/HEAD bez parametara): Apache ih samo šalje, pa CRS posle faze 1\n"
    "# ne troši vreme na njih. Proverava se ceo: fajl koji ne postoji (odgovara aplikacija, npr. WordPress),\n"
    "# ime sa skript ekstenzijom u sredini (x.php.jpg), parametri osim verzije (?ver=6.4); telo odgovora uvek.\n"
    "<IfModule mod_setenvif.c>\n"
    "  <Directory \"/\">\n"
    "    SetEnvIfExpr \"-f %{REQUEST_FILENAME} && %{REQUEST_FILENAME} =~ "
    "m#\\.(?:css|js|mjs|map|jpe?g|png|gif|webp|avif|svg|ico|bmp|tiff?|woff2?|ttf|otf|eot|mp[34]|m4a|webm|ogg|ogv|wav|"
    "flac|mov|pdf|txt|xml|json|zip|gz|tgz|bz2|xz|7z|rar)$#i && ! %{REQUEST_FILENAME} =~ "
    "m#\\.(?:php[0-9]*|phtml|pht|phar|cgi|pl|py|sh|shtml|asp|aspx|jsp)\\.#i && %{QUERY_STRING} =~ "
    "m#^(?:(?:ver|v|version)=[A-Za-z0-9._-]{1,40})?$#\" KELBO_STATIC_FILE=1\n"
    "  </Directory>\n"
    "</IfModule>\n"
    "SecRule ENV:KELBO_STATIC_FILE \"@streq 1\" "
    "\"id:1950020,phase:2,pass,t:none,nolog,tag:'kelbo',skipAfter:KELBO_STATIC_REQ,chain\"\n"
    "    SecRule REQUEST_METHOD \"@rx ^(?:GET|HEAD)$\" \"t:none\"\n"
    "SecRule ENV:KELBO_STATIC_FILE \"@streq 1\" "
    "\"id:1950021,phase:3,pass,t:none,nolog,tag:'kelbo',skipAfter:KELBO_STATIC_RESP,chain\"\n"
    "    SecRule REQUEST_METHOD \"@rx ^(?:GET|HEAD)$\" \"t:none\"\n";

// What the CRS needs of the server's base configuration, written only where
// the server sets no rule engine (so it has no base configuration of its
// own, and ModSecurity's default, Off, would hold): the engine, the JSON
// and XML body processors, bodies that fail to parse refused, response
// bodies of text pages, body and PCRE limits. The limits are those
// mod_security2 applies by itself, wide enough for a hosting server's
// uploads and page builders; a response over its limit is inspected in
// part, never refused. "detect" refuses nothing: a body over its limit is
// inspected in part there too. Between the two parts the limit's action.
constexpr std::string_view kBaseConfiguration =
    "# --- Server sam ne postavlja SecRuleEngine (podrazumevano Off): kelbo ga uključuje, uz osnovna podešavanja\n"
    "# koja CRS traži od servera (telo zahteva i odgovora, JSON i XML, ograničenja)\n"
    "SecRuleEngine On\n"
    "SecRequestBodyAccess On\n"
    "SecRule REQUEST_HEADERS:Content-Type \"@rx ^(?:application(?:/soap\\+|/)|text/)xml\" "
    "\"id:1950030,phase:1,pass,t:none,t:lowercase,nolog,tag:'kelbo',ctl:requestBodyProcessor=XML\"\n"
    "SecRule REQUEST_HEADERS:Content-Type \"@rx ^application/(?:[a-z0-9.-]+\\+)?json\" "
    "\"id:1950031,phase:1,pass,t:none,t:lowercase,nolog,tag:'kelbo',ctl:requestBodyProcessor=JSON\"\n"
    "SecRequestBodyLimit 134217728\n"
    "SecRequestBodyNoFilesLimit 1048576\n";
// Both refusals end in a link that counts the detect variable. It is 0 when unset, so the refusal
// holds; a detect action in phase 1 makes it 1, the chain fails and the request goes on.
constexpr std::string_view kBaseConfigurationRest =
    "SecRule REQBODY_ERROR \"!@eq 0\" \"id:1950032,phase:2,deny,status:400,t:none,log,tag:'kelbo',"
    "msg:'Failed to parse request body.',logdata:'%{reqbody_error_msg}',severity:2,chain\"\n"
    "    SecRule &TX:kelbo_detect \"@eq 0\" \"t:none\"\n"
    "SecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \"id:1950033,phase:2,deny,status:400,t:none,log,tag:'kelbo',"
    "msg:'Multipart request body failed strict validation.',severity:2,chain\"\n"
    "    SecRule &TX:kelbo_detect \"@eq 0\" \"t:none\"\n"
    "SecResponseBodyAccess On\n"
    "SecResponseBodyMimeType text/plain text/html text/xml\n"
    "SecResponseBodyLimit 524288\n"
    "SecResponseBodyLimitAction ProcessPartial\n"
    "SecPcreMatchLimit 1000\n"
    "SecPcreMatchLimitRecursion 1000\n"
    "\n";

// Stand in for the removed evaluation rules on marked requests: a score of 5 against a threshold
// of 5 is logged, 4 is not. The first covers requests in phase 2, the second responses in phase 4.
constexpr std::string_view kDetectLogging =
    "\n"
    "# --- \"detect\": beleži zahteve koje bi CRS blokirao\n"
    "SecRule TX:kelbo_detect \"@eq 1\" \"id:1950090,phase:2,pass,t:none,log,tag:'kelbo',msg:'kelbo detect: Inbound "
    "Anomaly Score Exceeded (Total Score: %{tx.blocking_inbound_anomaly_score})',chain\"\n"
    "    SecRule TX:BLOCKING_INBOUND_ANOMALY_SCORE \"@ge %{tx.inbound_anomaly_score_threshold}\" \"t:none\"\n"
    "SecRule TX:kelbo_detect \"@eq 1\" \"id:1950091,phase:4,pass,t:none,log,tag:'kelbo',msg:'kelbo detect: Outbound "
    "Anomaly Score Exceeded (Total Score: %{tx.blocking_outbound_anomaly_score})',chain\"\n"
    "    SecRule TX:BLOCKING_OUTBOUND_ANOMALY_SCORE \"@ge %{tx.outbound_anomaly_score_threshold}\" \"t:none\"\n";

}  // namespace

// Includes the rule files one by one with the two skip markers between them. The files must come
// in name order, because each marker goes before the first name that is not below its limit.
std::string crsIncludes(const std::vector<std::string>& files) {
  std::string out;
  bool req = false, resp = false;
  for (const std::string& file : files) {
    const std::string base = std::filesystem::path(file).filename().string();
    // A plain string comparison: "REQUEST-942-..." is below the limit and gets skipped for static
    // files, while "REQUEST-949-..." is the first to run again. A RESPONSE file also compares
    // higher, so the marker never falls behind the response rules.
    if (!req && base >= "REQUEST-949") {
      Line(out, "SecMarker KELBO_STATIC_REQ");
      req = true;
    }
    if (!resp && base >= "RESPONSE-959") {
      Line(out, "SecMarker KELBO_STATIC_RESP");
      resp = true;
    }
    Line(out, "Include " + Quoted(file));
  }
  // Both markers are written even for an empty list, so the skipAfter rules always have a target.
  if (!req) Line(out, "SecMarker KELBO_STATIC_REQ");
  if (!resp) Line(out, "SecMarker KELBO_STATIC_RESP");
  return out;
}

Result<Generated> Generate(const GenerateOptions& opts) {
  const std::string crs = Resolve(opts.CRSDir);
  const std::string plugins = Resolve(opts.PluginDir);
  // Checks the resolved paths, as these are what gets written; a link with a plain name could lead
  // to a directory with a quote in its name.
  if (Result<void> r = CheckPath("waf.crs_dir", crs); !r) return Fail(r.error());
  if (Result<void> r = CheckPath("waf.plugin_dir", plugins); !r) return Fail(r.error());
  // libmodsecurity 3 cannot open the CRS's wildcard include quoted, and
  // unquoted a blank splits it: such a directory cannot work on nginx.
  if (opts.Kind == "nginx") {
    for (const auto& [setting, path] : {std::pair{"waf.crs_dir", crs}, std::pair{"waf.plugin_dir", plugins}}) {
      if (path.find_first_of(" \t") != std::string::npos) {
        return Fail(Error(msg::F(msg::kPutanjaSaRazmakomNginx, setting, path)));
      }
    }
  }

  // Also proves that the CRS is there before any text is built, so the server is not given
  // includes of missing files.
  Result<std::string> version = CRSVersion(crs);
  if (!version) return Fail(version.error());
  if (opts.Engine != "block" && opts.Engine != "detect") return Fail(Error(std::string(msg::kWafEngineMoraBiti)));
  if (opts.Paranoia < 1 || opts.Paranoia > 4 || opts.Inbound < 1 || opts.Outbound < 1) {
    return Fail(Error(std::string(msg::kWafParanoia14)));
  }
  if (!opts.SkipHosts.empty()) {
    // Compiled only to find a broken pattern early, quietly, without RE2 writing to the log. The
    // quote is refused because it would end the directive argument.
    RE2 re(opts.SkipHosts, RE2::Quiet);
    if (!re.ok() || opts.SkipHosts.find('"') != std::string::npos || HasControl(opts.SkipHosts)) {
      return Fail(Error(std::string(msg::kWafSkipHostsNeispravan)));
    }
  }
  // Kinds other than "apache" and "nginx" are accepted too and get the quoted wildcard include
  // further down.
  const bool apache = opts.Kind == "apache";

  std::string out;
  // Only an estimate to save reallocations; the text may grow beyond it.
  out.reserve(16384 + opts.Exclusions.size() * 256);
  Line(out, "# kelbo: ModSecurity + OWASP CRS " + *version + ". GENERISAN FAJL, ne menjaj ga ručno:");
  Line(out, "# podešavanja su u /etc/kelbo/kelbo.conf (\"waf\"), izuzeci preko `kelbo waf exclude`");
  Line(out, "# ili web interfejsa; posle izmene `kelbo waf apply`.");
  Line(out, "");
  // Set only when the server has no rule engine setting of its own, so an existing base
  // configuration is not overridden.
  if (opts.EngineOn) {
    out += kBaseConfiguration;
    Line(out, std::string("SecRequestBodyLimitAction ") + (opts.Engine == "detect" ? "ProcessPartial" : "Reject"));
    out += kBaseConfigurationRest;
  }
  Line(out, "# --- CRS podešavanja (izvorni crs-setup) i vrednosti iz kelbo.conf");
  Line(out, "Include " + Quoted(Join({crs, "crs-setup.conf.example"})));
  const std::string p = std::to_string(opts.Paranoia);
  // Comes after the CRS setup file, so the values from kelbo.conf win. Both levels are equal: no
  // rules run above the level that blocks.
  Line(out, "SecAction \"id:1950001,phase:1,pass,t:none,nolog,tag:'kelbo',setvar:tx.blocking_paranoia_level=" + p +
                ",setvar:tx.detection_paranoia_level=" + p + "\"");
  Line(out, "SecAction \"id:1950002,phase:1,pass,t:none,nolog,tag:'kelbo',setvar:tx.inbound_anomaly_score_threshold=" +
                std::to_string(opts.Inbound) +
                ",setvar:tx.outbound_anomaly_score_threshold=" + std::to_string(opts.Outbound) + "\"");
  Line(out, "SecAction \"id:1950003,phase:1,pass,t:none,nolog,tag:'kelbo',setvar:tx.reporting_level=2\"");

  if (opts.Engine == "detect") {
    Line(out, "# Režim \"detect\": CRS ocenjuje i beleži, ali ne blokira (ostala pravila servera rade kao i pre).");
    // The same actions as in a detect exclusion, but for every request, so both are reported by
    // the same logging rules at the end.
    Line(out, "SecAction \"id:1950004,phase:1,pass,t:none,nolog,tag:'kelbo'," + std::string(kDetectActions) + "\"");
  }

  Line(out, "");
  Line(out,
       "# --- Nikad se ne proverava: validacija sertifikata (AutoSSL, Let's Encrypt), samo tačno ti fajlovi");
  // One file name directly under the directory: "/.well-known/acme-challenge/abc" matches,
  // "/.well-known/acme-challenge/abc/x" does not, since the class has no slash.
  WriteCertificateChain(out, 1950010, R"(^/\.well-known/(?:acme-challenge|cpanel-dcv)/[A-Za-z0-9_-]{1,200}$)");
  WriteCertificateChain(out, 1950011, R"(^/\.well-known/pki-validation/[A-Za-z0-9_-]{1,200}\.txt$)");

  // The pattern is checked for every kind but used only here, because the rule depends on the
  // "proxy:" file name that Apache gives to forwarded requests.
  if (apache && !opts.SkipHosts.empty()) {
    Line(out,
         "# Poddomeni panela (cPanel/webmail proxy ka cpsrvd): imaju svoju zaštitu; samo zahtevi koje Apache zaista "
         "prosleđuje");
    Line(out,
         "SecRule SCRIPT_FILENAME \"@beginsWith proxy:\" \"id:1950012,phase:2,pass,t:none,nolog,tag:'kelbo',chain\"");
    Line(out, "    SecRule SERVER_NAME \"@rx " + opts.SkipHosts + "\" \"t:none,t:lowercase," + std::string(kCRSOff) +
                  "\"");
  }

  if (!opts.Exclusions.empty()) {
    Line(out, "");
    Line(out, "# --- Izuzeci");
    for (size_t i = 0; i < opts.Exclusions.size(); ++i) {
      // The options are constant and Normalize changes the record, so it works on a copy. The
      // error counts from 1: the first exclusion is "izuzetak 1".
      Exclusion e = opts.Exclusions[i];
      if (Result<void> r = e.Normalize(); !r) return Fail(errs::Wrap("izuzetak " + std::to_string(i + 1), r.error()));
      // The id follows the position in the list: the third exclusion gets 1950102, and removing
      // one moves those after it down.
      const int64_t id = kFirstExclusionID + static_cast<int64_t>(i);
      if (id > kLastID) return Fail(Error(std::string(msg::kPreviseIzuzetaka)));
      WriteExclusion(out, e, id);
    }
  }

  for (const std::string& name : opts.Plugins) {
    // The name becomes part of file paths and directives; without dots and slashes it cannot lead
    // out of the plugin directory.
    if (!RE2::FullMatch(name, "[a-z0-9-]+")) return Fail(Error("waf.plugins: " + quote::Quote(name)));
    const std::string before = PluginFile(plugins, name, "-rule-exclusions-before.conf");
    // The before file is the one a plugin must have, so a wrong name ends here instead of in an
    // include the server cannot load.
    if (!Exists(before)) {
      return Fail(Error(msg::F(msg::kCRSDodatakNePostoji, name, plugins)));
    }
  }

  // Hoisting: per plugin its removed rule ids, and every directive once.
  std::vector<std::vector<int64_t>> hoisted(opts.Plugins.size());
  std::vector<std::string> directives;
  // For other servers the lists stay empty but keep their size, so the loop below can still index
  // them by plugin.
  if (apache && !opts.Plugins.empty()) {
    Result<RuleIDs> ids = crsRuleIDs(crs);
    if (!ids) return Fail(ids.error());
    std::set<std::string> seen;
    for (size_t i = 0; i < opts.Plugins.size(); ++i) {
      Result<HoistResult> h = hoist(PluginFile(plugins, opts.Plugins[i], "-rule-exclusions-before.conf"), *ids);
      if (!h) return Fail(h.error());
      hoisted[i] = std::move(h->ids);
      for (std::string& d : h->directives) {
        // Two plugins may ask for the same directive: the set keeps the first, and the vector
        // keeps the order in which they came.
        if (seen.insert(d).second) directives.push_back(std::move(d));
      }
    }
  }

  // Written only for Apache, because it uses Apache's own directives; the markers it jumps to are
  // also written only there.
  if (apache) out += kStatic;

  if (!opts.Plugins.empty()) {
    Line(out, "");
    Line(out, "# --- CRS dodaci (izuzeci za poznate aplikacije)");
    // All config files go in before the first before file, so the plugins' settings are in place
    // when their exclusions are read.
    for (const std::string& name : opts.Plugins) {
      const std::string config = PluginFile(plugins, name, "-rule-exclusions-config.conf");
      if (Exists(config)) Line(out, "Include " + Quoted(config));
    }
    for (size_t i = 0; i < opts.Plugins.size(); ++i) {
      Line(out, "Include " + Quoted(PluginFile(plugins, opts.Plugins[i], "-rule-exclusions-before.conf")));
      // Must follow the plugin's include, because ModSecurity can only remove a rule it has
      // already loaded.
      for (int64_t id : hoisted[i]) Line(out, "SecRuleRemoveById " + std::to_string(id));
    }
  }

  Line(out, "");
  Line(out, "# --- OWASP CRS " + *version);
  if (opts.Kind == "nginx") {
    // libmodsecurity 3 (3.0.9 as Debian ships it) takes the quotes around
    // a wildcard for part of the file name ("Not able to open file") and
    // expands only the bare form; that is why a blank in the CRS path is
    // refused for nginx above.
    Line(out, "Include " + strs::CleanPath(Join({crs, "rules", "*.conf"})));
  } else if (!apache) {
    // Without the static file rules no markers are needed between the files, so one wildcard does.
    Line(out, "Include " + Quoted(Join({crs, "rules", "*.conf"})));
  } else {
    out += crsIncludes(ruleFiles(crs));
    if (!directives.empty()) {
      Line(out, "# Bezuslovni izuzeci iz dodataka: primenjuju se jednom, pri pokretanju, a ne na svakom zahtevu");
      // Placed after the CRS includes because these change rules that must already be loaded.
      for (const std::string& d : directives) Line(out, d);
    }
  }

  for (const std::string& name : opts.Plugins) {
    // Comes after the CRS files and is left out when the plugin has none.
    const std::string after = PluginFile(plugins, name, "-rule-exclusions-after.conf");
    if (Exists(after)) Line(out, "Include " + Quoted(after));
  }

  // Written in "block" mode too, because a single exclusion can switch its site to detect. It has
  // to follow the CRS, whose evaluation files add up the scores it compares.
  out += kDetectLogging;
  return Generated{std::move(out), std::move(*version)};
}

GenerateOptions wafSettings(const config::Config& cfg, std::vector<Exclusion> runtime) {
  std::string kind = WAFServer(cfg).kind;
  // Asks for the server's engine before the kind is moved into the call below.
  const RuleEngine engine = ServerRuleEngine({}, kind, cfg.waf.config_file);
  return wafSettings(cfg, std::move(runtime), std::move(kind), engine);
}

GenerateOptions wafSettings(const config::Config& cfg, std::vector<Exclusion> runtime, std::string kind,
                            const RuleEngine& engine) {
  const config::WAF& w = cfg.waf;
  // Filled by position, so the values must stay in the order of GenerateOptions' members.
  GenerateOptions o{w.crs_dir, w.plugin_dir, w.plugins, w.engine, w.paranoia, w.inbound_threshold,
                    w.outbound_threshold, w.skip_hosts, {}, std::move(kind)};
  // An empty value means that the server sets no engine, and then Generate writes the base
  // configuration.
  o.EngineOn = engine.value.empty();
  o.Exclusions.reserve(w.exclusions.size() + runtime.size());
  // Those of kelbo.conf go first, so adding or removing a runtime exclusion does not change their
  // rule ids.
  for (const config::WAFExclusion& x : w.exclusions) {
    // The prefix shows in the generated file where the exclusion comes from. It counts towards the
    // 200 bytes to which Normalize later cuts the comment.
    o.Exclusions.push_back(Exclusion{.Host = x.host, .Path = x.path, .Rules = x.rules, .Target = x.target,
                                     .Off = x.off, .Detect = x.detect, .Comment = "kelbo.conf: " + x.comment});
  }
  for (Exclusion& e : runtime) o.Exclusions.push_back(std::move(e));
  return o;
}

std::vector<Exclusion> localExclusions(const config::Config& cfg) {
  Result<std::string> text = files::Read(statedir::Path(cfg.state_dir, "waf-exclusions.json"));
  // Returns no error to the caller: a file that is missing or cannot be read counts as no runtime
  // exclusions, and so does one that does not decode.
  if (!text) return {};
  Result<std::vector<Exclusion>> list = DecodeExclusions(*text);
  if (!list) return {};
  return std::move(*list);
}

// Only returns the text and writes no file. The first step that fails, loading or generating,
// gives its error unchanged.
Result<std::string> GenerateText(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  Result<Generated> g = Generate(wafSettings(*cfg, localExclusions(*cfg)));
  if (!g) return Fail(g.error());
  return std::move(g->text);
}

}  // namespace kelbo::waf
