// The built Sonvia bundle opens its window inside the headless VST3 host and closes it.

#include <gtest/gtest.h>

#include "tests/support/bundle_checks.h"

namespace
{
TEST(tr_bundle_window, SonviaOpensItsWindowInAHostAndClosesItCleanly)
{
    sonvia::test::expect_window_opens_and_closes(SONVIA_FX_BINARY, 430, 620);
}
} // namespace
