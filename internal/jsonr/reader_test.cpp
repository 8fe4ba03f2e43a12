/*
 * Checks that the reader accepts an empty object by default.
 */
#include "jsonr/reader.h"

#include <gtest/gtest.h>

namespace kelbo::jsonr {
namespace {
TEST(Read, Placeholder) { EXPECT_TRUE(Read("{}").has_value()); }
}  // namespace
}  // namespace kelbo::jsonr
