// The built Sonvia Receiver bundle opens its window inside the headless VST3 host and closes it.

#include <gtest/gtest.h>

#include "tests/support/bundle_checks.h"

namespace
{
TEST(rc_bundle_window, ReceiverOpensItsWindowInAHostAndClosesItCleanly)
{
    sonvia::test::expect_window_opens_and_closes(SONVIA_RECEIVER_BINARY, 303, 622);
}
} // namespace
