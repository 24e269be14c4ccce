// libavcodec opened on first use: the bundle's own instance opens the libraries
// we were built against; a library that cannot be opened or is not libavcodec
// fails cleanly, logged once, and stays failed.

#include "common/av_library.h"

#include "common/logger.h"
#include "tests/support/file_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

TEST(av_library, opens_the_libraries_of_our_headers_on_first_use)
{
    const av_library_t::names_t names = av_library_t::default_names();
    EXPECT_EQ(names.avcodec, "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(names.avutil, "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));

    av_library_t library;
    EXPECT_FALSE(library.loaded()); // nothing is opened before it is asked for
    const av_api_t* api = library.api();
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(library.loaded());
    EXPECT_EQ(library.api(), api);
    EXPECT_TRUE(library.error().empty());
    EXPECT_EQ(api->avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
    // The table is usable: the AAC encoder is there, and a context opens and closes.
    const AVCodec* aac = api->avcodec_find_encoder_by_name("aac");
    ASSERT_NE(aac, nullptr);
    AVCodecContext* ctx = api->avcodec_alloc_context3(aac);
    ASSERT_NE(ctx, nullptr);
    api->avcodec_free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(av_library, a_library_that_cannot_be_used_fails_cleanly_and_is_logged_once)
{
    struct case_t
    {
        const char* what;
        av_library_t::names_t names;
        std::string reason; // part of error()
    };
    const av_library_t::names_t good = av_library_t::default_names();
    const case_t cases[] = {
        {"no such libavcodec",
         {"libavcodec.so.0-sonvia-missing", good.avutil},
         "cannot load libavcodec.so.0-sonvia-missing: "},
        {"no such libavutil",
         {good.avcodec, "libavutil.so.0-sonvia-missing"},
         "cannot load libavutil.so.0-sonvia-missing: "},
        {"not libavcodec at all", {"libm.so.6", good.avutil}, "no function avcodec_version in libm.so.6"},
    };
    const std::string log_path = testing::TempDir() + "av_library_test.log";
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::remove(log_path.c_str());
        lgr_init_t init;
        init.file_path = log_path;
        init.log_startup_line = false;
        lgr_init(init);

        av_library_t library(c.names);
        EXPECT_EQ(library.api(), nullptr);
        EXPECT_EQ(library.api(), nullptr); // stays failed, no second attempt
        EXPECT_FALSE(library.loaded());
        EXPECT_NE(library.error().find(c.reason), std::string::npos) << library.error();
        try
        {
            library.require("encoder_aac_avcodec");
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "encoder_aac_avcodec - libavcodec is not available: " + library.error());
        }
        lgr_flush();
        const std::string log = read_text(log_path);
        EXPECT_EQ(count_of(log, "av_library_t - AAC is not available: " + library.error()), 1u) << log;
    }
    lgr_init(lgr_init_t{});
    std::remove(log_path.c_str());
}
