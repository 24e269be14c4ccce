// The built service binary, started as a user would start it by hand.

#include "tests/plug-in/sonvia-talkback-xpc/tb_test_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the service as a child process whose runtime folder is a temporary one, talks to it over
// its socket and checks its exit codes. The child's environment is copied from this process with
// one variable replaced. The second copy must start while the first still listens, and the first
// is terminated last.
extern char** environ;

using namespace tb_test;

namespace
{

// Runs the binary with XDG_RUNTIME_DIR pointing at runtime_dir.
pid_t spawn_service(const std::string& runtime_dir)
{
    std::vector<std::string> env_text{"XDG_RUNTIME_DIR=" + runtime_dir};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0)
            env_text.emplace_back(*e);
    // The pointers refer into env_text, so they are taken only once it is complete; adding a
    // string later could move the others.
    std::vector<char*> env;
    for (auto& s : env_text)
        env.push_back(s.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(SONVIA_TALKBACK_XPC_BINARY), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, SONVIA_TALKBACK_XPC_BINARY, nullptr, nullptr, argv, env.data()) != 0)
        return -1;
    return pid;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 500; ++i)
    {
        // With WNOHANG, waitpid returns 0 while the child runs; 500 rounds of 10 ms allow about 5
        // s. Death by signal maps to 128 plus its number, so an unhandled SIGTERM (15) gives 143,
        // not 0.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

} // namespace

TEST(tb_service_binary, serves_reporters_and_talkback_clients_and_stops_cleanly)
{
    temp_dir_t runtime;
    pid_t pid = spawn_service(runtime.path());
    ASSERT_GT(pid, 0);

    peer_t talkback(runtime.socket_path(), 5000ms);
    ASSERT_TRUE(talkback.connected());
    talkback.send(tb::msg_i_am_talkback_plugin());
    // Waiting for this reply ensures the registration was handled before the reporter sends
    // anything.
    EXPECT_TRUE(talkback.list_sessions().empty());

    {
        // Leaving this scope closes the reporter's connection without a removal message, which
        // must still empty the list.
        peer_t reporter(runtime.socket_path());
        reporter.send(tb::msg_send_session("id-t-Host", "sess", "My Session", true, "https://coord.example"));
        auto push = talkback.next_with(tb::c_session_list);
        ASSERT_TRUE(push);
        EXPECT_EQ(push->at(tb::c_key_sessions),
                  nlohmann::json::parse(R"([{"reporter_id":"id-t-Host","is_transmitter":true,)"
                                        R"("sess_id":"sess","sess_name":"My Session",)"
                                        R"("coord_url":"https://coord.example"}])"));
    }
    auto after_close = talkback.next_with(tb::c_session_list);
    ASSERT_TRUE(after_close);
    EXPECT_TRUE(after_close->at(tb::c_key_sessions).empty());

    struct stat st
    {
    };
    ASSERT_EQ(::stat(runtime.socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second copy finds the first one listening and gives up.
    pid_t second = spawn_service(runtime.path());
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second), 1);

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_NE(::stat(runtime.socket_path().c_str(), &st), 0); // socket removed
}
