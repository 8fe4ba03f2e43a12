#include "panel/panel.h"

#include <gtest/gtest.h>

namespace kelbo::panel {
namespace {

// The panel reaches the daemon only through the handler it is given, each
// request carrying its user and nothing it claimed, and passes the answer
// on unchanged.
TEST(Panel, AsksTheDaemonAsItsUser) {
  std::vector<control::Request> seen;
  Panel p([&](const control::Request& req) -> Result<control::Value> {
    seen.push_back(req);
    if (req.cmd == "block") return Error("192.0.2.0/24 obuhvata tvoju adresu");
    return control::Value(std::string("ok"));
  });
  control::Request status{.cmd = "status", .by = "whm/podmetnuto"};
  Result<control::Value> got = p.Ask("ana", status);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Encode().value(), "\"ok\"");
  Result<control::Value> refused = p.Ask("ana", {.cmd = "block", .subject = "192.0.2.0/24"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "192.0.2.0/24 obuhvata tvoju adresu");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].by, "ana") << "a request never carries another origin";
  EXPECT_EQ(seen[1].by, "ana");
  EXPECT_EQ(seen[1].subject, "192.0.2.0/24");
}

}  // namespace
}  // namespace kelbo::panel
