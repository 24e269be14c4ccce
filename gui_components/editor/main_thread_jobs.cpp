#include "gui_components/editor/main_thread_jobs.h"

#include <typeinfo>

#include "common/logger.h"

main_thread_jobs_t::main_thread_jobs_t(std::string owner_) : owner(std::move(owner_)) {}

void main_thread_jobs_t::exec_on_main_thread(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        jobs.push_back(std::move(job));
    }
    triggerAsyncUpdate();
}

void main_thread_jobs_t::handleAsyncUpdate()
{
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        batch.swap(jobs);
    }
    for (auto& job : batch)
    {
        // One failing job (a malformed relay message, say) must neither hold back the status
        // updates queued behind it nor escape into the host's event loop.
        try
        {
            if (!job)
                throw std::bad_function_call();
            job();
        }
        catch (const std::exception& e)
        {
            lgr_err(lgr_area_ui, "%s::handleAsyncUpdate - Exception of type %s says %s", owner.c_str(),
                    typeid(e).name(), e.what());
        }
        catch (...)
        {
            lgr_err(lgr_area_ui, "%s::handleAsyncUpdate - unknown exception", owner.c_str());
        }
    }
}
