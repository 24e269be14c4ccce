#pragma once
// user_list_t: the transmitter window's list of listeners ("authorization_list").
//
// One row per listener of the current session: an Allow/Disconnect button and the listener's
// name. With listener approval on, a new listener waits (its button blinks) until the user
// allows it; each decision goes to the relay as "p2s_chat_authorize_user" through `send_chat`,
// which the window installs. The rows follow the chat and admission messages the relay sends
// (on_message, run on the message thread by the window's job queue).
//
// A row's button reads "Allow" with a white 2-pixel border while the listener waits and
// "Disconnect" with a red one once it is allowed; its toggle state is the row's `allowed`.
//
// Message thread only. A message of the wrong shape (not an object, a field of another type)
// throws nlohmann::json's type error from on_message; rows changed before that stay changed and
// the caller logs the error.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_components/layout/component.h"
#include "gui_components/widgets/label.h"
#include "gui_components/widgets/text_button.h"

class user_list_t : public component_t, public juce::Timer
{
public:
    /// One listener.
    struct user_t
    {
        std::string display_name = "Unknown";
        std::string user_web_id;
        int num_instances = 1;
        bool allowed = false;
        component_t row;
        text_button_t auth_btn{"auth_btn"};
        label_t label{"", ""};
    };
    using user_ptr = std::shared_ptr<user_t>;

    explicit user_list_t(const juce::String& name);
    ~user_list_t() override;

    /// Styles and shows a row that is already in `users`, below the others.
    void add_user(const user_ptr& user);
    /// Removes one row.
    void remove_user(std::vector<user_ptr>::iterator it);
    /// Removes every row and stops the blinking.
    void clear_list();
    /// Admits every waiting listener, in row order, telling the relay each time.
    void allow_all();
    /// Sends "p2s_chat_authorize_user" for the row (nothing without a send callback).
    void send_auth_state(const user_ptr& user, bool allowed);
    /// Updates the rows from a "s2a_chat_list_users" message.
    void on_s2a_chat_list_users(const nlohmann::json& message);
    /// One chat or admission message from the relay.
    void on_message(const nlohmann::json& message);

    /// Flips the blink phase of the waiting rows.
    void timerCallback() override;

    /// The label text of a listener: the name, and the receiver count when it is 2 or more.
    static std::string label_text(const std::string& name, int num_instances);

    std::vector<user_ptr> users;
    std::function<void(const std::string&)> send_chat;
    std::string own_user_web_id;
    bool request_authorization = false;
    viewport_t viewport;
    component_t content;
    juce::Font row_font;
    juce::Colour list_colour{0};
    int item_height = 17;
    int visible_height = 306;
    int content_width = 196;
    int scrollbar_thickness = 13;
    int button_height = 15;
    int button_width = 60;
    int button_gap = 5;
    text_button_t* allow_all_button = nullptr;
    bool blink_phase = false;

private:
    /// Content and viewport sized for the current rows.
    void refit();
    /// Toggle state, caption and border of a row's button for `allowed`.
    static void show_state(user_t& user);
    user_ptr find(const std::string& user_web_id) const;
    void update_allow_all();
};
