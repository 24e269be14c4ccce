#pragma once
// Talkback reporting client: tells the user's talkback registry service which
// streaming session this plug-in instance is in, so talkback clients on the
// machine can list the live sessions. Every plug-in instance (transmitters and
// the receiver) owns one.
//
// Reporting is best effort. Nothing comes back from the service, no call ever
// waits for it, and a missing service only costs a log line: the plug-in works
// the same without it. The connection is a local Unix socket. When the service
// goes away (its end of the connection closes) or was not running, the
// bundle's watch thread (tb_service_watch.h) notices it coming back and this
// client connects again and sends every record it holds at once, so a
// restarted service learns the current state without waiting for a status
// change; a report made meanwhile does the same. Closing the connection
// (destruction) withdraws this instance's entries from the registry.
//
// Threads: every operation may run on any thread (the session core reports
// from its client's network thread and from the message thread). A call takes
// this client's own mutex and makes only non-blocking socket calls; never call
// it from the audio thread.

#include <memory>
#include <string>

struct tb_session_reporter_impl_t;
class tb_service_watch_t;

class tb_session_reporter_t
{
public:
    // Connects to the service on the user's default socket.
    tb_session_reporter_t();
    // Connects to the service at socket_path (tests use a private one).
    explicit tb_session_reporter_t(std::string socket_path);
    // Closes the connection; the service then drops what this client reported.
    ~tb_session_reporter_t();

    tb_session_reporter_t(const tb_session_reporter_t&) = delete;
    tb_session_reporter_t& operator=(const tb_session_reporter_t&) = delete;

    // Creates the local record of reporter_id when absent and sets its flag.
    // Sends nothing: the service hears of the reporter with its first session.
    void i_was_born(const std::string& reporter_id, bool is_transmitter);

    // The reporter's session is up. Sends "sendSession" when the session id or
    // name differ from the last report (a change of coord_url alone is not
    // sent); an unchanged report still reconnects to a service that went
    // away, with the full report. Logs and does nothing for a reporter
    // without i_was_born.
    void my_session(const std::string& reporter_id, const std::string& sess_id, const std::string& sess_name,
                    const std::string& coord_url);

    // The reporter lost its session: clears id and name and sends
    // "reporterHasNoSession" when it had one.
    void i_have_no_session(const std::string& reporter_id);

    // The reporter's instance is going away: sends "reporterRemoved" and
    // drops the record.
    void reporter_removed(const std::string& reporter_id);

    // The reporting step that ends every connection status change of a session
    // core. has_session: the transmitter's client is connected and authorised,
    // or the receiver's client is connected and has a session name. The first
    // time has_session holds, talkback_registered is set and the record made;
    // from then on the session or its absence is reported.
    void report_status(const std::string& reporter_id, bool is_transmitter, bool& talkback_registered, bool has_session,
                       const std::string& sess_id, const std::string& sess_name, const std::string& coord_url);

    // First step of a session core's destructor: removes the reporter when it
    // had registered. An instance that never had a session sends nothing.
    void report_removal(const std::string& reporter_id, bool talkback_registered);

private:
    std::shared_ptr<tb_service_watch_t> m_watch;
    std::shared_ptr<tb_session_reporter_impl_t> m_impl;
};
