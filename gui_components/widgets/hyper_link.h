#pragma once
// The kit's link: a juce::HyperlinkButton with the layout mix-in that can ask its owner for one
// extra query parameter (a sign-in token, say) before it opens the page.

#include "gui_components/layout/component.h"

#include <utility>

class hyper_link_t : public juce::HyperlinkButton, public block_t
{
public:
    using param_t = std::pair<juce::String, juce::String>;
    using completion_fn = std::function<void(const param_t&)>;

    hyper_link_t(const juce::String& text, const juce::URL& url);
    ~hyper_link_t() override;

    /// With a param_provider: hands it a completion and does nothing else. The completion, when
    /// called with a non-empty key, opens the URL (as it was at the click) with key = value
    /// added. Without a provider: opens the URL. Only http and https URLs are opened, through
    /// xdg-open (shared::open_url_in_browser).
    void clicked() override;

    /// The normal hyperlink painting, then the focus ring while the link has keyboard focus.
    void paint(juce::Graphics& g) override;

    /// Takes the template's provider, bounds, font and justification, fits the width to the text
    /// and takes its explicitly set text colour. A null template does nothing.
    void copy_parameters(const hyper_link_t* tmpl);

    juce::Font link_font;
    int link_justification = juce::Justification::centred;
    std::function<void(completion_fn)> param_provider;
};
