/*
 * Asks the kernel through one ioctl and turns a failed or negative answer into zero.
 */
#include "transmitter/client/tcp_unsent_bytes.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

std::size_t tcp_unsent_bytes(int fd) noexcept
{
    if (fd < 0)
        return 0;
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0)
        return 0;
    return static_cast<std::size_t>(unsent);
}
