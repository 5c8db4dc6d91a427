// The Settings tab's controls, layout and drawing.
#include "plugin/editor/SettingsTab.h"

#include "plugin/core/TakeLibrary.h"
#include "shared/Version.h"

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{
// The segmented theme control is its three 74 px segments plus a 3 px inset on each side. That
// makes it 3 × 74 + 6 = 228 px wide and 28 + 6 = 34 px high, which is how resized places each
// segment inside it.
constexpr int segmentedWidth = 228, segmentedHeight = 34, segmentWidth = 74, segmentHeight = 28;

// Title in the upper half, description in the lower, as every setting row is drawn.
void drawSettingRow (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title, const juce::String& description)
{
    const auto& p = CorvaleTheme::currentPalette();
    // For a 56 px row, half is 28. The title gets the top 27 px, bottom-aligned, and the
    // description starts 30 px down, leaving a gap around the middle. The max and min keep both
    // areas non-negative on squeezed rows.
    const int half = area.getHeight() / 2;
    CorvaleTheme::drawTruncatedText (g, area.withHeight (std::max (0, half - 1)), title, uiFont (14.0f, FontWeight::semibold), p.text,
                                     juce::Justification::bottomLeft);
    CorvaleTheme::drawTruncatedText (g, area.withTrimmedTop (std::min (area.getHeight(), half + 2)), description, uiFont (12.5f),
                                     p.textSecondary, juce::Justification::topLeft);
}

// Rows of at most 56 px from the card's top (4 px in, 20 px from the sides).
template <size_t N>
void layoutRows (std::array<juce::Rectangle<int>, N>& rows, juce::Rectangle<int> card)
{
    auto rest = card.reduced (20, 0).withTrimmedTop (std::min (card.getHeight(), 4));
    // Trimming 4 px off the top and then setting the height to the card's minus 8 leaves 4 px at
    // the bottom as well. A 232 px engine card gives 224 px, exactly four 56 px rows, and a 120 px
    // support card gives two. A shorter card makes the last rows shrink and then become zero high
    // instead of spilling past it.
    rest.setHeight (std::max (0, card.getHeight() - 8));
    for (auto& row : rows)
        row = rest.removeFromTop (std::min (rest.getHeight(), 56));
}

// Cuts a slot of up to `width` off the right of `row`, shrinking the caller's rectangle so the
// next control can go to its left. The slot comes back centred vertically at up to `height`.
juce::Rectangle<int> rightOfRow (juce::Rectangle<int>& row, int width, int height)
{
    const auto slot = row.removeFromRight (std::min (row.getWidth(), width));
    return slot.withSizeKeepingCentre (slot.getWidth(), std::min (row.getHeight(), height));
}
} // namespace

SettingsTab::SettingsTab()
{
    struct Spec { juce::TextButton* button; const char* text; const char* style; const char* icon; };
    const Spec specs[] = {
        { &retryButton, "Retry", "primary", nullptr },
        { &openButton, "Open", "secondary", "folder" },
        { &rescanButton, "Rescan Library", "secondary", "refresh" },
        { &copyDiagnosticsButton, "Copy Diagnostics", "secondary", "copy" },
    };
    // Every button is added hidden. Open, Rescan and Copy Diagnostics are then shown, while Retry
    // waits for setEngineInfo to decide.
    for (const auto& spec : specs)
    {
        spec.button->setButtonText (spec.text);
        setStyleProperties (*spec.button, spec.style, spec.icon != nullptr ? std::optional<juce::String> (spec.icon) : std::nullopt);
        addChildComponent (*spec.button);
    }
    openButton.setVisible (true);
    rescanButton.setVisible (true);
    copyDiagnosticsButton.setVisible (true);

    autoLoadToggle.setButtonText ("Auto-load newest take");
    autoLoadToggle.getProperties().set ("description", "Keep the newest phone recording loaded for preview and drag.");
    addAndMakeVisible (autoLoadToggle);

    const char* const segmentTexts[] = { "Auto", "Light", "Dark" };
    for (int i = 0; i < 3; ++i)
    {
        auto& segment = segments[(size_t) i];
        segment.setButtonText (segmentTexts[i]);
        setStyleProperties (segment, "segment");
        // The segment's index is cast straight to AppearanceMode, so segmentTexts must stay in the
        // enum's order. The segment is marked active here before the listener is told.
        segment.onClick = [this, i]
        {
            setAppearanceMode (i);
            if (onAppearanceChanged)
                onAppearanceChanged (static_cast<AppearanceMode> (i));
        };
        addAndMakeVisible (segment);
    }

    retryButton.onClick = [this] { if (onRetryEngine) onRetryEngine(); };
    openButton.onClick = [this] { if (onOpenRecordingsFolder) onOpenRecordingsFolder(); };
    rescanButton.onClick = [this] { if (onRescanLibrary) onRescanLibrary(); };
    copyDiagnosticsButton.onClick = [this] { if (onCopyDiagnostics) onCopyDiagnostics(); };
    autoLoadToggle.onClick = [this] { if (onAutoLoadChanged) onAutoLoadChanged (autoLoadToggle.getToggleState()); };

    // Starts with Auto marked active. This does not call onAppearanceChanged.
    setAppearanceMode (0);
}

void SettingsTab::setEngineInfo (bool connected, EngineSupervisor::State state, const juce::String& desktopName, int port,
                                 const juce::String& recordingsPath)
{
    engineInfo = { connected, state, oneLineText (desktopName), port, oneLineText (recordingsPath) };
    // Retry is hidden both while connected and while the engine is still starting.
    retryButton.setVisible (! connected && state != EngineSupervisor::starting);
    repaint();
}

void SettingsTab::setAutoLoad (bool on)
{
    // dontSendNotification changes the tick without running onClick, so onAutoLoadChanged is not
    // called back for a value the editor set.
    autoLoadToggle.setToggleState (on, juce::dontSendNotification);
}

void SettingsTab::setAppearanceMode (int mode)
{
    // Out-of-range modes are clamped, so 5 becomes 2 and -1 becomes 0. Each segment's "active"
    // property and toggle state follow, and onAppearanceChanged is not called.
    appearanceMode = juce::jlimit (0, 2, mode);
    for (int i = 0; i < 3; ++i)
    {
        auto& segment = segments[(size_t) i];
        segment.getProperties().set ("active", i == appearanceMode);
        segment.setToggleState (i == appearanceMode, juce::dontSendNotification);
        segment.repaint();
    }
    repaint();
}

juce::String SettingsTab::defaultRecordingsPath()
{
    return TakeLibrary::defaultFolder().getFullPathName();
}

juce::Colour SettingsTab::getStatusColour() const
{
    const auto& p = CorvaleTheme::getPalette (*this);
    if (engineInfo.connected)
        return p.success;
    // Success when connected; otherwise warning while starting and danger in any other state.
    return engineInfo.state == EngineSupervisor::starting ? p.warning : p.danger;
}

void SettingsTab::resized()
{
    const int w = getWidth(), h = getHeight();
    // Two columns with a 16 px gutter. At 816 px wide, c is 400, so the left cards span 0 to 400
    // and the engine card starts at 416. Each card's top leaves 26 px above it for the section
    // label that paint draws.
    const int c = std::max (0, std::min (w, (w - 16) / 2));
    generalCard = { 0, 26, c, std::max (0, std::min (h - 26, 80)) };
    auto nextBelow = [h] (juce::Rectangle<int> above, int most)
    {
        // Each lower card sits 20 px below the previous one plus 26 px for its label. So
        // Appearance starts at 152 and Support at 278, each clipped to the tab's height and never
        // negative.
        const int y = above.getBottom() + 20 + 26;
        return juce::Rectangle<int> (0, y, above.getWidth(), std::max (0, std::min (h - y, most)));
    };
    appearanceCard = nextBelow (generalCard, 80);
    supportCard = nextBelow (appearanceCard, 120);
    const int engineX = c + std::min (w - c, 16);
    engineCard = { engineX, 26, std::max (0, w - engineX), std::max (0, std::min (h - 26, 232)) };

    autoLoadToggle.setBounds (generalCard.reduced (20, 4));

    themeRow = appearanceCard.reduced (20, 4);
    // Right-aligned 20 px inside the card and centred on the theme row; the segments sit 3 px
    // inside it, one every 74 px.
    segmentedControl = { appearanceCard.getRight() - 20 - segmentedWidth, themeRow.getCentreY() - segmentedHeight / 2, segmentedWidth,
                         segmentedHeight };
    for (int i = 0; i < 3; ++i)
        segments[(size_t) i].setBounds (segmentedControl.getX() + 3 + i * segmentWidth, segmentedControl.getY() + 3, segmentWidth, segmentHeight);

    layoutRows (engineRows, engineCard);
    // Rows are copied before rightOfRow trims them, so engineRows and supportRows keep their full
    // widths for paint.
    auto statusRow = engineRows[0];
    retryButton.setBounds (rightOfRow (statusRow, 76, 30));
    auto folderRow = engineRows[3];
    openButton.setBounds (rightOfRow (folderRow, 88, 30));

    layoutRows (supportRows, supportCard);
    auto libraryRow = supportRows[1];
    copyDiagnosticsButton.setBounds (rightOfRow (libraryRow, 160, 30));
    // An 8 px gap, then Rescan to the left of Copy Diagnostics. Together they take 160 + 8 + 144 =
    // 312 px, inside the 320 px that paint keeps clear on this row.
    libraryRow.removeFromRight (std::min (libraryRow.getWidth(), 8));
    rescanButton.setBounds (rightOfRow (libraryRow, 144, 30));
}

void SettingsTab::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    const auto& p = CorvaleTheme::currentPalette();

    const std::pair<juce::Rectangle<int>, const char*> cards[] = {
        { generalCard, "General" }, { appearanceCard, "Appearance" }, { supportCard, "Support" }, { engineCard, "Engine & storage" }
    };
    for (const auto& [card, label] : cards)
    {
        CorvaleTheme::drawSectionLabel (g, card.withY (card.getY() - 26).withHeight (18), label);
        CorvaleTheme::drawCardBackground (g, card);
    }

    drawSettingRow (g, themeRow.withWidth (std::max (0, themeRow.getWidth() - segmentedWidth - 16)), "Theme",
                    "Auto follows your system appearance.");
    g.setColour (p.inset);
    g.fillRoundedRectangle (segmentedControl.toFloat(), 7.0f);
    g.setColour (p.line);
    g.drawRoundedRectangle (segmentedControl.toFloat().reduced (0.5f), 7.0f, 1.0f);

    g.setColour (p.line);
    for (size_t i = 1; i < engineRows.size(); ++i)
        g.fillRect (engineRows[i].getX(), engineRows[i].getY(), engineRows[i].getWidth(), 1);

    auto statusRow = engineRows[0];
    // With Retry shown, 88 px (its 76 px plus a gap) is kept clear for it.
    if (retryButton.isVisible())
        statusRow.setWidth (std::max (0, statusRow.getWidth() - 88));
    CorvaleTheme::drawInfoRow (g, statusRow, "Status", engineInfo.statusText(), getStatusColour());
    CorvaleTheme::drawInfoRow (g, engineRows[1], "Computer",
                               engineInfo.desktopName.isNotEmpty() ? engineInfo.desktopName : juce::String ("This computer"));
    CorvaleTheme::drawInfoRow (g, engineRows[2], "Port", juce::String (engineInfo.port), {}, true);
    // The path leaves 100 px for the 88 px Open button. Until the engine reports a folder, the
    // library's default folder is shown instead.
    drawSettingRow (g, engineRows[3].withWidth (std::max (0, engineRows[3].getWidth() - 100)), "Recordings folder",
                    engineInfo.recordingsPath.isNotEmpty() ? engineInfo.recordingsPath : defaultRecordingsPath());

    g.setColour (p.line);
    g.fillRect (supportRows[1].getX(), supportRows[1].getY(), supportRows[1].getWidth(), 1);
    CorvaleTheme::drawInfoRow (g, supportRows[0], "Plugin version", productVersion, {}, true);
    drawSettingRow (g, supportRows[1].withWidth (std::max (0, supportRows[1].getWidth() - 320)), "Library", "Rescan or share logs");
}
} // namespace corvale
