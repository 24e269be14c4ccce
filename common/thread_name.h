#pragma once
// Names the calling thread for debuggers, `top -H` and /proc (at most 15 characters: the
// kernel's limit; a longer name is cut). Each thread names itself as it starts, so the name
// is set before it does any work.

namespace shared
{
void set_current_thread_name(const char* name) noexcept;
}
