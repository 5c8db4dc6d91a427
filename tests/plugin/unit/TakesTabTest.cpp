// The Takes tab: its layout, the waveform ruler, the take list following the processor,
// preview and drag, and hostile take files.
#include "plugin/editor/PluginEditor.h"
#include "../PluginTestSupport.h"
#include "EngineTestSupport.h"
#include "plugin/editor/TakesTab.h"
#include "plugin/editor/WaveformComponent.h"

#include "HostileWav.h"
#include "QuietProcessorFixture.h"
#include "SnapshotCheck.h"
#include "TakeFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <thread>

namespace corvale
{
namespace
{
using Editor = CorvalePluginAudioProcessorEditor;

using test::pump;
using test::pumpUntil;

TEST (TakesTabLayout, ListCardWidth)
{
    // A 1200 px tab gives a 400 px list, a third of it. A 900 px tab stays at 360 and an 1800 px
    // tab stops at 480. A 300 px tab gives its whole width to the list.
    const std::pair<int, int> cases[] = { { 900, 360 }, { 1800, 480 }, { 1200, 400 }, { 300, 300 } };
    for (const auto& [tab, list] : cases)
        EXPECT_EQ (takesListCardWidth (tab), list) << tab;
}

TEST (TakesTabLayout, RowDetails)
{
    // This take has every field set; the variants below each drop something to show which part of
    // the row line goes away.
    TakeInfo remote;
    remote.sampleRate = 44100;
    remote.bitDepth = 24;
    remote.channels = 2;
    remote.durationMs = 75040;
    remote.singerName = "Ana";
    remote.createdAtMs = juce::Time (2026, 2, 1, 9, 5).toMilliseconds();
    // The second argument is false here, and 75.04 s shows as 1:15 with its fraction dropped.
    EXPECT_EQ (formatDuration (75.04, false), "1:15");
    auto undated = remote;
    undated.createdAtMs = 0; // the phone sent no createdAt
    TakeInfo blank;
    blank.createdAtMs = remote.createdAtMs;
    auto missing = blank;
    missing.missing = true;

    const auto sep = separatorText();
    // An undated take loses only its time. A blank take shows 0 kHz, 16-bit Mono and its route
    // text where a singer would stand. A missing take shows only "File missing".
    const std::pair<TakeInfo, juce::String> rows[] = {
        { remote, formatKilohertz (44100) + sep + "24-bit Stereo" + sep + "09:05" + sep + "Ana" },
        { undated, formatKilohertz (44100) + sep + "24-bit Stereo" + sep + "Ana" },
        { blank, formatKilohertz (0) + sep + "16-bit Mono" + sep + "09:05" + sep + describeTakeRoute (blank) },
        { missing, "File missing" },
    };
    for (const auto& [take, expected] : rows)
        EXPECT_EQ (takeRowDetails (take), expected);
}

TEST (WaveformMath, BarsRulerAndBins)
{
    // At 100 px there are 18 bars spanning 70 px from x = 15, which leaves 15 px on each side.
    // Even 20 px still gets one bar.
    const auto bars = waveformBarLayout (100);
    EXPECT_EQ (bars.count, 18);
    EXPECT_FLOAT_EQ (bars.span, 70.0f);
    EXPECT_FLOAT_EQ (bars.left, 15.0f);
    EXPECT_EQ (waveformBarLayout (20).count, 1);

    // A 3 s take across the bar span of a 400 px view gets a 1 s step. 100000 s in 370 px gets a
    // 600 s step.
    EXPECT_EQ (waveformRulerStep (3.0, waveformBarLayout (400).span), 1.0);
    EXPECT_EQ (waveformRulerStep (100000.0, 370.0f), 600.0);
    // Whole seconds print as m:ss. Fractions add one decimal: 2.5 gives 0:02.5 and 61.25 gives
    // 1:01.2.
    const std::pair<double, const char*> labels[] = { { 0.0, "0:00" }, { 90.0, "1:30" }, { 2.5, "0:02.5" }, { 61.25, "1:01.2" } };
    for (const auto& [t, text] : labels)
        EXPECT_EQ (waveformRulerLabel (t), text) << t;

    for (float v : waveformBinsFromPeaks ({ 0.0f, 0.0f, 0.0f }))
        EXPECT_EQ (v, 0.0f); // a silent take: no bars
    // The peak 0.1 times the gain of 8 is 0.8, and 0.8 raised to 0.8 is the expected bin.
    EXPECT_NEAR (waveformBinsFromPeaks ({ 0.1f })[0], std::pow (0.8f, 0.8f), 1e-6f); // gain 8
    const auto gated = waveformBinsFromPeaks ({ 1.0f, 0.01f, 1.0f });
    EXPECT_NEAR (gated[1], 0.4f, 1e-6f); // noise below 3/256 is a gap, then smoothed by its neighbours
}

// Every tick keeps its label, and every label lies inside the view with room for its text:
// the one that would cross the right edge is right-aligned to it.
TEST (WaveformMath, RulerLabelsStayInsideTheView)
{
    // Labels are measured with the same monospace font the ruler is given.
    const auto font = CorvaleTheme::monoFont (10.0f);
    // rightAligned: how many labels, from the last one back, would cross the edge.
    struct Case { double length; int width, height; std::vector<const char*> labels; std::size_t rightAligned; };
    // The 7200 s case in 250 px keeps all 13 labels with the last two right-aligned. The 40 × 10
    // view right-aligns all three of its labels.
    const Case cases[] = {
        { 3.0, 400, 200, { "0:00", "0:01", "0:02", "0:03" }, 1 },
        { 2.0, 668, 418, { "0:00", "0:00.2", "0:00.5", "0:00.8", "0:01", "0:01.2", "0:01.5", "0:01.8", "0:02" }, 1 },
        { 2.3, 400, 200, { "0:00", "0:00.5", "0:01", "0:01.5", "0:02" }, 0 },
        { 3599.0, 1400, 300, { "0:00", "5:00", "10:00", "15:00", "20:00", "25:00", "30:00", "35:00", "40:00", "45:00",
                               "50:00", "55:00" }, 0 },
        { 7200.0, 250, 120, { "0:00", "10:00", "20:00", "30:00", "40:00", "50:00", "60:00", "70:00", "80:00", "90:00",
                              "100:00", "110:00", "120:00" }, 2 },
        { 0.2, 100, 22, { "0:00", "0:00.1", "0:00.2" }, 1 },
        { 1.0, 40, 10, { "0:00", "0:00.5", "0:01" }, 3 },
    };
    for (const auto& c : cases)
    {
        const auto marks = waveformRulerMarks (c.length, c.width, c.height, font);
        const auto where = juce::String (c.length) + " s in " + juce::String (c.width) + " px";
        ASSERT_EQ (marks.size(), c.labels.size()) << where;
        for (std::size_t i = 0; i < marks.size(); ++i)
        {
            const auto& m = marks[i];
            EXPECT_EQ (m.text, c.labels[i]) << where;
            EXPECT_GE (m.label.getX(), 0.0f) << where << " " << m.text;
            EXPECT_LE (m.label.getRight(), (float) c.width) << where << " " << m.text;
            EXPECT_LE (m.label.getBottom(), (float) c.height) << where << " " << m.text;
            // Labels sit in a strip at the bottom of the view, 22 px tall or the whole view if
            // shorter, inset 3 px from its top. A 200 px view puts them at y = 181 and a 10 px
            // view at y = 3.
            EXPECT_EQ (m.label.getY(), (float) (c.height - std::min (c.height, 22) + 3)) << where;
            // Full text width is only promised from 70 px wide, so the 40 px case is exempt.
            if (c.width >= 70)
            {
                EXPECT_LE (font.getStringWidthFloat (m.text), m.label.getWidth()) << where << " " << m.text << ": the text fits";
            }
            // Labels before the last rightAligned ones start 3 px right of their tick. The rest
            // end 3 px short of the right edge.
            if (i + c.rightAligned < marks.size())
            {
                EXPECT_EQ (m.justification, juce::Justification::centredLeft) << where << " " << m.text;
                EXPECT_FLOAT_EQ (m.label.getX(), m.tickX + 3.0f) << where << " " << m.text;
            }
            else
            {
                EXPECT_EQ (m.justification, juce::Justification::centredRight) << where << " " << m.text;
                EXPECT_FLOAT_EQ (m.label.getRight(), (float) c.width - 3.0f) << where << " " << m.text;
            }
        }
    }
    // A zero or NaN length gives no marks at all.
    EXPECT_TRUE (waveformRulerMarks (0.0, 400, 200, font).empty());
    EXPECT_TRUE (waveformRulerMarks (std::nan (""), 400, 200, font).empty());
}

// The tone is a 220 Hz sine under a 3 Hz envelope peaking at 0.6, so the waveform bars rise and
// fall visibly across the take.
void writeTone (const juce::File& file, double seconds, int channels)
{
    juce::WavAudioFormat wav;
    const int frames = static_cast<int> (seconds * 48000);
    juce::AudioBuffer<float> audio (channels, frames);
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c)
            audio.setSample (c, k, 0.6f * std::sin (6.2831853f * 3.0f * k / 48000.0f) * std::sin (6.2831853f * 220.0f * k / 48000.0f));
    std::unique_ptr<juce::FileOutputStream> out (file.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), 48000, (unsigned) channels, 24, {}, 0));
    out.release();
    writer->writeFromAudioSampleBuffer (audio, 0, frames);
}

struct TakesTabFixture : test::QuietProcessorFixture
{
    // The order sets both the day in the file stem and the day in createdAt, so a larger order
    // lists as newer. It must be a single digit to keep that day two characters wide. durationMs
    // 2000 matches the 2 s tone.
    void addTake (const juce::String& id, int order, const juce::String& title, int channels, const juce::String& singer = {})
    {
        const auto stem = "2026-02-0" + juce::String (order) + "_" + id;
        writeTone (takeFolder.wav (stem), 2.0, channels);
        takeFolder.sidecar (stem).replaceWithText (R"({"takeId":")" + id + R"(","title":")" + title
                                                   + R"(","sampleRate":48000,"bitDepth":24,"channels":)" + juce::String (channels)
                                                   + R"(,"durationMs":2000,"singerName":")" + singer
                                                   + R"(","createdAt":"2026-02-0)" + juce::String (order) + R"(T10:15:00Z"})");
    }

    void waitForTakes (std::size_t count)
    {
        processor->takeLibrary.requestRescan();
        // The library's scan runs off the message thread, so the loop is pumped until the count is
        // reached or 4 s pass.
        pumpUntil ([&] { return processor->takeLibrary.getTakes().size() >= count; }, 4000);
        ASSERT_EQ (processor->takeLibrary.getTakes().size(), count);
        // The library's change reaches the processor through the message loop.
        pumpUntil ([&] { return processor->getCurrentTake().takeId.isNotEmpty(); }, 1000);
    }

    std::unique_ptr<Editor> open()
    {
        // dynamic_cast yields null if the editor is of another type, and the returned pointer then
        // owns nothing.
        return std::unique_ptr<Editor> (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
    }

    // A reference dynamic_cast throws std::bad_cast if the tab at that index is not a TakesTab.
    static TakesTab& tabOf (Editor& editor) { return dynamic_cast<TakesTab&> (editor.getTab (Editor::takesTabIndex)); }
};

TEST_F (TakesTabFixture, ListsTakesFollowsTheProcessorAndDragsTheWav)
{
    addTake ("t1", 1, "First", 1);
    addTake ("t2", 2, "Second", 2, "Ana");
    addTake ("t3", 3, "Third", 1);
    waitForTakes (3);
    auto editor = open();
    editor->refreshTakes();
    auto& tab = tabOf (*editor);
    EXPECT_EQ (editor->getActiveTab(), Editor::takesTabIndex);
    // Rows run newest first, so row 0 is t3 and row 1 is t2.
    EXPECT_EQ (tab.getNumRows(), 3);

    // Auto-load picked the newest; the list selection follows it.
    EXPECT_EQ (processor->getCurrentTake().takeId, "t3");
    EXPECT_EQ (tab.getSelectedTake().takeId, "t3");
    EXPECT_EQ (tab.getTakeList().getSelectedRow(), 0);
    EXPECT_TRUE (tab.getPlayButton().isEnabled());

    // The drag hands over exactly the WAV of the selected take.
    const auto files = tab.filesToDrag();
    ASSERT_EQ (files.size(), 1);
    EXPECT_EQ (files[0], processor->getCurrentTake().wavFile.getFullPathName());
    EXPECT_TRUE (files[0].endsWith (".wav"));

    // Three clicks in one turn of the message loop load only the last.
    tab.selectedRowsChanged (1);
    tab.selectedRowsChanged (2);
    tab.selectedRowsChanged (1);
    pump (50);
    EXPECT_EQ (processor->getCurrentTake().takeId, "t2");
    EXPECT_EQ (tab.getSelectedTake().takeId, "t2");

    // A take whose WAV vanished cannot be played or dragged.
    TakeInfo missing = tab.getSelectedTake();
    missing.missing = true;
    // Only the tab's copy is marked missing; the file on disk and the processor's take are left as
    // they are.
    tab.setSelectedTake (missing);
    EXPECT_FALSE (tab.getPlayButton().isEnabled());
    EXPECT_FALSE (tab.getDragButton().isEnabled());
    EXPECT_TRUE (tab.filesToDrag().isEmpty());
    EXPECT_EQ (tab.getWaveform().stateTitle(), "File missing");
}

// The phone sent no creation time: neither the row nor the status line shows one, and the
// detail header leaves its date out.
TEST_F (TakesTabFixture, ATakeWithoutCreationTimeShowsNoTime)
{
    // The stem carries no time, and the sidecar below has no createdAt field.
    const auto stem = juce::String ("2026-02-01_undated");
    writeTone (takeFolder.wav (stem), 0.5, 1);
    takeFolder.sidecar (stem).replaceWithText (R"({"takeId":"u1","title":"Undated","sampleRate":48000,"bitDepth":24,"channels":1,"durationMs":500})");
    waitForTakes (1);
    auto editor = open();
    editor->refreshTakes();
    // A createdAtMs of 0 stands for a take with no creation time.
    ASSERT_EQ (processor->takeLibrary.getTakes().front().createdAtMs, 0);
    const auto take = processor->takeLibrary.getTakes().front();
    EXPECT_EQ (takeRowDetails (take), formatKilohertz (48000) + separatorText() + "24-bit Mono" + separatorText() + describeTakeRoute (take));
    // With no dated take, the status line has three items and no "Latest" entry.
    EXPECT_EQ (editor->getStatusLineItems(), juce::StringArray ({ "Engine not running", "1 take", "Auto-load on" }));

    // A dated take newest: its time comes back.
    addTake ("d1", 2, "Dated", 1);
    waitForTakes (2);
    // The fourth item appears only once the dated take has reached the editor, so the test waits
    // for it.
    pumpUntil ([&] { return editor->getStatusLineItems().size() == 4; }, 3000);
    EXPECT_EQ (editor->getStatusLineItems()[3], "Latest " + juce::Time::fromISO8601 ("2026-02-02T10:15:00Z").formatted ("%H:%M"));
}

TEST_F (TakesTabFixture, NarrowDetailCardTurnsRevealIntoAnIcon)
{
    auto editor = open();
    auto& tab = tabOf (*editor);
    // At 1200 px the detail card has room for the 132 px text button. At 800 px it shrinks to a 44
    // px icon while the list card keeps its 360 px.
    tab.setSize (1200, 600);
    EXPECT_EQ (tab.getRevealButton().getButtonText(), "Reveal File");
    EXPECT_EQ (tab.getRevealButton().getWidth(), 132);
    tab.setSize (800, 600);
    EXPECT_EQ (tab.getRevealButton().getButtonText(), "");
    EXPECT_EQ (tab.getRevealButton().getWidth(), 44);
    EXPECT_EQ (tab.getListCard().getWidth(), 360);
}

TEST_F (TakesTabFixture, SnapshotsWithSeveralTakesDarkAndLight)
{
    addTake ("s1", 1, "Verse idea", 1);
    addTake ("s2", 2, "Chorus double", 2, "Ana");
    addTake ("s3", 3, "Bridge ad-libs", 1);
    waitForTakes (3);

    const juce::File folder (CORVALE_SNAPSHOT_DIR);
    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        // The mode is set before each editor is opened, and each pass opens a fresh editor.
        processor->appearanceMode = mode;
        auto editor = open();
        editor->refreshTakes();
        auto& tab = tabOf (*editor);
        ASSERT_EQ (editor->getActiveTab(), Editor::takesTabIndex);
        ASSERT_EQ (tab.getNumRows(), 3);
        ASSERT_EQ (tab.getSelectedTake().title, "Bridge ad-libs") << "auto-load picked the newest";
        ASSERT_EQ (tab.getTakeList().getSelectedRow(), 0);
        // The thumbnail has read the take and its bars have faded in.
        ASSERT_TRUE (pumpUntil ([&] { return tab.getWaveform().stateTitle().isEmpty() && tab.getWaveform().isFadedIn(); }, 10000))
            << tab.getWaveform().stateTitle();
        EXPECT_EQ (editor->getStatusLineItems()[1], "3 takes");
        juce::Image snapshot;
        ASSERT_TRUE (test::snapshotShowing (*editor, Editor::takesTabIndex, snapshot));
        // The file name takes its dark or light suffix from the mode.
        ASSERT_TRUE (test::savePng (snapshot, folder.getChildFile (juce::String ("takes-tab-") + (mode == AppearanceMode::dark ? "dark" : "light") + ".png")));
    }
}
// Resident memory in MiB, read from Linux's /proc/self/statm, whose second number is the count of
// resident pages. Returns 0 if the file cannot be opened or read.
long residentMegabytes()
{
    long pages = 0, resident = 0;
    if (auto* f = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (f);
    }
    // For example, 25600 resident pages of 4096 bytes give 100 MiB.
    return resident * ::sysconf (_SC_PAGESIZE) / (1024 * 1024);
}

TEST_F (TakesTabFixture, PlayheadAndTimeGoBackToTheStartAfterStop)
{
    addTake ("p", 1, "Play", 1);
    waitForTakes (1);
    processor->prepareToPlay (48000, 512);
    auto editor = open();
    editor->refreshTakes();
    auto& waveform = tabOf (*editor).getWaveform();

    processor->startPreview();
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // 40 blocks of 512 samples at 48 kHz are about 0.43 s of the 2 s take.
    for (int b = 0; b < 40; ++b)
    {
        buffer.clear();
        processor->processBlock (buffer, midi);
        pump (1);
    }
    // The timer callback is called directly, so the waveform picks up the preview position without
    // waiting for the timer.
    editor->timerCallback();
    EXPECT_GT (waveform.getPlayheadSeconds(), 0.1);

    processor->stopPreview();
    editor->timerCallback();
    EXPECT_EQ (waveform.getPlayheadSeconds(), 0.0);
}

// Take files copied into the folder by hand, past the engine's checks: each one is listed,
// auto-loaded, drawn, played and synced, or shown as unreadable; none hangs, bloats or
// crashes the host.
TEST_F (TakesTabFixture, HostileTakeFilesPlayOrAreUnreadableWithinBoundedTimeAndMemory)
{
    auto files = test::hostileTails();
    for (auto& [name, bytes] : files)
        bytes = test::eightFrameWav (bytes);
    const auto fmt = test::chunk ("fmt ", 16, test::formatFields (1, 1, 48000, 16));
    const auto data = test::chunk ("data", 16, std::string (16, '\1'));
    // The LIST chunk declares a huge size ahead of the data chunk. Files named "before the data"
    // are expected to be unreadable.
    files.push_back ({ "forged list before the data", test::riff (fmt + test::chunk ("LIST", 0x7FFFFFF0, "adtl") + data) });
    files.push_back ({ "deep iXML ahead of the data (skipped, plays)", test::riff (fmt + test::nestedXmlChunk ("iXML", 60000) + data) });
    // A plain valid file is included as a control.
    files.push_back ({ "valid", test::eightFrameWav() });

    for (std::size_t i = 0; i < files.size(); ++i)
    {
        // The day is i + 10, so every stem has a two-digit day and later files list as newer.
        const auto stem = "2026-03-" + juce::String (i + 10) + "_hostile";
        takeFolder.wav (stem).replaceWithData (files[i].second.data(), files[i].second.size());
        // Each sidecar carries one playing anchor, so take sync has something to render for every
        // file.
        takeFolder.sidecar (stem).replaceWithText (R"({"takeId":"h)" + juce::String (i) + R"(","sampleRate":48000,"bitDepth":16,"channels":1,"sizeBytes":60,
            "musicTiming":{"alignment":"measured","partStartSample":0,"anchors":[[0,0,48000,0,0,true,0]]}})");
    }
    processor->prepareToPlay (48000, 512);
    // With sync enabled and a playing host playhead, each processBlock below also drives the sync
    // renderer over the hostile file.
    processor->takeSync.setEnabled (true);
    test::FixedPlayHead playHead;
    playHead.info.setIsPlaying (true);
    processor->setPlayHead (&playHead);
    waitForTakes (files.size());
    auto editor = open();
    // The memory baseline is taken after the scan and editor opening, so only the per-file work is
    // measured.
    const long before = residentMegabytes();

    const auto takes = processor->takeLibrary.getTakes(); // newest first
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        const auto& [name, bytes] = files[i];
        SCOPED_TRACE (name);
        const auto started = std::chrono::steady_clock::now();
        // The list is newest first, so file i sits at index size - 1 - i.
        const auto& take = takes[files.size() - 1 - i];
        ASSERT_EQ (take.takeId, "h" + juce::String (i));
        processor->loadTake (take);
        editor->refreshTakes();
        const bool unreadable = processor->getCurrentTake().unreadable;
        EXPECT_EQ (unreadable, name.find ("before the data") != std::string::npos);

        auto& waveform = tabOf (*editor).getWaveform();
        // The loop waits up to about 3 s for the thumbnail to finish loading.
        for (int k = 0; k < 300 && waveform.stateTitle() == "Loading waveform..."; ++k)
            pump (10);
        EXPECT_EQ (waveform.stateTitle(), unreadable ? "Unreadable audio file" : "");

        processor->startPreview();
        EXPECT_EQ (processor->isPreviewPlaying(), ! unreadable);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < 20; ++b)
        {
            buffer.clear();
            // Host time advances 512 samples per block, so the sync renderer moves through the
            // take.
            playHead.info.setTimeInSamples (b * 512);
            processor->processBlock (buffer, midi);
            pump (2);
        }
        processor->stopPreview();
        // Each file's load, draw, play and stop must finish within 10 s.
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));
    }
    // Growth over all files must stay under 100 MiB.
    EXPECT_LT (residentMegabytes() - before, 100) << "memory stays flat";
    processor->setPlayHead (nullptr);
}
} // namespace
} // namespace corvale

namespace corvale
{
namespace
{
// Driven by tests/e2e/test_take_workflow.py: a take the real engine stored after a curl
// upload, listed in the Takes tab, auto-loaded, played and stopped through processBlock.
TEST_F (TakesTabFixture, TakeFromTheEngineAppearsAndPlays)
{
    const auto* recordings = std::getenv ("CORVALE_ENGINE_RECORDINGS");
    const auto* expectedId = std::getenv ("CORVALE_EXPECTED_TAKE_ID");
    // The test skips itself unless the end-to-end script has set both variables.
    if (recordings == nullptr || expectedId == nullptr)
        GTEST_SKIP() << "run by the end-to-end take workflow test";

    processor->takeLibrary.setFolder (juce::File (recordings));
    auto editor = open();
    auto& tab = tabOf (*editor);

    // The scan and the stability rule take 0.5 to 1.5 s; allow 10.
    pumpUntil ([&] { return processor->getCurrentTake().takeId == expectedId; }, 10000);
    ASSERT_EQ (processor->getCurrentTake().takeId, juce::String (expectedId));
    editor->refreshTakes();
    ASSERT_EQ (tab.getNumRows(), 1);
    EXPECT_EQ (tab.getSelectedTake().takeId, juce::String (expectedId));
    EXPECT_EQ (tab.getSelectedTake().title, "Studio Take");
    pumpUntil ([&] { return tab.getWaveform().stateTitle().isEmpty(); }, 2000);
    EXPECT_TRUE (tab.getWaveform().stateTitle().isEmpty()) << tab.getWaveform().stateTitle();
    ASSERT_EQ (tab.filesToDrag().size(), 1);

    processor->prepareToPlay (48000, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // Renders one block and returns its left-channel RMS.
    const auto blockLevel = [&]
    {
        buffer.clear();
        processor->processBlock (buffer, midi);
        return buffer.getRMSLevel (0, 0, 512);
    };

    // The click goes through the button, and pumping lets the tab act on it before blocks are
    // rendered.
    test::click (tab.getPlayButton());
    pump (20);
    float level = 0.0f;
    // Up to 40 blocks, 2 ms apart, give the preview's read-ahead time to deliver sound.
    for (int b = 0; b < 40 && level < 0.1f; ++b)
    {
        level = blockLevel();
        juce::Thread::sleep (2);
    }
    EXPECT_GT (level, 0.1f); // the uploaded tone at 0.5 peak
    EXPECT_TRUE (processor->isPreviewPlaying());

    test::click (tab.getStopButton());
    pump (20);
    blockLevel(); // the one faded block
    // After the faded block, output must be exactly silent.
    EXPECT_EQ (blockLevel(), 0.0f);
    EXPECT_FALSE (processor->isPreviewPlaying());
}
} // namespace
} // namespace corvale
