// Relay server list of the transmitter session core.

#include "transmitter/core/tr_server_list.h"

#include <mutex>
#include <utility>

#include "common/config.h"
#include "transmitter/client/auth.h"
#include "transmitter/core/base_tr_processor.h"
#include "transmitter/core/tr_key_registry.h"

void tr_update_server_list(base_tr_processor_t& p, tr_server_list_callback_t callback)
{
    const uint64_t key = base_tr_processor_t::gen_key(&p);
    auto on_reply = [key, callback = std::move(callback)](const server_list_t& list)
    {
        // Keys are never handed out twice, so this one has no further use.
        base_tr_processor_t* target = tr_key_registry::take(key);
        if (target == nullptr)
            return; // the instance is gone
        std::lock_guard<std::mutex> lock(target->server_mx);
        target->server_list = list;
        if (callback)
            callback(target->server_list, target->agent_host_hint);
    };
    // The request reads the configuration when it starts; this snapshot outlives that.
    const auto config = g_config.get();
    auth_t::get_server_list_async(*config, std::move(on_reply));
}
