/*
 * Turns relay messages into listener rows and button clicks into decisions sent back. on_message
 * finds or creates the row by its id, changes its fields, lets show_state bring the button in line
 * with `allowed`, and finally updates the "allow all" button. Rows are owned by `users`, while
 * `content` only displays them, so a row is taken out of `content` before its owner lets go. One
 * timer, shared by the whole list, blinks the waiting rows.
 */
#include "transmitter/editor/user_list.h"

#include <algorithm>

#include "common/logger.h"

user_list_t::user_list_t(const juce::String& name) : component_t(name), viewport("viewport"), content("content") {}

user_list_t::~user_list_t()
{
    // No tick may arrive while the rows are going. `content` is declared after `viewport` and is
    // therefore destroyed first, so the viewport lets go of it here.
    stopTimer();
    clear_list();
    viewport.setViewedComponent(nullptr, false);
}

std::string user_list_t::label_text(const std::string& name, int num_instances)
{
    // Counts below 2, zero and negative ones included, give the bare name. "Ann" with 3 becomes
    // "Ann (3)".
    if (num_instances < 2)
        return name;
    return name + " (" + std::to_string(num_instances) + ")";
}

void user_list_t::show_state(user_t& user)
{
    // No notification is sent, because this call only mirrors `allowed` and must not count as a
    // user's decision.
    user.auth_btn.setToggleState(user.allowed, juce::dontSendNotification);
    user.auth_btn.setButtonText(user.allowed ? "Disconnect" : "Allow");
    user.auth_btn.border_thickness = 2.0f;
    user.auth_btn.border_colour = user.allowed ? juce::Colours::red : juce::Colours::white;
    user.auth_btn.repaint();
}

void user_list_t::refit()
{
    // The content takes the full height and the viewport stops at visible_height, which is what
    // makes the list scroll. With the default sizes, 10 rows give 170 for both, while 20 rows give
    // a content height of 340 in a viewport of 306. An empty list shrinks both to height 0.
    const int rows = int(users.size());
    content.setSize(content_width, rows * item_height);
    viewport.setSize(scrollbar_thickness + content_width, std::min(rows * item_height, visible_height));
}

// The row must be in `users` before this call, since refit() takes the row count from there.
void user_list_t::add_user(const user_ptr& user)
{
    // 1. The name.
    auto& label = user->label;
    label.setColour(juce::Label::backgroundColourId, list_colour);
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setJustificationType(juce::Justification::left);
    label.setInterceptsMouseClicks(false, false);
    label.setFont(row_font);
    label.setText(label_text(user->display_name, user->num_instances), juce::dontSendNotification);
    label.setSize(content_width - button_width - button_gap, item_height - 2);

    // 2. The button.
    auto& btn = user->auth_btn;
    btn.setButtonText("Allow");
    btn.focus_colour = list_colour;
    btn.setColour(juce::TextButton::buttonColourId, list_colour);
    btn.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    btn.setColour(juce::TextButton::buttonOnColourId, juce::Colours::red);
    btn.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    btn.setSize(button_width, button_height);
    btn.button_font = row_font;
    btn.radius = float(button_height) * 0.48f;
    btn.corner_mask = rounded_t::corner_top_left | rounded_t::corner_top_right | rounded_t::corner_bottom_right |
                      rounded_t::corner_bottom_left;
    show_state(*user);

    // 3. A click decides for this listener. The row is held weakly: the button lives in the row.
    std::weak_ptr<user_t> weak = user;
    btn.onClick = [this, weak]
    {
        const auto u = weak.lock();
        if (!u)
            return;
        // show_state keeps the toggle state equal to `allowed`, so its opposite is the new
        // decision. The row changes at once, without waiting for an answer from the relay.
        u->allowed = !u->auth_btn.getToggleState();
        show_state(*u);
        send_auth_state(u, u->allowed);
    };

    // 4. The row: button, then the name.
    auto& row = user->row;
    row.setSize(content_width, item_height);
    // The row itself ignores the mouse but lets its children have it, so the button stays
    // clickable.
    row.setInterceptsMouseClicks(false, true);
    btn.layout_kind = block_t::layout_column;
    btn.gap = button_gap;
    row.add_child_block(&btn);
    label.layout_kind = block_t::layout_column;
    label.gap = 0;
    row.add_child_block(&label);

    // 5, 6. Size for the new row count, then the row below the others.
    refit();
    row.layout_kind = block_t::layout_row;
    row.gap = 0;
    content.add_child_block(&row);

    // 7. Waiting rows blink.
    if (!isTimerRunning())
        startTimer(500);
}

// `it` must point at a row, not at end(). Erasing invalidates it and the iterators after it.
void user_list_t::remove_user(std::vector<user_ptr>::iterator it)
{
    // This copy keeps the row and its button alive until the function ends, even when `users` held
    // the last reference.
    const user_ptr user = *it;
    user->auth_btn.onClick = nullptr;
    content.remove_child_block(&user->row);
    users.erase(it);
    if (users.empty())
        stopTimer();
}

void user_list_t::clear_list()
{
    for (const auto& user : users)
    {
        user->auth_btn.onClick = nullptr;
        // `content` was given a plain pointer to the row, so it has to drop it before
        // users.clear() can destroy the row.
        content.remove_child_block(&user->row);
    }
    users.clear();
    stopTimer();
}

void user_list_t::allow_all()
{
    // A copy: sending may not change the rows, but a callback must never invalidate the loop.
    const auto rows = users;
    for (const auto& user : rows)
    {
        // Listeners already admitted are skipped, so the relay gets no second decision for them.
        if (user->allowed)
            continue;
        user->allowed = true;
        show_state(*user);
        send_auth_state(user, true);
    }
}

void user_list_t::send_auth_state(const user_ptr& user, bool allowed)
{
    if (!send_chat)
        return;
    nlohmann::ordered_json js;
    js["message_type"] = "p2s_chat_authorize_user";
    js["user_web_id"] = user->user_web_id;
    js["decision"] = allowed ? "allowed" : "declined";
    send_chat(js.dump());
}

void user_list_t::timerCallback()
{
    // The phase flips even when no row is waiting, which keeps all blinking rows in step. At 500
    // ms a tick, a full blink takes one second.
    blink_phase = !blink_phase;
    for (const auto& user : users)
    {
        // Allowed rows are left alone. Their toggle is on, so they show the "on" colour and not
        // the one changed below.
        if (user->auth_btn.getToggleState())
            continue;
        user->auth_btn.setColour(juce::TextButton::buttonColourId,
                                 blink_phase ? list_colour : juce::Colour(juce::Colours::lightgreen));
    }
}

user_list_t::user_ptr user_list_t::find(const std::string& user_web_id) const
{
    for (const auto& user : users)
        if (user->user_web_id == user_web_id)
            return user;
    return nullptr;
}

void user_list_t::on_s2a_chat_list_users(const nlohmann::json& message)
{
    if (!message.is_object())
        throw nlohmann::json::type_error::create(302, "a listener list must be an object", &message);
    // A missing "users" field reads as an empty array and changes no row. The loop adds and
    // updates rows but removes none that the list leaves out.
    const nlohmann::json users_js = message.value("users", nlohmann::json::array());
    for (const auto& entry : users_js)
    {
        const std::string role = entry.value("role", std::string());
        // Entries without a role are skipped along with transmitters, so neither gets a row.
        if (role.empty() || role == "transmitter")
            continue;
        const bool auth_status = entry.value("auth_status", false);
        const std::string id = entry.value("user_web_id", std::string());
        const int num_instances = entry.value("num_instances", 1);
        // at() throws when "user_meta" is absent. Entries handled before that keep their changes
        // and the rest are not reached.
        std::string name = entry.at("user_meta").value("display_name", std::string());
        if (name.empty())
            name = "Unknown";

        user_ptr user = find(id);
        if (!user)
        {
            user = std::make_shared<user_t>();
            user->user_web_id = id;
            users.push_back(user);
            add_user(user);
        }
        user->display_name = name;
        user->label.setText(label_text(name, num_instances), juce::dontSendNotification);
        user->allowed = auth_status;
        show_state(*user);
    }
    refit();
}

void user_list_t::update_allow_all()
{
    if (!allow_all_button)
        return;
    // An empty list has nobody waiting, so the button is disabled then too.
    const bool waiting = std::any_of(users.begin(), users.end(), [](const user_ptr& u) { return !u->allowed; });
    allow_all_button->setEnabled(waiting);
}

void user_list_t::on_message(const nlohmann::json& message)
{
    const std::string type = message.value("message_type", std::string());
    // Without the field, the present setting stays.
    if (type == "s2p_chat_request_authorization")
        request_authorization = message.value("request_authorization", request_authorization);
    else if (type == "s2a_chat_introduce")
    {
        own_user_web_id = message.value("user_web_id", std::string());
        return;
    }

    // A missing id reads as empty, and so does own_user_web_id until the introduction arrives. The
    // introduction must therefore come first for messages without an id, such as a listener list,
    // to get past the next test.
    const std::string id = message.value("user_web_id", std::string());
    if (id == own_user_web_id)
    {
        // About the transmitter itself: a second instance of ours under the same identity
        // changes the listener list the relay keeps, so ask for it again.
        if (type == "s2a_chat_alter_user" && message.value("num_instances", 0) >= 2)
            send_chat ? send_chat(R"({"message_type":"a2s_chat_list_users"})") : void();
        return;
    }

    if (type == "s2a_chat_new_user")
    {
        auto user = std::make_shared<user_t>();
        user->user_web_id = id;
        users.push_back(user);
        add_user(user);
    }
    else if (type == "s2a_chat_user_disconnected")
    {
        const auto it =
            std::find_if(users.begin(), users.end(), [&](const user_ptr& u) { return u->user_web_id == id; });
        if (it != users.end())
            remove_user(it);
    }
    else if (type == "s2a_chat_alter_user")
    {
        // `a` is the row under the old id and `b` the one under the new id, if there is one. Say
        // "x" becomes "y": with no row "y", row "x" is kept and renamed below; with both present,
        // row "y" is kept and "x" is removed. When neither exists, nothing happens.
        user_ptr a = find(id);
        user_ptr b;
        std::string new_id;
        if (message.contains("new_user_web_id"))
        {
            new_id = message.at("new_user_web_id").get<std::string>();
            b = find(new_id);
        }
        user_ptr kept;
        if (b)
        {
            // The listener got a new identity that already has a row: one row stays.
            if (a && a != b)
            {
                // The count moves over before the old row goes. A "num_instances" field in the
                // same message still overrides it below.
                b->num_instances = a->num_instances;
                remove_user(std::find(users.begin(), users.end(), a));
                refit();
            }
            kept = b;
        }
        else
            kept = a;
        if (kept)
        {
            if (message.contains("user_meta"))
                kept->display_name = message.at("user_meta").value("display_name", kept->display_name);
            if (message.contains("num_instances"))
                kept->num_instances = message.at("num_instances").get<int>();
            // Fields the message leaves out keep the row's present values.
            kept->allowed = message.value("auth_status", kept->allowed);
            show_state(*kept);
            if (!new_id.empty())
                kept->user_web_id = new_id;
            kept->label.setText(label_text(kept->display_name, kept->num_instances), juce::dontSendNotification);
        }
    }
    else if (type == "s2a_chat_list_users")
    {
        // With listener approval off, the list is ignored and the rows stay as they are.
        if (request_authorization)
            on_s2a_chat_list_users(message);
    }
    update_allow_all();
}
