/*
 * Checks the built settings against literal values, with and without an icon in the asset table,
 * and that the context thread is not the caller's, has the promised stack and has finished on
 * return.
 */
#include "desktop/shell/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace orv::desktop {
namespace {

TEST(BuildContext, FixedSettings) {
  AppContext c = build_context(AssetService(PageAssets()), AssetService(IconAssets()));
  EXPECT_EQ(c.identifier, "app.orvane.desktop");
  EXPECT_EQ(c.product_name, "Orvane");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Orvane");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.window.min_height, 640);
  EXPECT_EQ(c.csp, kContentSecurityPolicy);
  EXPECT_FALSE(c.icon_png.empty());
  // A table without /128x128.png makes the icon lookup miss, which must leave icon_png empty and
  // not fail the build.
  const AssetEntry none[1] = {{"/other.png", {}, 0}};
  EXPECT_TRUE(build_context(AssetService(PageAssets()), AssetService(none)).icon_png.empty());
}

// The job runs on a thread of its own, with the stack it was promised,
// and is over when the call returns.
TEST(ContextThread, RunsOnAnEightMebibyteStackAndJoins) {
  size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The job writes to this test's locals by reference; they can be read afterwards without a lock
  // because the join orders those writes before the return.
  auto done = run_on_context_thread([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    // A failed ASSERT leaves just the lambda, so stack stays 0 and the size check after the join
    // fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextStackBytes);
}

}  // namespace
}  // namespace orv::desktop
