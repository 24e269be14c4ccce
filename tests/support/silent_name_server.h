#pragma once
// Name lookups as on a machine whose name server never answers: `body` runs in a child
// process with a private mount namespace in which /etc/resolv.conf names a UDP socket on
// loopback that takes queries and never replies (each lookup takes the resolver's time-out,
// minutes here). The child's exit code is returned: `body`'s, or c_silent_dns_unavailable
// when the namespace cannot be made (not root, no mount namespaces), for the caller to skip.
//
// The caller should have started no thread (the child is forked); names looked up must not
// be in the hosts file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace sonvia::test
{
constexpr int c_silent_dns_unavailable = 77;

inline int run_with_silent_name_server(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid < 0)
        return c_silent_dns_unavailable;
    if (pid == 0)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(c_silent_dns_unavailable);
        // A loopback address whose port 53 is free: bound, never read.
        std::string server;
        for (int last = 2; last < 40 && server.empty(); ++last)
        {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            at.sin_addr.s_addr = htonl((127u << 24) | unsigned(last));
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
                server = "127.0.0." + std::to_string(last); // fd stays open for the child's life
            else if (fd >= 0)
                close(fd);
        }
        if (server.empty())
            _exit(c_silent_dns_unavailable);
        char conf_path[] = "/tmp/sv-silent-resolv-XXXXXX";
        const int conf = mkstemp(conf_path);
        const std::string text = "nameserver " + server + "\noptions timeout:30 attempts:5\n";
        char hosts_path[] = "/tmp/sv-silent-nss-XXXXXX";
        const int nss = mkstemp(hosts_path);
        const std::string nss_text = "hosts: files dns\n";
        const bool written = conf >= 0 && nss >= 0 && write(conf, text.data(), text.size()) == ssize_t(text.size()) &&
                             write(nss, nss_text.data(), nss_text.size()) == ssize_t(nss_text.size());
        if (conf >= 0)
            close(conf);
        if (nss >= 0)
            close(nss);
        const bool mounted = written && mount(conf_path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
                             mount(hosts_path, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
        unlink(conf_path);
        unlink(hosts_path);
        if (!mounted)
            _exit(c_silent_dns_unavailable);
        const int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
} // namespace sonvia::test
