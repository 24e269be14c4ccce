// sonvia-talkback-xpc: the per-user talkback registry service.
// Started by the systemd user unit, or by hand; it takes no arguments and
// listens on the user's socket until SIGTERM or SIGINT.

#include "plug-in/sonvia-talkback-xpc/tb_service.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{

tb::tb_service_t* s_service = nullptr;

void on_signal(int)
{
    if (s_service)
        s_service->stop();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
    {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: %s\n"
                     "Keeps the session reports of this user's Sonvia plug-ins and sends the\n"
                     "list to talkback clients. Listens on %s\n",
                     argv[0], tb::default_socket_path().c_str());
        return help ? 0 : 2;
    }

    // Writes to a peer that went away must fail, not kill the service.
    std::signal(SIGPIPE, SIG_IGN);

    tb::tb_service_t service;
    std::string why;
    if (!service.open(&why))
    {
        std::fprintf(stderr, "sonvia-talkback-xpc: cannot listen: %s\n", why.c_str());
        return 1;
    }
    s_service = &service;
    struct sigaction sa
    {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::fprintf(stderr, "sonvia-talkback-xpc: listening on %s\n", service.socket_path().c_str());
    service.run();
    s_service = nullptr;
    std::fprintf(stderr, "sonvia-talkback-xpc: stopped\n");
    return 0;
}
