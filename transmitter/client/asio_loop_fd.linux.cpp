#include "transmitter/client/asio_loop_fd.h"

#include <type_traits>

#include <boost/asio/detail/reactor.hpp>

namespace
{
using reactor_t = boost::asio::detail::reactor;
static_assert(std::is_same<reactor_t, boost::asio::detail::epoll_reactor>::value,
              "the event loops are expected to wait in epoll on Linux");

// asio keeps the reactor's epoll descriptor private and offers no accessor.
// An explicit instantiation may name a private member, so this template hands
// out a pointer to it; the descriptor is only waited on, never used otherwise.
struct epoll_fd_member_t
{
    using type = int reactor_t::*;
    friend type member_pointer(epoll_fd_member_t);
};

template <typename Tag, typename Tag::type Member>
struct expose_member_t
{
    friend typename Tag::type member_pointer(Tag) { return Member; }
};

template struct expose_member_t<epoll_fd_member_t, &reactor_t::epoll_fd_>;
} // namespace

int asio_loop_fd(boost::asio::io_context& loop)
{
    // Made here when the loop has no socket or timer yet; asio would make the
    // same one with its first socket.
    reactor_t& reactor = boost::asio::use_service<reactor_t>(loop);
    return reactor.*member_pointer(epoll_fd_member_t{});
}
