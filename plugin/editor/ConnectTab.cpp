// The Connect tab's buttons, layout and drawing.
#include "plugin/editor/ConnectTab.h"

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{
// The engine card is centred at a fixed size. Only its width shrinks to fit the tab, so on a short
// tab its top can go negative.
constexpr int engineCardWidth = 520, engineCardHeight = 320;

// Shared by the QR tile's name row and the route's Computer row.
juce::String nameOrDefault (const juce::String& name)
{
    return name.isNotEmpty() ? name : juce::String ("Corvale Engine");
}
} // namespace

ConnectTab::ConnectTab()
{
    // Each button is set up from one table row; a null icon or tooltip means the button gets none.
    struct Spec { juce::TextButton* button; const char* text; const char* style; const char* icon; const char* tooltip; };
    const Spec specs[] = {
        { &refreshButton, "Refresh", "secondary", "refresh", "Reload the pairing code and network routes" },
        { &copyButton, "Copy Pairing Info", "secondary", "copy", "Copy the pairing details for manual entry" },
        { &retryButton, "Retry Engine", "primary", "refresh", nullptr },
        { &approveButton, "Approve", "primary", nullptr, nullptr },
        { &rejectButton, "Reject", "secondary", nullptr, nullptr },
    };
    for (const auto& spec : specs)
    {
        spec.button->setButtonText (spec.text);
        setStyleProperties (*spec.button, spec.style,
                            spec.icon != nullptr ? std::optional<juce::String> (spec.icon) : std::nullopt);
        if (spec.tooltip != nullptr)
            spec.button->setTooltip (spec.tooltip);
        // addChildComponent leaves each button hidden until updateButtons decides its visibility.
        addChildComponent (*spec.button);
    }
    // Each callback is optional, and a click with no handler set does nothing.
    refreshButton.onClick = [this] { if (onRefresh) onRefresh(); };
    copyButton.onClick = [this] { if (onCopyPairingInfo) onCopyPairingInfo(); };
    retryButton.onClick = [this] { if (onRetryEngine) onRetryEngine(); };
    // Once clearPendingRequest empties requestId, a late approve or reject click sends nothing.
    auto decide = [this] (bool approve)
    {
        if (requestId.isNotEmpty() && onDecision)
            onDecision (requestId, approve);
    };
    approveButton.onClick = [decide] { decide (true); };
    rejectButton.onClick = [decide] { decide (false); };
    // This sets the starting visibility from the default connection state and engine state.
    updateButtons();
}

// Every state setter ends here: visibility first, then layout, then a repaint.
void ConnectTab::changed()
{
    updateButtons();
    resized();
    repaint();
}

void ConnectTab::setEngineStatus (EngineSupervisor::State state, const juce::String& detail)
{
    engineState = state;
    statusDetail = detail;
    changed();
}

void ConnectTab::setEngineConnected (bool connected)
{
    engineConnected = connected;
    changed();
}

// Incoming text is reduced to one line before it is stored, so each field fits its single-row slot
// in the request panel.
void ConnectTab::setPendingRequest (const juce::String& id, const juce::String& device, const juce::String& source,
                                    const juce::String& method, int seconds)
{
    requestId = id;
    deviceName = oneLineText (device);
    sourceAddress = oneLineText (source);
    connectionMethod = oneLineText (method);
    secondsLeft = seconds;
    changed();
}

// Emptying requestId hides the decision buttons and disables the decide callback.
void ConnectTab::clearPendingRequest()
{
    requestId.clear();
    deviceName.clear();
    sourceAddress.clear();
    connectionMethod.clear();
    secondsLeft = 0;
    changed();
}

void ConnectTab::setQrImage (const juce::Image& image)
{
    // juce::Image equality compares shared image data, so handing in the same image skips the
    // repaint.
    if (image == qrImage)
        return;
    qrImage = image;
    repaint();
}

void ConnectTab::setPairingSummary (const juce::String& name, const juce::StringArray& list, int newPort)
{
    desktopName = name;
    addresses = list;
    port = newPort;
    // The summary is also set as the component's description, which repeats the pairing details as
    // text.
    setDescription ("Scan the QR code with Corvale on Android. Computer " + desktopName + ". "
                    + addresses.joinIntoString (", ") + ". Port " + juce::String (port) + ".");
    repaint();
}

// Both decision buttons are disabled while one is in flight, so a second decision cannot be sent;
// only Approve's label changes.
void ConnectTab::setApproveButtonBusy (bool busy)
{
    approveButton.setEnabled (! busy);
    rejectButton.setEnabled (! busy);
    approveButton.setButtonText (busy ? "Sending..." : "Approve");
}

void ConnectTab::updateButtons()
{
    // Approve and Reject need a live engine as well as a request id.
    const bool pending = engineConnected && requestId.isNotEmpty();
    approveButton.setVisible (pending);
    rejectButton.setVisible (pending);
    // Hidden while a start is under way, shown once it failed.
    retryButton.setVisible (! engineConnected && engineState != EngineSupervisor::starting);
    refreshButton.setVisible (engineConnected);
    copyButton.setVisible (engineConnected);
}

int ConnectTab::leftCardWidth (int width)
{
    // Two fifths of the width, held to 420..600 but never wider than the tab. For example, 1400
    // gives 560, 800 gives 420, and 300 gives 300.
    return std::min (juce::jlimit (420, 600, 2 * width / 5), std::max (0, width));
}

int ConnectTab::qrScale (int tileSide, int imageWidth)
{
    // The scale is a whole number leaving a 20 px margin. A 440 tile and a 41 px image give 10,
    // drawn at 410. The scale is at least 1 even when the image is larger, and a zero width cannot
    // divide.
    if (imageWidth <= 0)
        return 1;
    return std::max (1, (tileSide - 20) / imageWidth);
}

void ConnectTab::resized()
{
    // Both layouts are computed on every call whatever the state, so switching states needs only
    // visibility changes and a repaint.
    const auto bounds = getLocalBounds();
    const int w = bounds.getWidth(), h = bounds.getHeight();

    const int cardW = std::min (w, engineCardWidth);
    engineCard = { (w - cardW) / 2, (h - engineCardHeight) / 2, cardW, engineCardHeight };
    // The retry button sits at a fixed 256 px into the card, below the detail text that
    // paintEngineCard draws.
    retryButton.setBounds (engineCard.getCentreX() - 84, engineCard.getY() + 256, 168, 32);

    auto area = bounds;
    leftCard = area.removeFromLeft (leftCardWidth (w));
    area.removeFromLeft (std::min (area.getWidth(), 16));
    rightCard = area;

    auto left = cardContentArea (leftCard);
    // Each removeFrom call is capped by what remains, so a cramped tab yields empty rectangles
    // rather than over-long ones.
    auto buttons = left.removeFromBottom (std::min (left.getHeight(), 32));
    refreshButton.setBounds (buttons.removeFromLeft (std::min (buttons.getWidth(), 120)));
    buttons.removeFromLeft (std::min (buttons.getWidth(), 8));
    copyButton.setBounds (buttons);
    // 60 px under the QR tile are kept for its two text rows. The tile is the largest square up to
    // 440 that fits what is left.
    qrNameArea = left.removeFromBottom (std::min (left.getHeight(), 60));
    const int side = std::min ({ left.getHeight(), left.getWidth(), 440 });
    qrTile = juce::Rectangle<int> (side, side).withCentre (left.getCentre());

    const auto right = cardContentArea (rightCard);
    // The decision area is 232 px: Reject 100, gap 8, Approve 124.
    requestPanel = right.withHeight (std::min (right.getHeight(), 100));
    auto inside = requestPanel.reduced (16);
    auto decision = inside.removeFromRight (std::min (inside.getWidth(), 232));
    rejectButton.setBounds (decision.removeFromLeft (100).withSizeKeepingCentre (100, 32));
    decision.removeFromLeft (8);
    approveButton.setBounds (decision.removeFromLeft (124).withSizeKeepingCentre (124, 32));
}

void ConnectTab::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    // The drawn card matches the buttons updateButtons shows for the same engineConnected value.
    if (engineConnected)
        paintPairing (g);
    else
        paintEngineCard (g);
}

void ConnectTab::paintEngineCard (juce::Graphics& g)
{
    const auto& p = CorvaleTheme::currentPalette();
    CorvaleTheme::drawCardBackground (g, engineCard);
    const auto inner = engineCard.reduced (32, 0);
    const auto logo = juce::Rectangle<int> (inner.getCentreX() - 28, engineCard.getY() + 32, 56, 56);
    CorvaleTheme::drawLogo (g, logo, 14.0f);

    const auto titleArea = juce::Rectangle<int> (inner.getX(), logo.getBottom() + 20, inner.getWidth(), 26);
    g.setColour (p.text);
    g.setFont (uiFont (18.0f, FontWeight::bold));
    g.drawFittedText (EngineSupervisor::getStateText (engineState), titleArea, juce::Justification::centred, 1);

    const auto detailArea = titleArea.translated (0, 26 + 8).withHeight (60);
    // Any non-empty detail is treated as an error and drawn in the danger colour on up to three
    // lines; otherwise a fixed explanation is shown.
    const bool error = statusDetail.isNotEmpty();
    g.setColour (error ? p.danger : p.textSecondary);
    g.setFont (uiFont (14.0f));
    g.drawFittedText (error ? statusDetail
                            : juce::String ("Corvale runs a small local engine while the plugin is open. Pairing is available as soon as it's ready."),
                      detailArea, juce::Justification::centredTop, 3, 1.0f);
}

void ConnectTab::paintPairing (juce::Graphics& g)
{
    const auto& p = CorvaleTheme::currentPalette();
    CorvaleTheme::drawCardBackground (g, leftCard);
    CorvaleTheme::drawCardBackground (g, rightCard);

    juce::Rectangle<int> title;
    cardContentArea (leftCard, &title);
    // The subtitle is built with fromUTF8 because it holds non-ASCII bytes.
    CorvaleTheme::drawCardTitle (g, title, "Scan to pair", juce::String::fromUTF8 ("Corvale on Android \xe2\x80\xba Connect \xe2\x80\xba Scan QR"));

    // The tile is white in every theme. Low resampling keeps the whole-number-scaled image from
    // being smoothed.
    g.setColour (juce::Colours::white);
    g.fillRoundedRectangle (qrTile.toFloat(), 12.0f);
    if (qrImage.isValid())
    {
        const int scale = qrScale (qrTile.getWidth(), qrImage.getWidth());
        const auto drawn = juce::Rectangle<int> (qrImage.getWidth() * scale, qrImage.getHeight() * scale).withCentre (qrTile.getCentre());
        g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
        g.drawImage (qrImage, drawn.toFloat(), juce::RectanglePlacement::stretchToFit);
    }
    else
    {
        // This placeholder shows until a valid image arrives through setQrImage.
        g.setColour (juce::Colour (0xFF8A8B93));
        g.setFont (uiFont (14.0f));
        g.drawFittedText ("Generating code...", qrTile, juce::Justification::centred, 1);
    }

    // The name row sits 14 px below the tile and the hint 20 px below that, inside qrNameArea's 60
    // px.
    auto nameRow = juce::Rectangle<int> (qrNameArea.getX(), qrTile.getBottom() + 14, qrNameArea.getWidth(), 20);
    CorvaleTheme::drawTruncatedText (g, nameRow, nameOrDefault (desktopName), uiFont (14.0f, FontWeight::semibold), p.text,
                                     juce::Justification::centred);
    CorvaleTheme::drawTruncatedText (g, nameRow.translated (0, 20), "Phone and computer must share Wi-Fi, a hotspot, or a USB tether",
                                     uiFont (12.5f), p.textSecondary, juce::Justification::centred);

    const bool pending = requestId.isNotEmpty();
    auto body = cardContentArea (rightCard, &title);
    if (pending)
        CorvaleTheme::drawCardTitle (g, title, "Approve connection", "A phone is asking to connect to this computer.");
    else
        CorvaleTheme::drawCardTitle (g, title, "Pair your phone", "This computer is discoverable on your local network.");

    if (pending)
    {
        paintRequestPanel (g, requestPanel);
        // The request panel was laid out in resized at the top of the same area; body skips it
        // plus a 24 px gap. paintSteps instead consumes body itself.
        body.removeFromTop (std::min (body.getHeight(), requestPanel.getHeight() + 24));
    }
    else
    {
        paintSteps (g, body);
    }
    // The route rows take space from the top of body, and the alert then takes the bottom 44 px of
    // what remains.
    paintRoute (g, body);

    if (statusDetail.isNotEmpty())
    {
        const auto alert = body.removeFromBottom (std::min (body.getHeight(), 44));
        g.setColour (p.danger.withAlpha ((juce::uint8) 0x1A));
        g.fillRoundedRectangle (alert.toFloat(), 8.0f);
        CorvaleTheme::drawTruncatedText (g, alert.reduced (14, 0), oneLineText (statusDetail), uiFont (13.0f), p.danger,
                                         juce::Justification::centredLeft);
    }
}

void ConnectTab::paintRequestPanel (juce::Graphics& g, juce::Rectangle<int> panel)
{
    const auto& p = CorvaleTheme::currentPalette();
    g.setColour (p.accent.withAlpha (p.isDark ? 0.08f : 0.06f));
    g.fillRoundedRectangle (panel.toFloat(), 10.0f);
    g.setColour (p.accent.withAlpha (0.4f));
    g.drawRoundedRectangle (panel.toFloat().reduced (0.5f), 10.0f, 1.0f);

    // The text column stops 280 px short of the panel's right edge, leaving room for the 232 px of
    // decision buttons and their margins.
    auto column = juce::Rectangle<int> (panel.getX() + 16, panel.getY() + 16, std::max (0, panel.getWidth() - 280), panel.getHeight());
    CorvaleTheme::drawSectionLabel (g, column.removeFromTop (14), "Pairing request");
    column.removeFromTop (6);
    // An empty device name falls back to http::missingDeviceName.
    CorvaleTheme::drawTruncatedText (g, column.removeFromTop (22), deviceName.isNotEmpty() ? deviceName : juce::String (http::missingDeviceName),
                                     uiFont (16.0f, FontWeight::bold), p.text, juce::Justification::centredLeft);
    column.removeFromTop (4);
    CorvaleTheme::drawTruncatedText (g, column.removeFromTop (18),
                                     "via " + connectionMethod + " from " + sourceAddress + separatorText() + "expires in "
                                         + juce::String (secondsLeft) + " s",
                                     uiFont (13.0f), p.textSecondary, juce::Justification::centredLeft);
}

void ConnectTab::paintSteps (juce::Graphics& g, juce::Rectangle<int>& body)
{
    const auto& p = CorvaleTheme::currentPalette();
    CorvaleTheme::drawSectionLabel (g, body.removeFromTop (std::min (body.getHeight(), 16)), "How to pair");
    body.removeFromTop (std::min (body.getHeight(), 8));
    const char* steps[] = { "Open Corvale on your Android phone", "Go to Connect and scan the code on the left",
                            "Approve the request here if Corvale asks" };
    // Three rows of 40 px, each with a numbered circle of 24 px; body is consumed in place so
    // later drawing continues below.
    for (int i = 0; i < 3; ++i)
    {
        auto row = body.removeFromTop (std::min (body.getHeight(), 40));
        const auto circle = row.removeFromLeft (24).withSizeKeepingCentre (24, 24);
        g.setColour (p.accentTint);
        g.fillEllipse (circle.toFloat());
        g.setColour (p.accent);
        g.setFont (uiFont (12.0f, FontWeight::bold));
        g.drawText (juce::String (i + 1), circle, juce::Justification::centred, false);
        row.removeFromLeft (14);
        CorvaleTheme::drawTruncatedText (g, row, steps[i], uiFont (14.0f), p.text, juce::Justification::centredLeft);
    }
    body.removeFromTop (std::min (body.getHeight(), 20));
}

void ConnectTab::paintRoute (juce::Graphics& g, juce::Rectangle<int>& body)
{
    const auto& p = CorvaleTheme::currentPalette();
    // The divider is drawn at body's top edge before that space is skipped.
    CorvaleTheme::drawDivider (g, body.withHeight (std::min (body.getHeight(), 1)));
    body.removeFromTop (std::min (body.getHeight(), 20));
    CorvaleTheme::drawSectionLabel (g, body.removeFromTop (std::min (body.getHeight(), 16)), "Engine route");
    body.removeFromTop (std::min (body.getHeight(), 4));
    // Each call consumes the next 36 px row from body, or whatever remains.
    auto row = [&body] { return body.removeFromTop (std::min (body.getHeight(), 36)); };

    CorvaleTheme::drawInfoRow (g, row(), "Computer", nameOrDefault (desktopName));
    if (addresses.isEmpty())
    {
        CorvaleTheme::drawInfoRow (g, row(), "Address", "Looking for a network...", p.textTertiary);
    }
    else
    {
        // Only the first address is split into its own label and value. Any further addresses
        // contribute just their values to one Other routes row.
        const auto [label, value] = splitLabelValue (addresses[0]);
        CorvaleTheme::drawInfoRow (g, row(), label, value, juce::Colours::transparentBlack, true);
    }
    CorvaleTheme::drawInfoRow (g, row(), "Port", juce::String (port), juce::Colours::transparentBlack, true);
    if (addresses.size() > 1)
    {
        juce::StringArray others;
        for (int i = 1; i < addresses.size(); ++i)
            others.add (splitLabelValue (addresses[i]).second);
        CorvaleTheme::drawInfoRow (g, row(), "Other routes", others.joinIntoString (", "), p.textSecondary, true);
    }
}
} // namespace corvale
