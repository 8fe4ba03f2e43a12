/*
 * Feeds UsableEd25519Key a table of base64 keys, each decoded to raw bytes first, and one string
 * of the wrong length. Two keys are accepted; points of small order, non-canonical encodings and a
 * y without a point are refused.
 */
#include "config/edkey.h"

#include <string>

#include <gtest/gtest.h>

#include "strs/strs.h"

namespace kelbo::config {
namespace {

TEST(EdKeyTest, SmallOrderAndNonCanonicalKeysAreRefused) {
  struct Case {
    const char* why;
    const char* key;  // base64 of 32 bytes
    bool usable;
  };
  // Decode takes the sign of x from the top bit of the last byte, so a "sign set" row repeats
  // another row's y and differs only at its end.
  const Case cases[] = {
      {"a generated key", "gBfg/B3GwN3CAn0uNLfqIHNOAYr7G839h8q0qvngN7c=", true},
      {"the base point", "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=", true},
      // The eight points of small order.
      {"identity (y = 1)", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"order 2 (y = -1)", "7P///////////////////////////////////////38=", false},
      {"order 4, all zero", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"order 4, sign set", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=", false},
      {"order 8", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=", false},
      {"order 8, sign set", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=", false},
      {"order 8, other y", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=", false},
      {"order 8, other y, sign set", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o=", false},
      // Encodings that are not canonical.
      {"x = 0 with the sign set", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=", false},
      {"y = p", "7f///////////////////////////////////////38=", false},
      {"y = p + 1", "7v///////////////////////////////////////38=", false},
      // No point has y = 2.
      {"not on the curve", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
  };
  for (const Case& c : cases) {
    std::string raw;
    // A mistyped row must stop here: with a wrong length it would be refused for that, and a row
    // expected unusable would pass for the wrong reason.
    ASSERT_TRUE(strs::DecodeBase64(c.key, raw) && raw.size() == 32) << c.why;
    EXPECT_EQ(UsableEd25519Key(raw), c.usable) << c.why << ": " << c.key;
  }
  // The length is tested before the bytes are read as an array of 32.
  EXPECT_FALSE(UsableEd25519Key(std::string(31, '\x01')));
}

}  // namespace
}  // namespace kelbo::config
