/*
 * Checks the update check. It covers version comparison, parsing of the release feed, the site
 * base taken from the environment, and which address each prompt choice opens. When an end-to-end
 * run serves a feed over HTTPS, it also covers the fetch and the editors' banner and dialog. The
 * parser keeps a release only when its version is newer than the running one. It keeps each
 * address only if the address starts with the site base, and the download address falls back to
 * the page address. FakeOpener records what would be opened, and waitForArguments reads that
 * record. The served-feed tests skip unless the expected result is set in the environment.
 */
#include "plugin/core/UpdateCheck.h"
#include "plugin/editor/PluginEditor.h"
#include "../PluginTestSupport.h"
#include "FakeOpener.h"
#include "SnapshotCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvale
{
namespace
{
// The default site base. activeUpdateSiteBase returns it when no override is set, and the feed
// tests pass it as the prefix that addresses must start with.
const juce::String site = "https://corvale.app/";

TEST (UpdateVersion, ComparesNumericParts)
{
    // Parts compare as numbers, so 1.10.0 beats 1.3.0, and a missing part matches 0, so 1.3 equals
    // 1.3.0. By these rows, 1.3.0-beta is not newer but 1.3.1beta is, v2.0 is not, spaces are
    // trimmed, and a part too long for an integer still compares larger.
    const std::tuple<const char*, const char*, bool> cases[] = {
        { "1.10.0", "1.3.0", true },   { "1.3", "1.3.0", false },       { "1.3.0.1", "1.3.0", true },
        { "1.3.0-beta", "1.3.0", false }, { "v2.0", "1.3.0", false },  { "1.4.0", "1.3.0", true },
        { "1.3.0", "1.3.0", false },   { "1.2.9", "1.3.0", false },     { " 2 ", "1.3.0", true },
        { "", "1.3.0", false },        { "1.3.1beta", "1.3.0", true },  { "0.9.99", "1.3.0", false },
        { "99999999999999999999999.0", "1.3.0", true },
    };
    for (const auto& [candidate, current, newer] : cases)
        EXPECT_EQ (isNewerVersion (candidate, current), newer) << candidate << " against " << current;
}

TEST (UpdateFeed, KeepsOnlyNewerReleasesAndAddressesOnTheSite)
{
    struct Case
    {
        const char* label;
        juce::String feed;
        UpdateInfo expected;
    };
    const auto on = [] (const char* path) { return site + path; };
    // 17 nested arrays, deeper than the parser allows, so the whole feed is refused.
    const juce::String deep = juce::String::repeatedString ("[", 17) + juce::String::repeatedString ("]", 17);
    // An address counts only when it starts with the base exactly, so plain http, an upper-case
    // scheme and a host that merely begins with the site name are all dropped. A rejected or
    // missing download falls back to the page. Notes have no fallback, and a rejected page stays
    // empty even when the download is kept.
    const Case cases[] = {
        { "newer, all on the site",
          R"({"version":"1.4.0","windows":"https://corvale.app/d/win.zip","page":"https://corvale.app/download","notes":"https://corvale.app/notes"})",
          { "1.4.0", on ("d/win.zip"), on ("notes"), on ("download") } },
        { "same version", R"({"version":"1.3.0","windows":"https://corvale.app/d/win.zip"})", {} },
        { "older version", R"({"version":"1.2.0","windows":"https://corvale.app/d/win.zip"})", {} },
        { "no version", R"({"windows":"https://corvale.app/d/win.zip"})", {} },
        { "not JSON", "<html>moved</html>", {} },
        { "an array", R"([{"version":"9.0.0"}])", {} },
        { "truncated", R"({"version":"1.4.0","windows":"https://corv)", {} },
        { "windows elsewhere, page on the site",
          R"({"version":"1.4.0","windows":"https://evil.example/win.zip","page":"https://corvale.app/download"})",
          { "1.4.0", on ("download"), "", on ("download") } },
        { "windows on the site, page elsewhere",
          R"({"version":"1.4.0","windows":"https://corvale.app/d/win.zip","page":"https://evil.example/"})",
          { "1.4.0", on ("d/win.zip"), "", "" } },
        { "everything elsewhere",
          R"({"version":"1.4.0","windows":"http://corvale.app/d","page":"https://corvale.app.evil.example/","notes":"HTTPS://corvale.app/notes"})",
          { "1.4.0", "", "", "" } },
        { "numbers as text", R"({"version":2,"page":"https://corvale.app/p"})", { "2", on ("p"), "", on ("p") } },
        { "nested past the bound", R"({"version":"1.4.0","x":)" + deep + "}", {} },
        { "brackets inside strings do not count",
          R"({"version":"1.4.0","page":"https://corvale.app/[[[[[[[[[[[[[[[[[[[[[[[[","x":"\"{{{{{{{{{{{{{{{{{{{{{{{{{{"})",
          { "1.4.0", on ("[[[[[[[[[[[[[[[[[[[[[[[["), "", on ("[[[[[[[[[[[[[[[[[[[[[[[[") } },
    };
    for (const auto& c : cases)
    {
        // pluginVersion is the running version the feed must exceed. The same-version row expects
        // it to be 1.3.0.
        const auto got = parseUpdateFeed (c.feed, pluginVersion, site);
        EXPECT_EQ (got.latestVersion, c.expected.latestVersion) << c.label;
        EXPECT_EQ (got.downloadUrl, c.expected.downloadUrl) << c.label;
        EXPECT_EQ (got.notesUrl, c.expected.notesUrl) << c.label;
        EXPECT_EQ (got.pageUrl, c.expected.pageUrl) << c.label;
    }
}

TEST (UpdateFeed, ValuesThatAreNotTextReadAsTheirTextForm)
{
    // A non-string version is turned into text. Integers of any length read whole, decimals keep
    // their digits, 1e3 gives 1000.0, and true reads as 1.
    const std::pair<const char*, const char*> cases[] = {
        { "2", "2" },
        { "12345678901", "12345678901" },
        { "9223372036854775807", "9223372036854775807" },
        { "2.0", "2.0" },
        { "1.5", "1.5" },
        { "0.25", "0.25" },
        { "1e3", "1000.0" },
        { "2.5e7", "2.5e7" },
        { "1e-7", "1.0e-7" },
        { "true", "1" },
    };
    for (const auto& [value, text] : cases)
    {
        const auto feed = juce::String (R"({"version":)") + value + R"(,"page":"https://corvale.app/p"})";
        // With 0 as the current version, any positive number counts as newer.
        EXPECT_EQ (parseUpdateFeed (feed, "0", site).latestVersion, juce::String (text)) << value;
    }
    // Values that read as no number, or as 0, are no newer release.
    for (const char* value : { "false", "-0", "null", "[2]", R"({"major":2})" })
        EXPECT_EQ (parseUpdateFeed (juce::String (R"({"version":)") + value + "}", "0", site).latestVersion, "") << value;
}

TEST (UpdateFeed, HostileFeedsGiveNothingAndNeverCrash)
{
    const juce::String newer = R"({"version":"1.4.0","page":"https://corvale.app/p")";
    // 65,000 open brackets. The parser must reject them and return, however deep they go.
    const juce::String opened = juce::String::repeatedString ("[", 65'000);
    // Single quotes, comments, trailing commas, text after the object and a top-level value that
    // is not an object all make the feed unreadable. No field survives, even beside valid keys.
    const std::pair<const char*, juce::String> cases[] = {
        { "a single quote hides the brackets from a double-quote-only scan", R"(['"',)" + opened },
        { "the same inside the object", newer + R"(,"x":['"',)" + opened + "}" },
        { "plain nesting", opened + juce::String::repeatedString ("]", 65'000) },
        { "objects nested", juce::String::repeatedString (R"({"a":)", 20'000) + "1" + juce::String::repeatedString ("}", 20'000) },
        { "single-quoted value", R"({"version":'1.4.0','page':'https://corvale.app/p'})" },
        { "single-quoted value beside good keys", newer + R"(,"notes":'https://corvale.app/n'})" },
        { "a huge exponent", newer + R"(,"x":1e99999999999999999999})" },
        { "a comment", newer + "/* later */}" },
        { "a trailing comma", newer + ",}" },
        { "text after the object", newer + "} {}" },
        { "a bare string", R"("1.4.0")" },
        { "empty", "" },
    };
    for (const auto& [label, feed] : cases)
    {
        const auto got = parseUpdateFeed (feed, pluginVersion, site);
        EXPECT_EQ (got.latestVersion, juce::String()) << label;
        EXPECT_EQ (got.pageUrl, juce::String()) << label;
        EXPECT_EQ (got.downloadUrl, juce::String()) << label;
        EXPECT_EQ (got.notesUrl, juce::String()) << label;
    }

    // Long integers read whole, without overflow; a valid newer feed still reads.
    EXPECT_EQ (parseUpdateFeed (R"({"version":9999999999999999999})", pluginVersion, site).latestVersion, "9999999999999999999");
    EXPECT_EQ (parseUpdateFeed (R"({"version":18446744073709551615})", pluginVersion, site).latestVersion, "18446744073709551615");
    // Huge numbers in unrelated keys do not spoil a valid feed. With no download key, the download
    // falls back to the page.
    const auto good = parseUpdateFeed (newer + R"(,"n":123456789012345678901234567890,"m":-99999999999999999999999,"notes":"https://corvale.app/n"})", pluginVersion, site);
    EXPECT_EQ (good.latestVersion, "1.4.0");
    EXPECT_EQ (good.downloadUrl, site + "p");
    EXPECT_EQ (good.notesUrl, site + "n");
}

TEST (UpdateSite, BaseComesFromTheEnvironmentAndMustBeHttpsEndingInSlash)
{
    // Saved so the override can be restored for later tests.
    const std::string saved = std::getenv ("CORVALE_UPDATE_URL") != nullptr ? std::getenv ("CORVALE_UPDATE_URL") : "";
    // The override counts only when it is https and ends in a slash. Any other value gives an
    // empty base.
    const std::pair<const char*, const char*> cases[] = {
        { "https://127.0.0.1:8443/v1/", "https://127.0.0.1:8443/v1/" },
        { "http://127.0.0.1:8443/", "" },
        { "https://127.0.0.1:8443/v1", "" },
        { "", "" },
        { "ftp://example/", "" },
    };
    for (const auto& [value, base] : cases)
    {
        ::setenv ("CORVALE_UPDATE_URL", value, 1);
        EXPECT_EQ (activeUpdateSiteBase(), juce::String (base)) << value;
        // Nothing is asked for without a usable base.
        if (juce::String (base).isEmpty())
        {
            EXPECT_EQ (fetchLatestRelease ("0.0.1").latestVersion, "") << value;
        }
    }
    ::unsetenv ("CORVALE_UPDATE_URL");
    // With the override unset, the base is the default site.
    EXPECT_EQ (activeUpdateSiteBase(), site);
    EXPECT_EQ (sanitiseUpdatePageUrl ("https://corvale.app/notes"), "https://corvale.app/notes");
    // The prefix check is case-sensitive, so a host differing in case is rejected.
    EXPECT_EQ (sanitiseUpdatePageUrl ("https://Corvale.app/notes"), "");
    ::setenv ("CORVALE_UPDATE_URL", saved.c_str(), 1);
    EXPECT_EQ (sanitiseUpdatePageUrl ("https://corvale.app/notes"), "") << "the override is the prefix too";
}

TEST_F (FakeOpener, UpdatePromptChoicesOpenOnlyTheirAddress)
{
    const juce::String page = site + "download", notes = site + "notes";
    // Result 1 opens the page and 2 opens the notes. The opener's record holds one address per
    // line.
    CorvalePluginAudioProcessorEditor::onUpdatePromptResult (1, page, notes);
    EXPECT_EQ (waitForArguments(), page + "\n");
    CorvalePluginAudioProcessorEditor::onUpdatePromptResult (2, page, notes);
    EXPECT_EQ (waitForArguments(), notes + "\n");
    // Result 0 opens nothing, and neither does 2 when there are no notes. The sleep gives a late
    // open time to leave a record file.
    for (const int result : { 0, 2 })
    {
        CorvalePluginAudioProcessorEditor::onUpdatePromptResult (result, page, "");
        juce::Thread::sleep (300);
        EXPECT_FALSE (record.existsAsFile()) << result;
    }
}

//==============================================================================
// Against the tests' own HTTPS feed: run by the end-to-end update test, which serves the
// feed and sets CORVALE_UPDATE_URL, CORVALE_CA_FILE and what it expects.
using test::pump;
using test::pumpUntil;

bool servedFeed()
{
    // Only the end-to-end run sets the expected result, so its presence marks a served feed.
    return std::getenv ("CORVALE_EXPECTED_UPDATE") != nullptr;
}

// Searches direct children only and returns the first TextButton with exactly this text, or
// nullptr.
juce::TextButton* findButton (juce::Component& parent, const juce::String& text)
{
    for (auto* child : parent.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == text)
            return button;
    return nullptr;
}

TEST (UpdateCheckOverHttps, FetchGivesWhatTheFeedAllows)
{
    if (! servedFeed())
        GTEST_SKIP() << "run by the end-to-end update test";
    // The expected UpdateInfo comes from the environment as JSON, one field per key.
    const auto expected = juce::JSON::parse (juce::String (std::getenv ("CORVALE_EXPECTED_UPDATE")));
    const auto started = juce::Time::getMillisecondCounter();
    const auto got = fetchLatestRelease (pluginVersion);
    // A hanging feed (30 s) is given up at the check's own 5 s limit.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 15000u) << "bounded by the 5 s limit";
    EXPECT_EQ (got.latestVersion, expected["latestVersion"].toString());
    EXPECT_EQ (got.downloadUrl, expected["downloadUrl"].toString());
    EXPECT_EQ (got.notesUrl, expected["notesUrl"].toString());
    EXPECT_EQ (got.pageUrl, expected["pageUrl"].toString());
}

struct UpdateEditors : FakeOpener
{
    // Every processor made here returns this one supervisor by reference, so the fixture must
    // outlive them.
    EngineSupervisor supervisor { test::quietSupervisor() };

    std::unique_ptr<CorvalePluginAudioProcessor> makeProcessor()
    {
        return std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });
    }
};

TEST_F (UpdateEditors, OneCheckForTwoEditorsWithBannerAndDialog)
{
    if (! servedFeed())
        GTEST_SKIP() << "run by the end-to-end update test";
    auto first = makeProcessor();
    auto firstEditor = std::make_unique<CorvalePluginAudioProcessorEditor> (*first);
    firstEditor->setSize (1120, 700);
    EXPECT_EQ (firstEditor->getUpdateVersion(), "") << "nobody waits for the check";
    // Pumps the message loop for up to 10 s while the background check delivers its result.
    pumpUntil ([&] { return firstEditor->getUpdateVersion().isNotEmpty(); }, 10000);
    ASSERT_EQ (firstEditor->getUpdateVersion(), "1.4.0");

    // Kept so that it can be clicked after the second editor exists.
    auto* later = findButton (*firstEditor, "Later");
    ASSERT_NE (later, nullptr);
    for (const auto* text : { "Download update", "How to update", "Later" })
        EXPECT_TRUE (findButton (*firstEditor, text)->isVisible()) << text;
    // Only when a snapshot folder is given is the banner drawn on the connect tab and saved as a
    // PNG.
    if (const auto* folder = std::getenv ("CORVALE_SNAPSHOT_DIR"))
    {
        juce::Image image;
        ASSERT_TRUE (test::snapshotShowing (*firstEditor, CorvalePluginAudioProcessorEditor::connectTabIndex, image));
        EXPECT_TRUE (test::savePng (image, juce::File (folder).getChildFile ("editor-update-banner.png")));
    }

    // A second editor in the same process shows the cached result at once, asking nothing.
    auto second = makeProcessor();
    auto secondEditor = std::make_unique<CorvalePluginAudioProcessorEditor> (*second);
    EXPECT_EQ (secondEditor->getUpdateVersion(), "1.4.0");

    // Clearing this editor's version also hides its banner buttons.
    later->onClick();
    EXPECT_EQ (firstEditor->getUpdateVersion(), "");
    EXPECT_FALSE (findButton (*firstEditor, "Later")->isVisible());
    EXPECT_EQ (secondEditor->getUpdateVersion(), "1.4.0") << "Later hides one editor's banner only";

    // The dialog: title, the six lines and three buttons; "What's new" opens the notes.
    secondEditor->showUpdatePrompt();
    // The dialog appears only after the message loop runs, so pump until a modal component exists.
    pumpUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }, 500);
    auto* dialog = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "Update to Corvale 1.4.0");
    // The window's description is its title and message.
    EXPECT_EQ (dialog->getDescription(), "Update to Corvale 1.4.0. "
                                         "You have Corvale 1.3.0. To update:\n"
                                     "\n"
                                     "1. Download the update (your browser saves a zip).\n"
                                     "2. Save your project and quit your DAW.\n"
                                     "3. Open the zip and double-click \"Install Corvale.bat\".\n"
                                     "4. Reopen your DAW. Your takes, pairing and settings are kept.");
    // Collects the button texts in child order to check both their labels and their order.
    juce::StringArray buttons;
    for (auto* child : dialog->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttons.add (button->getButtonText());
    EXPECT_EQ (buttons, juce::StringArray ({ "Download update", "What's new", "Close" }));
    // Choice 2 is the notes button, which must open the notes address the run expects.
    dialog->exitModalState (2);
    pump (200);
    EXPECT_EQ (waitForArguments(), juce::String (std::getenv ("CORVALE_EXPECTED_NOTES")) + "\n");

    // Each editor refers to its processor, so editors are destroyed first.
    secondEditor.reset();
    firstEditor.reset();
    second.reset();
    first.reset();
}

TEST_F (UpdateEditors, ClosingDuringAHangingCheckNeitherBlocksNorCrashes)
{
    if (! servedFeed())
        GTEST_SKIP() << "run by the end-to-end update test";
    // The check starts with the editor, after `opened`, and the feed hangs past its 5 s limit:
    // whatever waited for the check would return 5 s after `opened` at the earliest.
    constexpr juce::uint32 checkLimitMs = 5000;
    // The processor exists before the timing starts, so only opening and closing the editor are
    // measured.
    auto processor = makeProcessor();
    const auto opened = juce::Time::getMillisecondCounter();
    // Opens an editor and destroys it at once, while its check is still hanging on the feed.
    std::make_unique<CorvalePluginAudioProcessorEditor> (*processor).reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - opened, checkLimitMs) << "closing the editor waited for the check";
    // Runs whatever the closing posted before the processor goes.
    pump (300);

    // The last processor cuts the hanging check short instead of waiting out its limit.
    processor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - opened, checkLimitMs) << "the last processor waited out the check";
    // Lets any messages left by the cut-short check run before the test ends.
    pump (300);
}
} // namespace
} // namespace corvale
