// Test support: what the kernel holds in one set of an nftables table, read
// with the real `nft -j` (root, in the test's own network namespace).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testkit/testbin.h"

namespace kelbo::testnft {

// The elements of set `name` in table inet `table` as nft prints them
// ("192.0.2.0/24", "203.0.113.7"); a failing listing fails the test and
// gives an empty set, unless `must_exist` is false.
inline std::set<std::string> Elements(const std::string& name, const std::string& table = "kelbo",
                                      bool must_exist = true) {
  const std::string out = testbin::UniqueFile("kelbo-nft-set");
  const int rc = std::system(("nft -j list set inet " + table + " " + name + " >" + out + " 2>&1").c_str());
  const std::string text = testbin::Slurp(out);
  unlink(out.c_str());
  std::set<std::string> got;
  if (must_exist) {
    EXPECT_EQ(rc, 0) << text;
  }
  if (rc != 0) return got;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object() || !v.as_object().contains("nftables")) return got;
  for (const boost::json::value& item : v.at("nftables").as_array()) {
    const boost::json::object& o = item.as_object();
    if (!o.contains("set") || !o.at("set").as_object().contains("elem")) continue;
    for (const boost::json::value& e : o.at("set").at("elem").as_array()) {
      // A plain element, {"elem": {"val": ...}} with a timeout, or a prefix.
      const boost::json::value& val = e.is_object() && e.as_object().contains("elem") ? e.at("elem").at("val") : e;
      if (val.is_string()) {
        got.insert(std::string(val.as_string()));
      } else if (val.is_object() && val.as_object().contains("prefix")) {
        const boost::json::object& p = val.at("prefix").as_object();
        got.insert(std::string(p.at("addr").as_string()) + "/" + std::to_string(p.at("len").to_number<int>()));
      }
    }
  }
  return got;
}

// Whether the table is in the kernel.
inline bool HasTable(const std::string& table = "kelbo") {
  return std::system(("nft list table inet " + table + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kelbo::testnft
