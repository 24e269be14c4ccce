#pragma once
// Wire protocol between the talkback registry service and its peers (the
// plug-ins' reporting clients and talkback clients).
//
// Transport: a per-user Unix-domain stream socket. Every message is one
// compact JSON object on one line ("\n" ends it), at most c_max_line_bytes
// long. The object carries the method name under "method" and the method's
// arguments under the keys below:
//
//   peer -> service
//     {"method":"newReporterAppeared","reporter_id":s,"is_transmitter":b}
//     {"method":"sendSession","reporter_id":s,"sess_id":s,"sess_name":s,
//      "is_transmitter":b,"coord_url":s}
//     {"method":"reporterHasNoSession","reporter_id":s}
//     {"method":"reporterRemoved","reporter_id":s}
//     {"method":"listSessions"}        answered by the service with
//                                      {"method":"listSessions","sessions":[...]}
//     {"method":"iAmTalkbackPlugin"}   this connection is a talkback client
//   service -> talkback client, whenever the registry changes
//     {"method":"sessionList","sessions":[...]}
//
// A session list holds one object per registry entry, in registry order, with
// "reporter_id" and "is_transmitter" always and "sess_id", "sess_name",
// "coord_url" only when the entry has them.
//
// Closing the connection withdraws every entry reported over it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

namespace tb
{

// Name of the service; the socket file carries it.
inline constexpr const char* c_service_name = "com.kestrova.sonvia-talkback-xpc";

inline constexpr const char* c_key_method = "method";
inline constexpr const char* c_new_reporter_appeared = "newReporterAppeared";
inline constexpr const char* c_send_session = "sendSession";
inline constexpr const char* c_reporter_has_no_session = "reporterHasNoSession";
inline constexpr const char* c_reporter_removed = "reporterRemoved";
inline constexpr const char* c_list_sessions = "listSessions";
inline constexpr const char* c_i_am_talkback_plugin = "iAmTalkbackPlugin";
inline constexpr const char* c_session_list = "sessionList";

inline constexpr const char* c_key_reporter_id = "reporter_id";
inline constexpr const char* c_key_is_transmitter = "is_transmitter";
inline constexpr const char* c_key_sess_id = "sess_id";
inline constexpr const char* c_key_sess_name = "sess_name";
inline constexpr const char* c_key_coord_url = "coord_url";
inline constexpr const char* c_key_sessions = "sessions";

// Longest accepted line, line end excluded.
inline constexpr std::size_t c_max_line_bytes = 64 * 1024;

// One registry entry as it travels in a session list.
struct reporter_info_t
{
    std::string reporter_id;
    std::optional<std::string> sess_id;
    std::optional<std::string> sess_name;
    std::optional<std::string> coord_url;
    bool is_transmitter = false;

    bool operator==(const reporter_info_t& o) const;
};

nlohmann::json entry_to_json(const reporter_info_t& entry);

// Reads one list entry or the arguments of "newReporterAppeared"/"sendSession".
// Throws std::invalid_argument when "reporter_id" is not a string or another
// key has the wrong type (absent or null optional keys are "not set").
reporter_info_t entry_from_json(const nlohmann::json& j);

std::vector<reporter_info_t> list_from_json(const nlohmann::json& sessions);

nlohmann::json msg_new_reporter_appeared(const std::string& reporter_id, bool is_transmitter);
nlohmann::json msg_send_session(const std::string& reporter_id, const std::string& sess_id,
                                const std::string& sess_name, bool is_transmitter, const std::string& coord_url);
nlohmann::json msg_reporter_has_no_session(const std::string& reporter_id);
nlohmann::json msg_reporter_removed(const std::string& reporter_id);
nlohmann::json msg_list_sessions();
nlohmann::json msg_i_am_talkback_plugin();
// method is c_list_sessions (a reply) or c_session_list (a push).
nlohmann::json msg_sessions(const char* method, nlohmann::json sessions);

// Compact text plus "\n". Invalid UTF-8 in strings is replaced, never thrown.
std::string encode_line(const nlohmann::json& message);

// Splits a byte stream into lines. A line longer than the limit is skipped up
// to its line end and reported once through on_overlong.
class line_reader_t
{
public:
    explicit line_reader_t(std::size_t max_line_bytes = c_max_line_bytes);

    void feed(const char* data, std::size_t size, const std::function<void(std::string&& line)>& on_line,
              const std::function<void()>& on_overlong);

    // Memory held for an unfinished line.
    std::size_t buffered_bytes() const { return m_buf.capacity(); }

private:
    std::size_t m_max;
    std::string m_buf;
    bool m_skipping = false;
};

// Where the service listens for the current user:
// $XDG_RUNTIME_DIR/com.kestrova.sonvia-talkback-xpc when that folder is a
// private folder of this user, otherwise
// /tmp/sonvia-talkback-<uid>/com.kestrova.sonvia-talkback-xpc.
std::string default_socket_path();

// The folder part of a socket path.
std::string socket_folder(const std::string& socket_path);

// True when dir is a real folder (not a link) owned by this user that no other
// user can enter; otherwise false with the reason in *why.
bool is_private_dir(const std::string& dir, std::string* why = nullptr);

// Creates dir with mode 0700 when it is missing, then checks it as above.
bool ensure_private_dir(const std::string& dir, std::string* why = nullptr);

// The user id of the process at the other end of a connected Unix socket.
bool peer_uid(int fd, uid_t& uid);

// Fills a Unix socket address; false when the path does not fit.
bool fill_unix_address(const std::string& path, struct sockaddr_un& addr);

} // namespace tb
