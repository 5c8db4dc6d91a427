/*
 * Unit tests for the plug-in editor: the tick schedule and the saved-size clamp as plain
 * functions, then an editor opened on a quiet processor fixture to check tabs, layout, resizing,
 * theme changes and the first tab chosen. EditorFixture drives the timer by calling timerCallback
 * itself, so tick counts are exact and no wall clock is involved. EditorOnADisplay only runs under
 * the end-to-end display test; it puts the editor on the desktop and feeds presses and keys
 * through its peer to check when the focus ring shows. The snapshot tests render the editor, save
 * PNGs and probe single pixels against the palette.
 */
#include "plugin/editor/EditorTimer.h"
#include "../PluginTestSupport.h"
#include "EngineTestSupport.h"
#include "plugin/editor/PluginEditor.h"

#include "QuietProcessorFixture.h"
#include "SnapshotCheck.h"
#include "TakeFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvale
{
namespace
{
using CorvaleTheme::Palette;

using test::pump;
using test::pumpUntil;
using Editor = CorvalePluginAudioProcessorEditor;

TEST (EditorTimer, TickSchedule)
{
    // Each row gives a tick number, the two inputs, then the three expected actions; for example
    // tick 31 checks the theme only when following the system but polls the engine either way, and
    // live status is expected at ticks 5, 30, 45 and 60 only while the live mic is on.
    struct Case { int tick; bool followsSystem, liveMic; bool theme, engine, live; };
    // The first engine round on the first tick, then every 30th after it.
    const Case cases[] = {
        { 1, true, true, true, true, false },
        { 1, false, false, false, true, false },
        { 2, true, true, false, false, false },
        { 5, true, true, false, false, true },
        { 5, true, false, false, false, false },
        { 30, true, true, false, false, true },
        { 31, true, true, true, true, false },
        { 31, false, false, false, true, false },
        { 45, true, true, false, false, true },
        { 60, false, true, false, false, true },
        { 61, true, true, true, true, false },
        { 62, true, true, false, false, false },
    };
    for (const auto& c : cases)
    {
        // Streaming the tick into each failure names the row that broke.
        const auto a = editorTickActions (c.tick, c.followsSystem, c.liveMic);
        EXPECT_EQ (a.checkTheme, c.theme) << c.tick;
        EXPECT_EQ (a.pollEngine, c.engine) << c.tick;
        EXPECT_EQ (a.pollLiveStatus, c.live) << c.tick;
    }
}

TEST (EditorTimer, SavedSizes)
{
    // Saved width and height, then the expected size: 0x0 falls back to 1120x700, -4x650 keeps the
    // height but takes the default width, 800x500 is raised to 960x620, 3000x2000 is capped at
    // 2560x1600, and 1400x900 is kept as it is.
    const std::tuple<int, int, int, int> cases[] = {
        { 0, 0, 1120, 700 }, { -4, 650, 1120, 650 }, { 800, 500, 960, 620 }, { 3000, 2000, 2560, 1600 }, { 1400, 900, 1400, 900 },
    };
    for (const auto& [w, h, ew, eh] : cases)
        EXPECT_EQ (Editor::initialSize (w, h), juce::Point<int> (ew, eh)) << w << "x" << h;
}

// Builds on the processor, supervisor and takeFolder that test::QuietProcessorFixture supplies.
struct EditorFixture : test::QuietProcessorFixture
{
    std::unique_ptr<Editor> open()
    {
        // createEditorIfNeeded hands back the base editor type; the cast gives the concrete
        // editor, and the unique_ptr deletes it when the test body ends, before the fixture's
        // teardown.
        return std::unique_ptr<Editor> (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
    }

    // Calls timerCallback directly, so a test controls exactly how many ticks have run, whether or
    // not the timer is started.
    static void tick (Editor& editor, int times)
    {
        for (int i = 0; i < times; ++i)
            editor.timerCallback();
    }
};

TEST_F (EditorFixture, OpensWithTabsHeaderAndSavedSize)
{
    EXPECT_TRUE (processor->hasEditor());
    auto editor = open();
    ASSERT_NE (editor, nullptr);
    // With no saved size the editor opens at the 1120x700 default and writes the width back into
    // the processor.
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 1120, 700));
    EXPECT_EQ (processor->editorWidth.load(), 1120);
    // The take library is empty here, so Connect is chosen; OpensOnTakesWhenTakesExist checks the
    // other case.
    EXPECT_EQ (editor->getActiveTab(), Editor::connectTabIndex) << "no takes";
    EXPECT_TRUE (editor->isResizable());

    struct ButtonRow { const char* text; const char* tooltip; const char* style; const char* icon; const char* title; };
    const ButtonRow rows[] = {
        { "Connect", "Connect", "tab", "connect", "Connect" },
        { "Takes", "Takes", "tab", "takes", "Takes" },
        { "Live Mic", "Live Mic", "tab", "live", "Live Mic" },
        { "", "Settings", "icon", "settings", "Settings" },
        { "Remote Session", "Remote Session", "tab", "remote", "Remote Session" },
    };
    // Rows follow tab index order; index 3 is Settings, an icon button with no text.
    for (int i = 0; i < Editor::numTabs; ++i)
    {
        auto& button = editor->getTabButton (i);
        const auto& row = rows[i];
        EXPECT_EQ (button.getButtonText(), row.text);
        EXPECT_EQ (button.getTooltip(), row.tooltip);
        EXPECT_EQ (button.getProperties()["style"].toString(), row.style);
        EXPECT_EQ (button.getProperties()["icon"].toString(), row.icon);
        EXPECT_EQ ((bool) button.getProperties()["active"], i == 0);
        // Tab buttons must not take focus when clicked; the focus-ring test below relies on this.
        EXPECT_FALSE (button.getMouseClickGrabsKeyboardFocus());
        EXPECT_EQ (editor->getTab (i).getTitle(), row.title);
        EXPECT_EQ (editor->getTab (i).isVisible(), i == 0);
        // Every tab gets the same area: 16 px margins inside a 56 px header and a 28 px status
        // line, so 1088 wide and 700 - 56 - 28 - 32 = 584 tall.
        EXPECT_EQ (editor->getTab (i).getBounds(), juce::Rectangle<int> (16, 56 + 16, 1120 - 32, 700 - 56 - 28 - 32));
    }

    // Layout: settings button right of the pill, tab buttons from x 222 in a row.
    EXPECT_EQ (editor->getTabButton (Editor::settingsTabIndex).getBounds(), juce::Rectangle<int> (1120 - 56, 10, 36, 36));
    EXPECT_EQ (editor->getTabButton (0).getX(), 222);
    EXPECT_EQ (editor->getTabButton (1).getX(), editor->getTabButton (0).getRight() + 4);
    // Button 4 follows button 2 because the Settings button (3) is not in the row but at the right
    // edge.
    EXPECT_EQ (editor->getTabButton (4).getX(), editor->getTabButton (2).getRight() + 4);
    EXPECT_EQ (editor->getTabButton (0).getHeight(), 56);
}

TEST_F (EditorFixture, TabClicksSwitchTabsAndFadeIn)
{
    auto editor = open();
    test::click (editor->getTabButton (Editor::liveMicTabIndex));
    // The click is handled through the message loop, so pump it before reading the state.
    pump (50);
    EXPECT_EQ (editor->getActiveTab(), Editor::liveMicTabIndex);
    EXPECT_TRUE ((bool) editor->getTabButton (Editor::liveMicTabIndex).getProperties()["active"]);
    EXPECT_FALSE ((bool) editor->getTabButton (Editor::connectTabIndex).getProperties()["active"]);
    EXPECT_TRUE (editor->getTab (Editor::liveMicTabIndex).isVisible());
    EXPECT_FALSE (editor->getTab (Editor::connectTabIndex).isVisible());
    // After only 50 ms the new tab's alpha is still below 1.
    EXPECT_LT (editor->getTab (Editor::liveMicTabIndex).getAlpha(), 1.0f) << "still fading in";

    // Resizing ends the fade at once.
    editor->setSize (1400, 900);
    EXPECT_FLOAT_EQ (editor->getTab (Editor::liveMicTabIndex).getAlpha(), 1.0f);
}

TEST_F (EditorFixture, ResizingRemembersSizesWithinLimits)
{
    auto editor = open();
    editor->setSize (1400, 900);
    EXPECT_EQ (processor->editorWidth.load(), 1400);
    EXPECT_EQ (processor->editorHeight.load(), 900);
    // A height of 600 is under the 620 minimum seen in SavedSizes, so the stored 1400x900 must
    // stay.
    editor->setBounds (0, 0, 1000, 600); // below the minimum height, as some hosts allow
    EXPECT_EQ (processor->editorWidth.load(), 1400);
    EXPECT_EQ (processor->editorHeight.load(), 900);
    // The editor is closed first, so only the saved state can carry the size back.
    editor.reset();

    // The size comes back through the saved state.
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    // Zeroing the stored size means the reopened size can only come from the restored state.
    processor->editorWidth = 0;
    processor->editorHeight = 0;
    processor->setStateInformation (state.getData(), (int) state.getSize());
    editor = open();
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 1400, 900));
}

TEST_F (EditorFixture, TimerPacesPollsAndTheThemeCheck)
{
    processor->appearanceMode = AppearanceMode::followSystem;
    auto editor = open();
    EXPECT_TRUE (editor->getThemePalette().isDark);
    EXPECT_EQ (editor->getEngineStatusText(), "Starting Engine...");

    // The first tick runs a round at once; the next one comes 30 ticks later. This supervisor
    // never takes the editor's request up: the engine reads as starting, not "Not requested".
    ASSERT_EQ (supervisor.getStatus().state, EngineSupervisor::notRequested);
    tick (*editor, 1);
    EXPECT_EQ (editor->getEngineStatusText(), "Starting Engine...");
    EXPECT_FALSE (editor->getConnectTab().getRetryButton().isVisible());
    // After tick 1 the next theme check falls on tick 31, so 29 more ticks leave the palette dark
    // and one more switches it to light.
    platform::overrideDesktopColourScheme (platform::ColourScheme::light);
    tick (*editor, 29);
    EXPECT_TRUE (editor->getThemePalette().isDark) << "checked on every 30th tick only";
    tick (*editor, 1);
    EXPECT_FALSE (editor->getThemePalette().isDark);

    // A fixed mode ignores the desktop.
    processor->appearanceMode = AppearanceMode::dark;
    // applyTheme (true) applies the mode at once, without waiting for a timer tick.
    editor->applyTheme (true);
    EXPECT_TRUE (editor->getThemePalette().isDark);
    platform::overrideDesktopColourScheme (platform::ColourScheme::dark);
    processor->appearanceMode = AppearanceMode::light;
    editor->applyTheme (true);
    EXPECT_FALSE (editor->getThemePalette().isDark);

    // A retry also leaves the text at "Starting Engine..." because this supervisor never takes the
    // request up.
    editor->retryEngine();
    EXPECT_EQ (editor->getEngineStatusText(), "Starting Engine...");
}

TEST_F (EditorFixture, RestoredAppearanceReachesTheOpenEditor)
{
    auto editor = open();
    EXPECT_TRUE (editor->getThemePalette().isDark);
    juce::MemoryBlock state;
    // A state holding only the appearance attribute; the open editor picks it up only after the
    // message loop has run.
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<CORVALE_SETTINGS appearanceMode=\"light\"/>"), state);
    processor->setStateInformation (state.getData(), (int) state.getSize());
    pump (100);
    EXPECT_FALSE (editor->getThemePalette().isDark);
}

TEST_F (EditorFixture, OpensOnTakesWhenTakesExist)
{
    // The rescan runs asynchronously, so wait up to 3 s for the take to appear before opening the
    // editor.
    takeFolder.writeTake ("take-one", R"({"takeId":"t1","title":"One","createdAt":"2024-05-01T10:00:00Z"})");
    processor->takeLibrary.requestRescan();
    pumpUntil ([&] { return ! processor->takeLibrary.getTakes().empty(); }, 3000);
    ASSERT_FALSE (processor->takeLibrary.getTakes().empty());
    auto editor = open();
    EXPECT_EQ (editor->getActiveTab(), Editor::takesTabIndex);
}

// The editor as a window of its own on the X display of the end-to-end focus test: presses
// and keys enter through the window's peer, where JUCE's X event handling hands them over
// (a press first raises and activates the window, as the X handler does).
struct EditorOnADisplay : EditorFixture
{
    // Skipped unless the end-to-end display variable is set.
    void SetUp() override
    {
        if (std::getenv ("CORVALE_E2E_DISPLAY") == nullptr)
            GTEST_SKIP() << "run by the end-to-end editor focus test";
    }

    static void press (Editor& editor, juce::Component& target)
    {
        auto* peer = editor.getPeer();
        ASSERT_NE (peer, nullptr);
        // Centre of the target in editor coordinates, as floats for the peer's mouse API.
        const auto at = editor.getLocalPoint (&target, target.getLocalBounds().getCentre()).toFloat();
        const auto time = juce::Time::currentTimeMillis();
        // Raise and activate the window before the press.
        peer->toFront (true);
        // Left button down, then release 40 ms later at the same point, each event with an
        // explicit timestamp.
        const std::pair<int, juce::int64> downUp[] = { { juce::ModifierKeys::leftButtonModifier, time }, { 0, time + 40 } };
        for (const auto& [mods, when] : downUp)
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys (mods),
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, when);
    }

    static void pressTab (Editor& editor)
    {
        // The Tab key goes through the peer like a real key; the pump lets focus traversal and
        // repainting run.
        editor.getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::tabKey));
        pump (30);
    }

    // The ring's left edge: the accent over the header's chrome, 1 px inside the button.
    static bool ringDrawn (Editor& editor, juce::Component& button)
    {
        // Ending the fade leaves the tab fully opaque, so the pixel colours can be compared.
        editor.resized(); // ends the tab's fade
        const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        const auto& p = editor.getThemePalette();
        // Expected ring colour: the accent at alpha 0xE6 blended over the header chrome, matched
        // within 8 per channel.
        const auto ring = p.chrome.overlaidWith (p.accent.withAlpha ((juce::uint8) 0xE6));
        // One pixel inside the button's left edge, at half its height.
        const auto at = editor.getLocalPoint (&button, juce::Point<int> (1, button.getHeight() / 2));
        const auto got = image.getPixelAt (at.x, at.y);
        return std::abs (got.getRed() - ring.getRed()) <= 8 && std::abs (got.getGreen() - ring.getGreen()) <= 8
               && std::abs (got.getBlue() - ring.getBlue()) <= 8;
    }

    static void save (Editor& editor, const juce::String& name)
    {
        juce::Image image;
        // snapshotShowing fails unless the active tab is on show; the file name gets a -dark or
        // -light suffix from the palette.
        ASSERT_TRUE (test::snapshotShowing (editor, editor.getActiveTab(), image)) << name;
        EXPECT_TRUE (test::savePng (image, juce::File (CORVALE_SNAPSHOT_DIR)
                                               .getChildFile (name + (editor.getThemePalette().isDark ? "-dark" : "-light") + ".png")));
    }
};

TEST_F (EditorOnADisplay, FocusRingOnlyForFocusTheKeyboardGave)
{
    auto editor = open();
    // A dynamic_cast on a reference throws if the editor is not using CorvaleLookAndFeel.
    auto& lookAndFeel = dynamic_cast<CorvaleLookAndFeel&> (editor->getLookAndFeel());
    editor->setTopLeftPosition (0, 0);
    // A real desktop window, so the peer exists and receives focus.
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto& connect = editor->getTabButton (Editor::connectTabIndex);
    auto& takes = editor->getTabButton (Editor::takesTabIndex);
    auto focused = [] { return juce::Component::getCurrentlyFocusedComponent(); };

    // The first click into the window, on the Takes tab: the window's activation focuses the
    // Connect button (tab buttons take no focus when clicked), which must not look selected
    // beside Takes. Pressed again until the window is mapped and has the X focus.
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                press (*editor, takes);
                                pump (50);
                                // The press is repeated until the peer has focus and some
                                // component holds the keyboard focus, for up to 5 s.
                                return editor->getPeer()->isFocused() && focused() != nullptr;
                            },
                            5000));
    EXPECT_EQ (editor->getActiveTab(), Editor::takesTabIndex);
    // Activating the window focused Connect, even though Takes was the button clicked.
    ASSERT_EQ (focused(), &connect);
    for (int i = 0; i < Editor::numTabs; ++i)
    {
        // Both the look-and-feel query and the drawn pixels must show no ring on any button.
        EXPECT_FALSE (lookAndFeel.showsFocusOutline (editor->getTabButton (i))) << i;
        EXPECT_FALSE (ringDrawn (*editor, editor->getTabButton (i))) << i;
    }
    save (*editor, "focus-after-click");

    // The Tab key moves the focus to Takes: that focus shows its ring.
    pressTab (*editor);
    ASSERT_EQ (focused(), &takes);
    EXPECT_TRUE (lookAndFeel.showsFocusOutline (takes));
    EXPECT_TRUE (ringDrawn (*editor, takes));
    EXPECT_FALSE (ringDrawn (*editor, connect));
    save (*editor, "focus-tab-key");

    // A mouse press ends the ring while the focus stays; the next Tab shows it again.
    press (*editor, editor->getTabButton (Editor::liveMicTabIndex));
    pump (30);
    EXPECT_EQ (editor->getActiveTab(), Editor::liveMicTabIndex);
    EXPECT_EQ (focused(), &takes);
    EXPECT_FALSE (lookAndFeel.showsFocusOutline (takes));
    EXPECT_FALSE (ringDrawn (*editor, takes));
    pressTab (*editor);
    // Tab moves focus from Takes (index 1) to the next button, Live Mic (index 2).
    ASSERT_EQ (focused(), &editor->getTabButton (Editor::liveMicTabIndex));
    EXPECT_TRUE (ringDrawn (*editor, editor->getTabButton (Editor::liveMicTabIndex)));

    editor->removeFromDesktop();
}

// The editor with no engine and no takes, drawn dark and light and kept as PNGs: the Connect
// tab's engine card saying the engine is starting, background and chrome checked against the
// palette.
TEST_F (EditorFixture, SnapshotsDarkAndLight)
{
    const juce::File folder (CORVALE_SNAPSHOT_DIR);
    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        processor->appearanceMode = mode;
        // The editor is reopened for each mode so the palette is chosen when the editor is built.
        auto editor = open();
        const Palette& p = editor->getThemePalette();
        ASSERT_EQ (p.isDark, mode == AppearanceMode::dark);
        auto& connect = editor->getConnectTab();
        ASSERT_FALSE (connect.isEngineConnected());
        ASSERT_EQ (connect.getStatusText(), "Starting Engine...");
        ASSERT_FALSE (connect.getRetryButton().isVisible());
        ASSERT_EQ (editor->getStatusLineItems(), juce::StringArray ({ "Engine not running", "0 takes", "Auto-load on" }));
        juce::Image snapshot;
        ASSERT_TRUE (test::snapshotShowing (*editor, Editor::connectTabIndex, snapshot));
        ASSERT_TRUE (test::savePng (snapshot, folder.getChildFile (juce::String ("editor-unit-") + (p.isDark ? "dark" : "light") + ".png")));

        // Raw ARGB values, printed in hex in failure messages.
        auto at = [&] (int x, int y) { return snapshot.getPixelAt (x, y).getARGB(); };
        // Hairlines are blended over the chrome; the renderer may round one step apart.
        const auto hairline = p.chrome.overlaidWith (p.line);
        // Colour channels may differ by the tolerance, but alpha must match exactly.
        auto near = [] (juce::Colour a, juce::Colour b, int tolerance)
        {
            return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
                   && std::abs (a.getBlue() - b.getBlue()) <= tolerance && a.getAlpha() == b.getAlpha();
        };
        // The card rectangle is relative to the tab; adding the tab's position gives snapshot
        // coordinates.
        const auto card = connect.getEngineCard() + connect.getPosition();
        struct Probe { const char* where; int x, y; juce::Colour expected; int tolerance; };
        // Coordinates in the 1120x700 snapshot: y 55 is the last row of the 56 px header, 700 - 28
        // is the status line's top row and 700 - 14 its middle.
        const Probe probes[] = {
            { "tab beside the engine card", 150, 360, p.background, 0 },
            { "engine card below its text", card.getCentreX(), card.getBottom() - 30, p.card, 1 },
            { "margin", 5, 100, p.background, 0 },
            { "header", 200, 4, p.chrome, 0 },
            { "header bottom line", 200, 55, hairline, 1 },
            { "status line", 700, 700 - 14, p.chrome, 0 },
            { "status line top", 700, 700 - 28, hairline, 1 },
            { "logo tile", 21, 28, juce::Colours::white, 0 },
        };
        for (const auto& probe : probes)
            EXPECT_TRUE (near (snapshot.getPixelAt (probe.x, probe.y), probe.expected, probe.tolerance))
                << probe.where << (p.isDark ? " dark" : " light") << std::hex << " got " << at (probe.x, probe.y)
                << " expected " << probe.expected.getARGB();
        // The hairline probe's tolerance could also accept plain chrome, so this check proves the
        // line is really drawn.
        EXPECT_NE (at (200, 55), p.chrome.getARGB()) << "the line is there";
        // The pill: "Starting Engine..." in the warning colour, somewhere left of the gear.
        bool warmDot = false;
        // Scans the header's middle row from x 700 up to the gear at 1064 for a pixel exactly in
        // the warning colour.
        for (int x = 700; x < 1120 - 56 && ! warmDot; ++x)
            warmDot = at (x, 28) == p.warning.getARGB();
        EXPECT_TRUE (warmDot) << "pill dot";
        // The card's title in the text colour, across its middle.
        int inked = 0;
        // Scans 25 rows by 160 columns, 4000 pixels, and needs more than 100 of them within 24 of
        // the text colour.
        for (int y = card.getY() + 110; y < card.getY() + 135; ++y)
            for (int x = card.getCentreX() - 80; x < card.getCentreX() + 80; ++x)
                inked += near (snapshot.getPixelAt (x, y), p.text, 24) ? 1 : 0;
        EXPECT_GT (inked, 100) << "\"Starting Engine...\" drawn in the card";
    }
}
} // namespace
} // namespace corvale
