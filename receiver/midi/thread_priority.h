#pragma once
// Real-time scheduling for the time-code thread. The thread asks for SCHED_FIFO; where the
// system refuses (no rtprio limit for the user, a container), the failure is logged once per
// process and the thread runs at normal priority.

/// Raises the calling thread; period_s is how often it wakes (one quarter frame). False when refused.
bool raise_thread_priority(double period_s);
