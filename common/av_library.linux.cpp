/*
 * Opens two shared libraries on first demand, fills a table of function pointers from them and
 * publishes the table's address through one atomic pointer. Callers reach it through api(), or
 * through require() when absence must become an exception. The first caller loads under the mutex;
 * a load either fills the whole table or leaves the pointer null with the reason in m_error.
 */
#include "common/av_library.h"

#include "common/logger.h"

#include <dlfcn.h>

#include <stdexcept>

av_library_t::names_t av_library_t::default_names()
{
    return {"libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
            "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR)};
}

av_library_t::av_library_t(names_t names) : m_names(std::move(names)) {}

av_library_t::~av_library_t()
{
    // Table pointers handed out earlier may lead into unmapped code once the handles are closed,
    // so the object must outlive its users.
    m_api.store(nullptr);
    if (m_avutil)
        dlclose(m_avutil);
    if (m_avcodec)
        dlclose(m_avcodec);
}

const av_api_t* av_library_t::api()
{
    // This acquire pairs with the release store in load_locked(): whoever sees the pointer also
    // sees the filled table.
    if (const av_api_t* api = m_api.load(std::memory_order_acquire))
        return api;
    std::lock_guard<std::mutex> lock(m_mx);
    // A thread that waited for the lock finds m_tried set and takes the first thread's result; a
    // failed load is not repeated.
    if (!m_tried)
    {
        m_tried = true;
        load_locked();
    }
    return m_api.load(std::memory_order_acquire);
}

const av_api_t& av_library_t::require(const char* who)
{
    if (const av_api_t* api = this->api())
        return *api;
    // error() locks m_mx itself, which works because api() has already released it.
    throw std::runtime_error(std::string(who) + " - libavcodec is not available: " + error());
}

std::string av_library_t::error() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return m_error;
}

// The caller holds m_mx, which is not recursive, so nothing in here may call api() or error().
void av_library_t::load_locked()
{
    auto fail = [this](const std::string& why)
    {
        m_error = why;
        lgr_err(lgr_area_audio, "av_library_t - AAC is not available: %s\n", why.c_str());
        if (m_avutil)
            dlclose(m_avutil);
        if (m_avcodec)
            dlclose(m_avcodec);
        // Cleared so that the destructor does not close the handles a second time.
        m_avutil = m_avcodec = nullptr;
    };
    auto open = [](const std::string& name, std::string& why) -> void*
    {
        // Local: the symbols serve only our table, never another library's look-ups.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
        {
            const char* text = dlerror();
            why = "cannot load " + name + ": " + (text ? text : "unknown error");
        }
        return handle;
    };

    std::string why;
    // The second library is tried only after the first has opened, so why holds a single reason.
    if (!(m_avcodec = open(m_names.avcodec, why)) || !(m_avutil = open(m_names.avutil, why)))
        return fail(why);

    av_api_t table;
    bool complete = true;
    auto find = [&](void* handle, const char* name) -> void*
    {
        void* f = dlsym(handle, name);
        // The search runs on through the whole list, but only the first missing name is reported.
        if (!f && complete)
        {
            complete = false;
            why =
                std::string("no function ") + name + " in " + (handle == m_avcodec ? m_names.avcodec : m_names.avutil);
        }
        return f;
    };
    // avcodec_* and av_packet_* are libavcodec's; the rest are libavutil's.
    auto library_of = [&](const char* name)
    {
        const std::string n(name);
        return (n.rfind("avcodec_", 0) == 0 || n.rfind("av_packet_", 0) == 0) ? m_avcodec : m_avutil;
    };
#define SONVIA_AV_FIND(name) table.name = reinterpret_cast<decltype(&::name)>(find(library_of(#name), #name));
    SONVIA_AV_FUNCTIONS(SONVIA_AV_FIND)
#undef SONVIA_AV_FIND
    if (!complete)
        return fail(why);

    // The structures are used as the headers lay them out: only the major
    // versions we were built against will do.
    const unsigned codec_major = table.avcodec_version() >> 16;
    // The version integer holds the major number above bit 15: 0x3c0301 >> 16 is 60.
    const unsigned util_major = table.avutil_version() >> 16;
    if (codec_major != LIBAVCODEC_VERSION_MAJOR || util_major != LIBAVUTIL_VERSION_MAJOR)
        return fail("version " + std::to_string(codec_major) + "/" + std::to_string(util_major) +
                    " of libavcodec/libavutil, built for " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "/" +
                    std::to_string(LIBAVUTIL_VERSION_MAJOR));

    // The table must be complete before the store below, since readers on the fast path take no
    // lock.
    m_table = table;
    m_error.clear();
    m_api.store(&m_table, std::memory_order_release);
}

av_library_t& av_library()
{
    // Never destroyed (see the header).
    static av_library_t* s_library = new av_library_t();
    return *s_library;
}
