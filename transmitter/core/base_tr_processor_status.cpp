// Status snapshot and server list of the transmitter session core.

#include "transmitter/core/base_tr_processor.h"

tr_uistate_t base_tr_processor_t::uistate() const
{
    // The sign-in data is copied first, under its own lock, which is released before the client is
    // looked at.
    const con_info_t ci = auth_con_info();
    tr_client_flags_t flags;
    if (const std::shared_ptr<ws_client_t> c = client())
    {
        // The held reference makes both flags describe one client; without a client the defaults
        // stay.
        flags.exists = true;
        flags.connected = c->connected.load();
        flags.error = c->error.load();
    }
    return tr_make_uistate(ci, flags);
}

void base_tr_processor_t::update_server_list(tr_server_list_callback_t callback)
{
    tr_update_server_list(*this, std::move(callback));
}
