#pragma once
// The three bundles as built in this build tree, for a test that runs on each of them
// (link sonvia_built_bundles):
//
//     INSTANTIATE_TEST_SUITE_P(built, suite, ::testing::ValuesIn(built_bundles()), built_bundle_name);

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sonvia::test
{
struct built_bundle_t
{
    const char* binary;
    const char* name; // the test's title
};

inline std::vector<built_bundle_t> built_bundles()
{
    return {
        {SONVIA_FX_BINARY, "effect"}, {SONVIA_INSTRUMENT_BINARY, "instrument"}, {SONVIA_RECEIVER_BINARY, "receiver"}};
}

inline std::string built_bundle_name(const ::testing::TestParamInfo<built_bundle_t>& info)
{
    return info.param.name;
}
} // namespace sonvia::test
