#pragma once
// libavcodec and libavutil, loaded when the first AAC encoder or decoder is
// built instead of when the bundle is loaded.
//
// Linked directly, libavcodec drags some hundred libraries (video codecs,
// hardware acceleration, image loaders) into every host that loads a bundle,
// and costs a quarter of a second when cold, although only AAC streams use it.
// Here both libraries are opened with the dynamic loader by the sonames of the
// headers we were built against (libavcodec.so.<major>, libavutil.so.<major>),
// on the first call of api(), and the functions the AAC codecs call are taken
// from them. A host that streams Opus or PCM only never maps them.
//
// Threads: api() may be called from any thread, but the first call opens the
// libraries and can take that quarter of a second: make it where a codec is
// built (off the audio thread), or call preload() ahead. Later calls read one
// atomic pointer.
//
// Failure: a missing or unusable library (not installed, another major
// version, a function missing) is logged once, as an error in area "audio",
// with the loader's reason; api() then returns null for good and error() says
// why. require() turns that into a std::runtime_error for a codec's
// constructor, so choosing AAC fails like any other codec set-up error.

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <mutex>
#include <string>

/// The functions of libavcodec and libavutil the AAC codecs call, with the
/// signatures of the headers.
struct av_api_t
{
#define SONVIA_AV_FUNCTIONS(X)                                                                                         \
    X(avcodec_version)                                                                                                 \
    X(avcodec_find_encoder_by_name)                                                                                    \
    X(avcodec_find_decoder_by_name)                                                                                    \
    X(avcodec_alloc_context3)                                                                                          \
    X(avcodec_free_context)                                                                                            \
    X(avcodec_open2)                                                                                                   \
    X(avcodec_send_frame)                                                                                              \
    X(avcodec_receive_packet)                                                                                          \
    X(avcodec_send_packet)                                                                                             \
    X(avcodec_receive_frame)                                                                                           \
    X(avcodec_flush_buffers)                                                                                           \
    X(av_packet_alloc)                                                                                                 \
    X(av_packet_free)                                                                                                  \
    X(av_packet_unref)                                                                                                 \
    X(avutil_version)                                                                                                  \
    X(av_frame_alloc)                                                                                                  \
    X(av_frame_free)                                                                                                   \
    X(av_frame_unref)                                                                                                  \
    X(av_frame_get_buffer)                                                                                             \
    X(av_frame_make_writable)                                                                                          \
    X(av_channel_layout_default)                                                                                       \
    X(av_channel_layout_copy)                                                                                          \
    X(av_mallocz)                                                                                                      \
    X(av_strerror)
#define SONVIA_AV_MEMBER(name) decltype(&::name) name = nullptr;
    SONVIA_AV_FUNCTIONS(SONVIA_AV_MEMBER)
#undef SONVIA_AV_MEMBER
};

class av_library_t
{
public:
    /// Sonames to open; the defaults are those of the headers we were built against.
    struct names_t
    {
        std::string avcodec;
        std::string avutil;
    };
    static names_t default_names();

    /// Opens nothing yet.
    explicit av_library_t(names_t names = default_names());
    /// Closes what this object opened.
    ~av_library_t();

    av_library_t(const av_library_t&) = delete;
    av_library_t& operator=(const av_library_t&) = delete;

    /// The functions, opening the libraries on the first call; null when they
    /// cannot be used (logged once; see error()).
    const av_api_t* api();
    /// The functions, or std::runtime_error("<who> - libavcodec is not
    /// available: <reason>").
    const av_api_t& require(const char* who);
    /// Opens the libraries now, so a later api() on a time-critical thread finds them open.
    void preload() { (void)api(); }

    /// Whether the libraries are open (false before the first api() and after a failure).
    bool loaded() const noexcept { return m_api.load(std::memory_order_acquire) != nullptr; }
    /// Why the last attempt failed; empty while nothing failed.
    std::string error() const;

private:
    void load_locked();

    const names_t m_names;
    mutable std::mutex m_mx;
    bool m_tried = false; // guarded by m_mx
    std::string m_error;  // guarded by m_mx
    void* m_avcodec = nullptr;
    void* m_avutil = nullptr;
    av_api_t m_table;
    std::atomic<const av_api_t*> m_api{nullptr};
};

/// The bundle's own instance, with the default sonames. It never closes the
/// libraries: a codec of another instance may still run while the bundle's
/// statics are destroyed.
av_library_t& av_library();
