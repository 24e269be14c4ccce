#pragma once
// The kit's menu button: a text button without text (windows give it an icon) that opens a menu
// of custom rows (popup_item_t). The newest item is the top row.
//
// A hint row (keep_open) reopens the menu instead of being chosen. In a deletable menu a row
// pressed with Ctrl (the command key) and no other modifier runs its action, is removed, the
// menu reopens and listeners hear index -1 with the removed row's text. Choices are reported to
// popup_menu_listener_t observers after the item's action.
//
// The open menu window is kept above the plug-in window. Openings are scheduled 100 ms after a
// click, from the message loop; every delayed callback checks that the button still exists.
// Message thread only.

#include "gui_components/widgets/popup_item.h"
#include "gui_components/widgets/text_button.h"

#include <functional>
#include <memory>
#include <vector>

class popup_menu_t;

/// Observer of a menu's choices. Not owned by the menu: it must outlive the button.
class popup_menu_listener_t
{
public:
    virtual ~popup_menu_listener_t() = default;

    /// index: the row's position among the items, oldest first (-1 after a deletion).
    virtual void item_selected(const popup_menu_t* menu, int index, const juce::String& text) = 0;
};

class popup_menu_t : public text_button_t
{
public:
    struct item_t
    {
        juce::String text;
        bool keep_open = false;           ///< a hint row
        std::shared_ptr<block_t> content; ///< extra content of the row, may be null
        std::function<void()> action;     ///< may be empty
    };

    /// menu_background: the popup menu's background colour.
    popup_menu_t(const juce::String& name, juce::Colour menu_background);
    ~popup_menu_t() override;

    /// Removes an item with the same text, appends the new one and rebuilds the menu.
    void add_item(const juce::String& text, bool keep_open, std::function<void()> action = {},
                  std::shared_ptr<block_t> content = nullptr);

    /// Adds one row to the menu with the given id and the text as its title.
    void create_item(const juce::String& text, bool hint_row, std::shared_ptr<block_t> content, int id);

    /// Schedules the opening in 100 ms unless one is pending or the menu is open.
    void show();

    /// Appends a listener once (null ignored).
    void add_listener(popup_menu_listener_t* listener);

    /// Restyles every row (now and at every rebuild) with these values.
    void set_item_style(juce::Colour text, juce::Colour background, const juce::Font& font, int justification);

    /// Presses on the button (and its direct children) open the menu; presses on rows note a
    /// Ctrl-press for deletion. A disabled button ignores them.
    void mouseDown(const juce::MouseEvent& e) override;
    void enablementChanged() override;

    /// Shows the menu now (the scheduled step of show).
    void open_menu();

    /// What the menu reports: the chosen row's id, 0 when dismissed.
    void menu_result(int id);

    bool deletable = false;
    int delete_item_id = 0;
    juce::PopupMenu menu;
    bool menu_open = false;
    std::vector<item_t> items;
    bool item_style_set = false;
    juce::Colour item_text_colour;
    juce::Colour item_background_colour;
    juce::Font item_font;
    int item_justification = juce::Justification::left;
    juce::LookAndFeel_V3 menu_lf;
    std::vector<popup_menu_listener_t*> listeners;

private:
    void rebuild_menu();
    void schedule_opening();

    juce::Component::SafePointer<juce::Component> menu_window;
};
