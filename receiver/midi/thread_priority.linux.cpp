#include "receiver/midi/thread_priority.h"

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <sched.h>

#include "common/logger.h"
#include "common/wire_constants.h"

bool raise_thread_priority(double /*period_s*/)
{
    // SCHED_FIFO has no notion of a period; a priority in the middle of the range puts the
    // thread above ordinary work and below the audio servers' own threads.
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    const int highest = sched_get_priority_max(SCHED_FIFO);
    sched_param param{};
    param.sched_priority = std::clamp(lowest + (highest - lowest) / 2, lowest, highest);
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc == 0)
        return true;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        lgr_err(lgr_area_audio | lgr_area_posix | lgr_area_exception,
                "raise_thread_priority fails with kern_return_t == %d\n", rc);
    return false;
}
