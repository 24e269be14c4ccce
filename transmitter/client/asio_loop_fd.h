#pragma once
// asio_loop_fd: a descriptor that becomes readable when an asio event loop has
// socket or timer work ready, so a thread that runs many loops by polling them
// can sleep on all of them at once (in epoll) instead of polling at an interval.
//
// It is the loop's own epoll descriptor: a socket that becomes readable or
// writable, an expired timer, or a stop of the loop makes it ready. Handlers
// queued by other threads (asio::post) do not: asio only signals them to a
// thread that is inside the loop, so whoever queues work for a polled loop
// must also wake its polling thread.
//
// The descriptor belongs to the loop: never close it; it is valid as long as
// the loop lives.

#include <boost/asio/io_context.hpp>

int asio_loop_fd(boost::asio::io_context& loop);
