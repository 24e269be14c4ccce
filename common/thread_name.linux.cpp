/*
 * Names the calling thread through pthreads; a null name changes nothing.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace shared
{
void set_current_thread_name(const char* name) noexcept
{
    if (name == nullptr)
        return;
    // The zero fill keeps cut[15] as terminator when strncpy fills the rest.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}
} // namespace shared
