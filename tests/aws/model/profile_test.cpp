/*
 * Checks two display fallbacks: an identity's short name taken from its ARN, and the text shown
 * for a profile without a region.
 */
#include "aws/model/profile.h"

#include <gtest/gtest.h>

namespace velmora::aws
{
namespace
{

TEST(Identity, ShortNameIsTheArnTailAfterTheLastSlash)
{
    EXPECT_EQ((Identity{"arn:aws:sts::123456789012:assumed-role/Admin/alice", "", ""}.short_name()), "alice");
    // Without a slash there is no tail to take, so the whole ARN is returned.
    EXPECT_EQ((Identity{"arn:aws:iam::123456789012:root", "", ""}.short_name()), "arn:aws:iam::123456789012:root");
    EXPECT_EQ((Identity{"", "", ""}.short_name()), "");
}

TEST(Profile, DisplayRegionNamesAMissingRegion)
{
    EXPECT_EQ((Profile{"dev", std::nullopt, false}.display_region()), "no region set");
    EXPECT_EQ((Profile{"dev", "eu-west-1", false}.display_region()), "eu-west-1");
}

} // namespace
} // namespace velmora::aws
