/*
 * Opens a link's page on a click, either at once or after a provider has supplied one more query
 * parameter. Both paths end in the same helper, which skips an empty URL.
 */
#include "gui_components/widgets/hyper_link.h"

#include "gui_components/platform/url_opener.h"
#include "gui_components/widgets/focus_ring.h"

namespace
{
void open_if_not_empty(const juce::URL& url)
{
    // true keeps the query part, which holds the provider's parameter.
    const auto text = url.toString(true);
    if (text.isNotEmpty())
        shared::open_url_in_browser(text.toStdString());
}
} // namespace

hyper_link_t::hyper_link_t(const juce::String& text, const juce::URL& url)
    : juce::HyperlinkButton(text, url), block_t(this)
{
}

hyper_link_t::~hyper_link_t() = default;

void hyper_link_t::clicked()
{
    if (param_provider)
    {
        // The provider may answer later (after a request); the completion keeps its own copy of
        // the URL so that it never reaches back into a link that is gone by then.
        const juce::URL url = getURL();
        param_provider(
            [url](const param_t& param)
            {
                // An empty key is the provider's way to open nothing.
                if (param.first.isEmpty())
                    return;
                open_if_not_empty(url.withParameter(param.first, param.second));
            });
        return;
    }
    open_if_not_empty(getURL());
}

void hyper_link_t::paint(juce::Graphics& g)
{
    juce::HyperlinkButton::paint(g);
    if (hasKeyboardFocus(false))
        gui::draw_focus_ring(g, *this, getWidth(), getHeight());
}

void hyper_link_t::copy_parameters(const hyper_link_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    param_provider = tmpl->param_provider;
    setBounds(tmpl->getBounds());
    link_font = tmpl->link_font;
    link_justification = tmpl->link_justification;
    // false keeps JUCE from scaling the font to the link's height.
    setFont(link_font, false, juce::Justification(link_justification));
    repaint();
    // Replaces the width copied with the bounds by that of this link's own text, so it has to
    // follow setBounds and setFont.
    changeWidthToFitText();
    if (tmpl->isColourSpecified(juce::HyperlinkButton::textColourId))
        setColour(juce::HyperlinkButton::textColourId, tmpl->findColour(juce::HyperlinkButton::textColourId));
}
