// The statistics report: the day-statistics store turned into the fixed
// rows of the control command "stats" (decisions of the last 24 hours,
// today, yesterday, 7 and 30 days with the earlier periods beside them, by
// kind, by source and by the most frequent rules) and the hourly and daily
// chart series; and the Serbian labels of the rules.
//
// StatsReport may be called from many threads at once: each query takes
// the store's own lock, so rows built a moment apart may differ by events
// counted in between. The label tables are constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "daystats/store.h"
#include "jsonw/encode.h"

namespace kelbo::daystats {

// One row: its count per period and the three comparison values.
struct StatRow {
  std::string key;
  std::string label;
  std::string hint;
  std::vector<uint64_t> values;  // 24 h, today, yesterday, 7 days, 30 days
  std::vector<uint64_t> prev;    // the 24 hours, 7 days and 30 days before
};
BOOST_DESCRIBE_STRUCT(StatRow, (), (key, label, hint, values, prev))
KELBO_JSON_OMIT_EMPTY(StatRow, hint)

struct StatsData {
  std::vector<std::string> periods;
  std::vector<StatRow> main;
  std::optional<std::vector<StatRow>> by_source;  // null when no source counted
  std::optional<std::vector<StatRow>> rules;      // null when no rule counted
  std::string since;                              // left out when empty
  std::vector<bool> covered;
  std::vector<std::string> series;
  std::vector<Day> hourly;
  std::vector<Day> daily;
};
BOOST_DESCRIBE_STRUCT(StatsData, (), (periods, main, by_source, rules, since, covered, series, hourly, daily))
KELBO_JSON_OMIT_EMPTY(StatsData, since)
KELBO_JSON_NULL_WHEN_ABSENT(StatsData, by_source, rules)

// The report of the store now. Never fails: missing counters count 0.
StatsData StatsReport(const Store& store);

// One row over the counter keys; a key with a leading "-" is subtracted,
// never below 0.
StatRow Row(const Store& store, std::string_view key, std::string_view label, std::string_view hint,
            const std::vector<std::string>& counters);

// The label of a rule: the HTTP, log and other rule tables in that order;
// "node/rule" as the label of rule and " (server node)"; else the name.
std::string RuleLabel(std::string_view rule);

}  // namespace kelbo::daystats
