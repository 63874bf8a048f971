/*
 * Links the model and checks that message_id joins its three arguments with colons.
 */
#include <gtest/gtest.h>
#include "orlix_mail/model.hpp"
TEST(Smoke, Builds) { EXPECT_EQ(orlix_mail::store::message_id("a", 1, 2), "a:1:2"); }
