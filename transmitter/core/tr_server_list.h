#pragma once
// Fetching the relay server list for a transmitter session core.
//
// The list comes from the coordinator's server-list address (with the
// configured additional server appended) and replaces the session core's
// `server_list` whole; the reply finds its session core through the key
// registry and is dropped when the instance is gone. Each fetch's key is
// released with its reply, so fetching never grows the registry.

#include <functional>
#include <string>

#include "transmitter/client/account_replies.h"

class base_tr_processor_t;

/// Called on the message thread with the new list and the chosen server's
/// address, while `server_mx` is held: it must not call set_server or take
/// that lock.
using tr_server_list_callback_t = std::function<void(const server_list_t& list, const std::string& agent_host_hint)>;

/// Starts a fetch for p and returns at once (message thread).
void tr_update_server_list(base_tr_processor_t& p, tr_server_list_callback_t callback);
