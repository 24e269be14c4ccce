#pragma once
// ws_counted_connection_t: websocketpp's asio connection transport, writing as it does, and
// telling how many bytes of the write under way the socket has not taken yet; at the end it
// lets the peer close the TCP stream first.
//
// websocketpp moves every message waiting in its queue into the one write it starts, and from
// then on `get_buffered_amount()` no longer counts them, though they may sit in the library for
// seconds while a slow link drains the socket's buffer. A sender that decides from the bytes
// waiting whether the link keeps up (the transmitter's congestion rule) must see those too:
// `unwritten_bytes()` is what of that write the TLS stream has not yet handed to the socket. What
// the socket took is the kernel's to count (queued or in flight).
//
// What still waits in the library's queue is counted here too. The library's own count
// (`get_buffered_amount()`) is written under its write lock by whichever thread sends and by
// the event loop, and read with no lock, so a thread that neither sends nor runs the loop cannot
// read it safely. A sender counts a data message's payload in (`count_queued`) before it hands
// the message to the library; the frame writer counts it out as the message moves into a write.
// Control frames (pongs, the close) are the library's own and never counted.
//
// The write itself is the library's: the same buffers, the same strand, the same completion
// handler; only the progress of the composed write is recorded on the way.
//
// The end of a connection is the library's TLS shutdown, then this end of the TCP stream is shut
// and what the peer still sends is read and dropped until the peer closes its side; only then
// does the library drop the socket. The library stops reading the moment it sends a close
// frame for a protocol error (1009 for a message over the limit) and does not wait for the
// answer, while the peer may still be sending the rest of that message: a socket closed with
// bytes unread resets the connection, and a peer that meets the reset before it has read the
// close frame never learns why the connection ended (it sees 1006).

#include <atomic>
#include <cstddef>
#include <vector>

#include <boost/asio/write.hpp>
#include <websocketpp/transport/asio/connection.hpp>

template <typename transport_config>
class ws_counted_connection_t : public websocketpp::transport::asio::connection<transport_config>
{
    using base = websocketpp::transport::asio::connection<transport_config>;

public:
    using base::async_write; // the handshake's single-buffer write stays the library's
    using base::base;

    // websocketpp's end of the connection: the TLS shutdown, then the drain described above,
    // for at most the library's own shutdown time, then `callback` with the shutdown's result.
    void async_shutdown(websocketpp::transport::shutdown_handler callback)
    {
        auto self = websocketpp::lib::static_pointer_cast<ws_counted_connection_t>(this->get_shared());
        base::async_shutdown(
            [self, callback](const websocketpp::lib::error_code& ec)
            {
                // A peer that let the TLS shutdown time out sends nothing to wait for.
                if (ec == websocketpp::transport::error::timeout)
                    callback(ec);
                else
                    self->drain_until_peer_closes(ec, callback);
            });
    }

    // Bytes of the write under way not yet taken by the socket (0 when no write is under way).
    // Written on the event loop, read from any thread.
    std::size_t unwritten_bytes() const noexcept { return m_unwritten.load(std::memory_order_relaxed); }

    // Payload bytes of data messages counted in and not yet moved into a write. Any thread.
    std::size_t queued_bytes() const noexcept { return m_queued.load(std::memory_order_relaxed); }
    // A data message of `bytes` payload bytes is about to be handed to the library; uncount it
    // when the library refuses it.
    void count_queued(std::size_t bytes) noexcept { m_queued.fetch_add(bytes, std::memory_order_relaxed); }
    void uncount_queued(std::size_t bytes) noexcept { take_queued(bytes); }

    // websocketpp's frame writer: one write of every buffer, in order, then `handler`.
    void async_write(const std::vector<websocketpp::transport::buffer>& bufs,
                     websocketpp::transport::write_handler handler)
    {
        std::size_t total = 0;
        m_out.clear();
        for (const auto& b : bufs)
        {
            m_out.push_back(boost::asio::buffer(b.buf, b.len));
            total += b.len;
        }
        m_unwritten.store(total, std::memory_order_relaxed);
        take_queued(data_payload_bytes(bufs));

        auto self = websocketpp::lib::static_pointer_cast<ws_counted_connection_t>(this->get_shared());
        // Asked before each step of the write with what has gone so far: records it, and asks
        // for the rest (at most asio's usual step) until an error ends the write.
        auto progress = [self, total](const boost::system::error_code& ec, std::size_t written) -> std::size_t
        {
            self->m_unwritten.store(written < total ? total - written : 0, std::memory_order_relaxed);
            return ec ? 0 : c_step_bytes;
        };
        auto done = [self, handler](const boost::system::error_code& ec, std::size_t written)
        {
            self->m_unwritten.store(0, std::memory_order_relaxed);
            self->m_out.clear();
            self->handle_async_write(handler, ec, written);
        };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant" // Boost's own default argument
        if (const auto strand = this->get_strand())
            boost::asio::async_write(this->get_socket(), m_out, progress, strand->wrap(done));
        else
            boost::asio::async_write(this->get_socket(), m_out, progress, done);
#pragma GCC diagnostic pop
    }

private:
    static constexpr std::size_t c_step_bytes = 65536;
    static constexpr std::size_t c_drain_bytes = 16384;

    void drain_until_peer_closes(const websocketpp::lib::error_code& shutdown_ec,
                                 const websocketpp::transport::shutdown_handler& callback)
    {
        // The FIN comes after everything sent before it, so the peer reads the close frame
        // first. A socket that cannot be shut (never connected, already reset) has nothing
        // more to hear.
        boost::system::error_code ec;
        this->get_raw_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        if (ec)
        {
            callback(shutdown_ec);
            return;
        }
        auto self = websocketpp::lib::static_pointer_cast<ws_counted_connection_t>(this->get_shared());
        // Ends the read below, which then calls back.
        const auto timer = this->set_timer(transport_config::timeout_socket_shutdown,
                                           [self](const websocketpp::lib::error_code& timer_ec)
                                           {
                                               if (timer_ec == websocketpp::transport::error::operation_aborted)
                                                   return;
                                               boost::system::error_code ignored;
                                               self->get_raw_socket().cancel(ignored);
                                           });
        m_drain.resize(c_drain_bytes);
        drop_input(timer, shutdown_ec, callback);
    }

    // Reads and drops until the peer closes its side, the stream fails or `timer` cancels the read.
    void drop_input(const typename base::timer_ptr& timer, const websocketpp::lib::error_code& shutdown_ec,
                    const websocketpp::transport::shutdown_handler& callback)
    {
        auto self = websocketpp::lib::static_pointer_cast<ws_counted_connection_t>(this->get_shared());
        auto done = [self, timer, shutdown_ec, callback](const boost::system::error_code& ec, std::size_t)
        {
            if (!ec)
            {
                self->drop_input(timer, shutdown_ec, callback);
                return;
            }
            timer->cancel();
            std::vector<char>().swap(self->m_drain);
            callback(shutdown_ec);
        };
        auto& socket = this->get_socket().next_layer(); // under the TLS stream: bytes dropped unread
        if (const auto strand = this->get_strand())
            socket.async_read_some(boost::asio::buffer(m_drain), strand->wrap(done));
        else
            socket.async_read_some(boost::asio::buffer(m_drain), done);
    }

    // The library's frame writer hands each message as two buffers, its header then its
    // payload; the header's first byte carries the opcode (0-2: a data frame).
    static std::size_t data_payload_bytes(const std::vector<websocketpp::transport::buffer>& bufs) noexcept
    {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i + 1 < bufs.size(); i += 2)
            if (bufs[i].len > 0 && (static_cast<unsigned char>(bufs[i].buf[0]) & 0x0f) <= 0x2)
                bytes += bufs[i + 1].len;
        return bytes;
    }

    // Less `bytes`, never below 0 (a client that counts nothing in, as the receiver's).
    void take_queued(std::size_t bytes) noexcept
    {
        std::size_t now = m_queued.load(std::memory_order_relaxed);
        while (bytes != 0 &&
               !m_queued.compare_exchange_weak(now, now > bytes ? now - bytes : 0, std::memory_order_relaxed))
        {
        }
    }

    std::vector<boost::asio::const_buffer> m_out; // the write under way's buffers (event loop)
    std::vector<char> m_drain;                    // what the peer sends after the end (event loop)
    std::atomic<std::size_t> m_unwritten{0};
    std::atomic<std::size_t> m_queued{0};
};
