#pragma once
// Notices, for the reporting clients of this bundle, when the talkback registry service goes
// away or comes back, so a restarted service hears every client's records at once instead of
// at the client's next report.
//
// One thread ("sv-tb-watch") serves every client of the process; it runs while at least one
// client exists. It sleeps in poll() on:
//   - each client's connection: the service never writes to a reporter, so a readable
//     connection means the service closed it (it stopped or crashed);
//   - for each client without a connection, the folder of its socket path (inotify), for the
//     creation of the socket; while that folder does not exist, its parent, for the folder's.
// Nothing else wakes it: no timer runs while the service stays away. A service binds its
// socket before it listens, so a connection refused while the socket exists is tried again a
// few times, 10 ms apart and doubling, before the thread waits for the next event. Only where
// no folder can be watched does it try on a back-off, from 1 s up to a minute.

#include <memory>
#include <string>

// What the watch asks of a reporting client. Called on the watch thread, with no lock of the
// watch held.
class tb_watch_client_t
{
public:
    virtual ~tb_watch_client_t() = default;
    // The connection to watch; -1 while there is none (the socket is watched for instead); -2
    // when the client is closing and wants nothing more.
    virtual int watched_fd() = 0;
    // The connection closed, the socket appeared or a retry is due: checks the connection,
    // connects again when it is gone and re-reports. True when connected afterwards.
    virtual bool on_watch_event() = 0;
    // The socket path the client connects to.
    virtual const std::string& socket_path() const = 0;
};

class tb_service_watch_t
{
public:
    // The process's watch, started when there was none.
    static std::shared_ptr<tb_service_watch_t> acquire();
    // Stops and joins the thread; only from a thread other than the watch's own.
    ~tb_service_watch_t();

    tb_service_watch_t(const tb_service_watch_t&) = delete;
    tb_service_watch_t& operator=(const tb_service_watch_t&) = delete;

    void add(std::shared_ptr<tb_watch_client_t> client);
    // After this returns no new round of the watch thread takes the client; the round already
    // running may still hold its reference and call it until that round ends, so the client's
    // last reference may go on the watch thread.
    void remove(const tb_watch_client_t* client);
    // A client's connection was made or dropped: look at the clients again. Any thread; takes
    // no lock.
    void changed() noexcept;

    struct state_t;

private:
    tb_service_watch_t();
    void run();

    std::unique_ptr<state_t> m_state;
};
