#include "receiver/editor/rc_desktop.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "common/logger.h"
#include "gui_components/platform/url_opener.h"

extern char** environ;

namespace
{
/// Starts xdg-open with one argument and reaps it in the background, so it never stays a
/// zombie of the host.
bool spawn_xdg_open(const std::string& argument)
{
    std::string program = "xdg-open";
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0)
    {
        lgr_err(lgr_area_ui, "rc_desktop_t - xdg-open could not be started: %s\n", std::strerror(rc));
        return false;
    }
    std::thread(
        [pid]
        {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        })
        .detach();
    return true;
}

class juce_desktop_t : public rc_desktop_t
{
public:
    std::string clipboard_text() override { return juce::SystemClipboard::getTextFromClipboard().toStdString(); }

    void copy_to_clipboard(const std::string& text) override
    {
        juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(text.c_str()));
    }

    bool open_url(const std::string& url) override { return shared::open_url_in_browser(url); }

    bool open_folder(const std::string& path) override
    {
        if (!is_openable_folder(path))
        {
            lgr_dbg(lgr_area_ui, "rc_desktop_t::open_folder - not a local folder, not opened: %s\n", path.c_str());
            return false;
        }
        return spawn_xdg_open(path);
    }

    void ask_yes_no(const std::string& title, const std::string& text, juce::Component* owner,
                    std::function<void(bool)> done) override
    {
        // Asynchronous: a plug-in must never run a modal loop inside the host. The answer is
        // dropped when the owner has gone in the meantime.
        juce::Component::SafePointer<juce::Component> safe(owner);
        auto* callback = juce::ModalCallbackFunction::create(
            [safe, had_owner = owner != nullptr, f = std::move(done)](int result)
            {
                if (f && (!had_owner || safe != nullptr))
                    f(result != 0);
            });
        juce::NativeMessageBox::showYesNoBox(juce::MessageBoxIconType::QuestionIcon,
                                             juce::String::fromUTF8(title.c_str()),
                                             juce::String::fromUTF8(text.c_str()), owner, callback);
    }

    uint32_t now_ms() const override { return juce::Time::getMillisecondCounter(); }
};

std::shared_ptr<rc_desktop_t>& current()
{
    static std::shared_ptr<rc_desktop_t> s_current;
    return s_current;
}
} // namespace

bool rc_desktop_t::is_openable_folder(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    return juce::File(juce::String::fromUTF8(path.c_str())).isDirectory();
}

rc_desktop_t& rc_desktop_t::get()
{
    static juce_desktop_t s_default;
    const auto& c = current();
    return c ? *c : static_cast<rc_desktop_t&>(s_default);
}

std::shared_ptr<rc_desktop_t> rc_desktop_t::install(std::shared_ptr<rc_desktop_t> d)
{
    auto previous = std::move(current());
    current() = std::move(d);
    return previous;
}
