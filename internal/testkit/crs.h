// A CRS-4-shaped rule tree for the WAF tests: crs-setup.conf.example with
// its "OWASP CRS ver.4.x.y" banner, the rule files 901 (initialisation),
// 942 (adds to the inbound score), 949 (denies), 959 and 980 (reporting),
// and plugins with -config/-before/-after files whose before files hold an
// unconditional rule, a conditional one, one guarded by skipAfter and one
// continued over several lines. Real ModSecurity (mod_security2 and v3)
// loads it. Debian ships only CRS 3 and no plugins, hence this tree.
//
// Plain file writing with no test framework, so the benchmarks can build
// a CRS-sized tree with it too.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelbo::testkit {

// Builds a small CRS-like rule tree on disk for tests and benchmarks to point a WAF at. The
// options pick the version text, an optional refused rule, filler bulk and extra plugins; WriteCRS
// turns them into file text, WriteFile stores each file, and the returned CRSTree carries the two
// directories and the plugin names. The rules form one scoring chain: 901 sets thresholds and
// zeroes the scores, 942 adds to the inbound score, 949 compares and denies. Plugin files switch
// off parts of 942 per request through ctl actions.
struct CRSOptions {
  std::string version = "4.7.0";
  bool broken = false;    // a rule in 942 that ModSecurity refuses
  int filler_files = 0;   // more rule files, REQUEST-9xx-FILLER-n.conf
  // A lower bound: whole rules are appended until the text reaches it, so a file can run over by
  // part of one rule. Zero gives empty filler files.
  size_t filler_bytes = 0;  // of rules in each filler file
  int more_plugins = 0;   // plugins beyond the two, named "plugin-n"
};

struct CRSTree {
  std::string crs;      // the CRS directory
  std::string plugins;  // the plugin directory
  // The position matters, as it picks the plugin's block of rule ids.
  std::vector<std::string> names;  // every plugin, in order
};

// Replaces an existing file. The stream is a temporary, so the file is closed by the end of the
// statement and can be read at once. Throws if the directories cannot be made.
inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes the tree under root/crs and root/plugins.
inline CRSTree WriteCRS(const std::string& root, const CRSOptions& o = {}) {
  namespace fs = std::filesystem;
  const fs::path crs = fs::path(root) / "crs";
  const fs::path rules = crs / "rules";
  const fs::path plugins = fs::path(root) / "plugins";
  const std::string ver = "ver:'OWASP_CRS/" + o.version + "'";

  // The default actions say pass, so once this file is loaded a rule with "block" only logs and
  // scores, and the denial is left to 949. The banner and the ver tags follow o.version;
  // crs_setup_version stays 470.
  WriteFile(crs / "crs-setup.conf.example",
            "# ------------------------------------------------------------------------\n"
            "# OWASP CRS ver." + o.version + "\n"
            "# Copyright (c) 2021-2024 CRS project. All rights reserved.\n"
            "# ------------------------------------------------------------------------\n"
            "SecDefaultAction \"phase:1,log,auditlog,pass\"\n"
            "SecDefaultAction \"phase:2,log,auditlog,pass\"\n"
            "SecAction \"id:900990,phase:1,pass,t:none,nolog,tag:'OWASP_CRS'," + ver +
                ",setvar:tx.crs_setup_version=470\"\n");
  // &TX counts the variable, so the thresholds 5 and 4 are set only where earlier configuration
  // has not set them. The scores are zeroed unconditionally.
  WriteFile(rules / "REQUEST-901-INITIALIZATION.conf",
            "SecRule &TX:inbound_anomaly_score_threshold \"@eq 0\" \"id:901100,phase:1,pass,nolog," + ver +
                ",setvar:'tx.inbound_anomaly_score_threshold=5'\"\n"
                "SecRule &TX:outbound_anomaly_score_threshold \"@eq 0\" \"id:901110,phase:1,pass,nolog," + ver +
                ",setvar:'tx.outbound_anomaly_score_threshold=4'\"\n"
                "SecAction \"id:901200,phase:1,pass,t:none,nolog," + ver +
                ",setvar:'tx.blocking_inbound_anomaly_score=0',setvar:'tx.blocking_outbound_anomaly_score=0'\"\n");
  // One rule is continued over lines and one stands on a single line, so readers of the tree meet
  // both forms. Each adds 5, which alone reaches the default inbound threshold.
  WriteFile(rules / "REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
            "SecRule ARGS|REQUEST_COOKIES \"@rx (?i)union\\s+select\" \\\n"
            "    \"id:942100,\\\n"
            "    phase:2,\\\n"
            "    block,\\\n"
            "    capture,\\\n"
            "    t:none,t:urlDecodeUni,\\\n"
            "    msg:'SQL Injection Attack Detected',\\\n"
            "    logdata:'Matched Data: %{TX.0} found within %{MATCHED_VAR_NAME}: %{MATCHED_VAR}',\\\n"
            "    tag:'attack-sqli',\\\n"
            "    tag:'OWASP_CRS',\\\n"
            "    " + ver + ",\\\n"
            "    severity:'CRITICAL',\\\n"
            "    setvar:'tx.blocking_inbound_anomaly_score=+5'\"\n"
            "SecRule ARGS \"@rx (?i)sleep\\(\" \"id:942200,phase:2,block,t:none,msg:'SQL sleep',tag:'attack-sqli',"
            "tag:'OWASP_CRS'," + ver + ",setvar:'tx.blocking_inbound_anomaly_score=+5'\"\n" +
                (o.broken ? "SecRule ARGS \"@rx x\" \"id:942300,phase:2,no_such_action\"\n" : ""));
  // Shares phase 2 with 942, so it must load after it to see the score: "union select" in an
  // argument gives 0 + 5, and 5 >= 5 denies with 403.
  WriteFile(rules / "REQUEST-949-BLOCKING-EVALUATION.conf",
            "SecRule TX:BLOCKING_INBOUND_ANOMALY_SCORE \"@ge %{tx.inbound_anomaly_score_threshold}\" "
            "\"id:949110,phase:2,deny,status:403,t:none,log,msg:'Inbound Anomaly Score Exceeded (Total Score: "
            "%{TX.BLOCKING_INBOUND_ANOMALY_SCORE})',tag:'anomaly-evaluation',tag:'OWASP_CRS'," + ver +
                ",severity:'CRITICAL'\"\n");
  // No rule in this tree raises the outbound score, so it stays at 0, below the default threshold
  // of 4.
  WriteFile(rules / "RESPONSE-959-BLOCKING-EVALUATION.conf",
            "SecRule TX:BLOCKING_OUTBOUND_ANOMALY_SCORE \"@ge %{tx.outbound_anomaly_score_threshold}\" "
            "\"id:959100,phase:4,deny,t:none,log,msg:'Outbound Anomaly Score Exceeded (Total Score: "
            "%{TX.BLOCKING_OUTBOUND_ANOMALY_SCORE})',tag:'anomaly-evaluation',tag:'OWASP_CRS'," + ver + "\"\n");
  // Phase 5 is the logging phase and runs for denied requests too, so those are reported as well.
  WriteFile(rules / "RESPONSE-980-CORRELATION.conf",
            "SecRule TX:BLOCKING_INBOUND_ANOMALY_SCORE \"@gt 0\" \"id:980170,phase:5,pass,t:none,log,noauditlog,"
            "msg:'Anomaly Scores: (Inbound Scores: blocking=%{tx.blocking_inbound_anomaly_score}) (Outbound Scores: "
            "blocking=%{tx.blocking_outbound_anomaly_score})',tag:'reporting',tag:'OWASP_CRS'," + ver + "\"\n");
  // CRS ships data files and examples beside the rules; neither is a rule file.
  WriteFile(rules / "sql-errors.data", "SQL syntax\n");
  WriteFile(rules / "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf.example", "# example\n");
  for (int i = 0; i < o.filler_files; ++i) {
    std::string text;
    for (int n = 0; text.size() < o.filler_bytes; ++n) {
      // The ids of file i stay in its own block of 1000: file 2 has 932000 to 932999, and rule
      // 1000 takes the id of rule 0 again. Twelve files end at 941999, just below the 942 rules.
      // There is no setvar, so a match leaves the score alone.
      text += "SecRule ARGS \"@rx (?i)filler" + std::to_string(i) + "x" + std::to_string(n) + "\" \"id:" +
              std::to_string(930000 + i * 1000 + n % 1000) + ",phase:2,block,t:none,msg:'filler rule " +
              std::to_string(n) + " of an ordinary CRS file',tag:'OWASP_CRS'," + ver + "\"\n";
    }
    WriteFile(rules / ("REQUEST-9" + std::to_string(10 + i) + "-FILLER-" + std::to_string(i) + ".conf"), text);
  }

  CRSTree tree{crs.string(), plugins.string(), {"wordpress", "nextcloud"}};
  // Appended after the two fixed names, so those keep their ids however many are added.
  for (int i = 0; i < o.more_plugins; ++i) tree.names.push_back("plugin-" + std::to_string(i));
  for (size_t i = 0; i < tree.names.size(); ++i) {
    const std::string& name = tree.names[i];
    // Gives each plugin 1000 ids, so n must stay below 1000: rid(130) is 9507130 for wordpress and
    // 9508130 for nextcloud.
    const auto rid = [&](int n) { return std::to_string(9507000 + static_cast<int>(i) * 1000 + n); };
    const fs::path dir = plugins / name;
    const std::string enabled = "tx." + name + "-rule-exclusions-plugin_enabled";
    // Enables the plugin only if nothing has set the variable before; an earlier 0 is kept and
    // makes the guard in the before file skip.
    WriteFile(dir / (name + "-rule-exclusions-config.conf"),
              "# " + name + " plugin configuration\n"
              "SecRule &TX:" + name + "-rule-exclusions-plugin_enabled \"@eq 0\" \"id:" + rid(10) +
                  ",phase:1,pass,nolog,setvar:'" + enabled + "=1'\"\n");
    // All of these run in phase 1, ahead of the phase 2 rules they switch off. With the plugin
    // disabled, rid(120) jumps to the marker past rid(130) only; rid(140) stands after the marker
    // and still applies. Its range 942100-942109 covers just 942100 here. The argument name
    // differs between the first plugin and the rest, so their exclusions can be told apart.
    WriteFile(dir / (name + "-rule-exclusions-before.conf"),
              "# " + name + " plugin: exclusions before the CRS\n\n"
              "# unconditional: removed for every request\n"
              "SecAction \"id:" + rid(100) + ",phase:1,pass,t:none,nolog,ver:'" + name +
                  "-plugin/1.0.0',ctl:ruleRemoveById=942200\"\n"
              "# conditional: only for one script\n"
              "SecRule REQUEST_FILENAME \"@endsWith /admin-ajax.php\" \"id:" + rid(110) +
                  ",phase:1,pass,t:none,nolog,ctl:ruleRemoveTargetById=942100;ARGS:content\"\n"
              "# guarded: skipped unless the plugin is enabled\n"
              "SecRule TX:" + name + "-rule-exclusions-plugin_enabled \"@eq 0\" \"id:" + rid(120) +
                  ",phase:1,pass,t:none,nolog,skipAfter:END-" + name + "\"\n"
              "SecAction \"id:" + rid(130) + ",phase:1,pass,t:none,nolog,ctl:ruleRemoveById=942100\"\n"
              "SecMarker \"END-" + name + "\"\n"
              "# continued over several lines, unconditional\n"
              "SecRule REQUEST_FILENAME \"@unconditionalMatch\" \\\n"
              "    \"id:" + rid(140) + ",\\\n"
              "    phase:1,\\\n"
              "    pass,\\\n"
              "    t:none,\\\n"
              "    nolog,\\\n"
              "    ctl:ruleRemoveTargetByTag=OWASP_CRS;ARGS:" + (i == 0 ? "wp_code" : "note") + ",\\\n"
              "    ctl:ruleRemoveTargetById=942100;ARGS:post_title,\\\n"
              "    ctl:ruleRemoveById=942100-942109\"\n");
    // Unlike the exclusions in the before file, this one runs in phase 2.
    WriteFile(dir / (name + "-rule-exclusions-after.conf"),
              "# " + name + " plugin: exclusions after the CRS\n"
              "SecRule REQUEST_FILENAME \"@endsWith /xmlrpc.php\" \"id:" + rid(900) +
                  ",phase:2,pass,t:none,nolog,ctl:ruleRemoveById=942100\"\n");
  }
  return tree;
}

}  // namespace kelbo::testkit
