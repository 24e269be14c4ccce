// A broken "config.json" never takes the host down: a transmitter and a receiver
// bundle are loaded in a host process of their own, with and without a display,
// and must keep running with the defaults while the error is reported, in the
// instance's log too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/tr_temp_home.h"

// Each combination of bundle, broken text and display setting gets a fresh temporary home, into
// which the test writes the configuration before it spawns the probe. The child's environment
// points into that home, so its settings and logs land there. The helper waits for the child, then
// hands back its exit state and captured stderr. The test checks those first, then searches the
// log files left under the state folder.
extern char** environ;

namespace
{
// The defaults describe a child that never started, so a failed spawn fails the exit checks
// without a separate error path.
struct probe_result_t
{
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string err;
};

// Runs the probe host on the bundle with HOME (and the state and runtime
// folders) inside `home`; without `display`, DISPLAY and WAYLAND_DISPLAY are
// left out of its environment.
probe_result_t run_probe(const char* bundle, const std::filesystem::path& home, bool display)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
    {
        const std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        // Inherited values are dropped so the ones appended below are the sole entries of their
        // name. XDG_CONFIG_HOME is not set again, so the developer's own configuration folder
        // cannot leak in.
        if (name == "HOME" || name == "XDG_STATE_HOME" || name == "XDG_RUNTIME_DIR" || name == "XDG_CONFIG_HOME" ||
            (!display && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")))
            continue;
        env.push_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    env.push_back("XDG_RUNTIME_DIR=" + home.string());
    // Filled only once env is complete: these pointers refer to its strings, and a later push_back
    // could move them.
    std::vector<char*> envp;
    for (auto& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    const std::string err_file = (home / "probe.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stderr goes to a file, not a pipe, so a child that writes a lot cannot block while the
    // parent sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string probe = SONVIA_BUNDLE_PROBE;
    std::string path = bundle;
    std::string ms = "300";
    char* argv[] = {probe.data(), path.data(), ms.data(), nullptr};
    pid_t pid = -1;
    probe_result_t r;
    const int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    // The exit status means something only after a normal exit. A child killed by signal 11 gives
    // exited false, code -1 and signal 11.
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::ifstream in(err_file, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}
} // namespace

TEST(plugin_bundle_config, a_broken_config_is_reported_and_the_host_keeps_running)
{
    const struct
    {
        const char* what;
        const char* text;
    } files[] = {
        {"malformed JSON", R"({"host": "localhost", "port": )"},
        {"wrongly typed keys", R"({"use_https": "yes", "port": 8080, "lgr_area": [1]})"},
    };
    const struct
    {
        const char* name;
        const char* binary;
    } bundles[] = {{"Sonvia", SONVIA_FX_BINARY}, {"Sonvia Receiver", SONVIA_RECEIVER_BINARY}};
    // The run without a display always happens; the other needs DISPLAY in the test's own
    // environment. That makes four runs, or eight with it.
    std::vector<bool> displays = {false};
    if (std::getenv("DISPLAY") != nullptr)
        displays.push_back(true);
    for (const auto& b : bundles)
        for (const auto& f : files)
            for (const bool display : displays)
            {
                SCOPED_TRACE(std::string(b.name) + ", " + f.what +
                             (display ? ", with a display" : ", without a display"));
                tr_temp_home_t home;
                const auto dir = home.path / ".config" / "com.kestrova.sonvia";
                std::filesystem::create_directories(dir);
                // The temporary stream closes at the end of this statement, so the text is on disk
                // before the probe starts.
                std::ofstream(dir / "config.json") << f.text;

                const probe_result_t r = run_probe(b.binary, home.path, display);
                EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_NE(r.err.find("probe: host survived"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("config_t::read_from_file exception during reading file: "), std::string::npos)
                    << r.err;
                // ... and in the instance's log.
                std::string log;
                // Every file in the folder is joined, so no log name is assumed. A missing folder
                // makes the iterator throw, which also fails the test.
                for (const auto& entry :
                     std::filesystem::directory_iterator(home.path / "state" / "com.kestrova.sonvia"))
                {
                    std::ifstream in(entry.path(), std::ios::binary);
                    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                // The log's wording has a space before the colon and the stderr one above does
                // not, so the two strings are not interchangeable.
                EXPECT_NE(log.find("config_t::read_from_file exception during reading file : "), std::string::npos)
                    << log;
            }
}
