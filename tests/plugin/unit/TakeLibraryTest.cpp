/*
 * Tests TakeLibrary, which scans a folder for take pairs (a WAV and a JSON sidecar with the same
 * stem) and keeps them in a list, newest first. A pair is listed, or an edited sidecar reread,
 * once both files' times have held still for 500 ms by the library's clock. A change is broadcast
 * when the list changes and after the first complete scan following a folder change or rescan, but
 * not for a scan that changes nothing. ManualLibrary passes false as the third option and calls
 * scan itself against a clock the test sets, while the last two tests rely on the library's own
 * scanner thread.
 */
#include "TakeFolder.h"
#include "plugin/core/TakeLibrary.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvale
{
namespace
{
struct ChangeCounter : juce::ChangeListener
{
    int changes = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
};

// A library scanned by hand against a clock the test moves.
struct ManualLibrary
{
    // The time, in ms, that the library's clock returns; scanAt sets it before each scan.
    juce::uint32 now = 1000;
    TakeLibrary library;
    ChangeCounter counter;

    explicit ManualLibrary (const juce::File& folder)
        : library (TakeLibrary::Options { folder, [this] { return now; }, false })
    {
        library.addChangeListener (&counter);
    }
    // Runs before the members are destroyed, and counter goes before library, so the library never
    // holds a listener that is gone.
    ~ManualLibrary() { library.removeChangeListener (&counter); }

    // Scans, moves the clock on, and returns the changes broadcast by that scan.
    int scanAt (juce::uint32 time)
    {
        now = time;
        const int before = counter.changes;
        library.scan();
        // Delivers the pending change messages now, so the count includes this scan's broadcast.
        library.dispatchPendingMessages();
        return counter.changes - before;
    }

    juce::StringArray ids() const
    {
        juce::StringArray result;
        for (const auto& take : library.getTakes())
            result.add (take.takeId);
        return result;
    }
};

void setModified (const juce::File& file, time_t seconds, long nanoseconds)
{
    // Sets both access and modification times to the second and nanosecond given, so two writes
    // can differ within one second.
    const timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
}

TEST (TakeLibrary, ListsAPairOnceBothFilesKeptTheirTimesFor500ms)
{
    TakeFolder dir;
    dir.writeTake ("2026-01-01_10-00-00_a", R"({"takeId": "a"})");
    ManualLibrary lib (dir.folder);

    // The pair is first seen at 1000. At 499 ms later it is still waiting; at 500 ms it is listed
    // and the first scan counts as done.
    EXPECT_EQ (lib.scanAt (1000), 0);
    EXPECT_TRUE (lib.ids().isEmpty());
    EXPECT_FALSE (lib.library.firstScanDone.load());

    EXPECT_EQ (lib.scanAt (1499), 0);
    EXPECT_TRUE (lib.ids().isEmpty());

    EXPECT_EQ (lib.scanAt (1500), 1);
    EXPECT_EQ (lib.ids(), juce::StringArray ({ "a" }));
    EXPECT_TRUE (lib.library.firstScanDone.load());

    EXPECT_EQ (lib.scanAt (2000), 0) << "an unchanged list is not broadcast again";
}

TEST (TakeLibrary, ListsNewestFirstAndSkipsTemporaryOrIncompletePairs)
{
    TakeFolder dir;
    dir.writeTake ("2026-01-01_10-00-00_old", R"({"takeId": "old"})");
    dir.writeTake ("2026-01-02_10-00-00_new", R"({"takeId": "new"})");
    dir.writeTake ("2026-01-03_10-00-00_broken", "{");
    dir.writeTake ("2026-01-04_10-00-00_nowav", R"({"takeId": "nowav"})", false);
    dir.writeTake ("abc.audio.tmp", R"({"takeId": "tmp1"})");
    dir.sidecar ("2026-01-05_x").replaceWithText (R"({"takeId": "tmpwav"})");
    dir.folder.getChildFile ("2026-01-05_x.tmp.wav").replaceWithText ("RIFF");
    dir.folder.getChildFile ("2026-01-06_y.json.tmp").replaceWithText (R"({"takeId": "tmp2"})");
    dir.folder.getChildFile ("nested.json").createDirectory();

    ManualLibrary lib (dir.folder);
    lib.scanAt (1000);
    EXPECT_EQ (lib.scanAt (1600), 1);
    // The list follows the stems' prefixes, latest first, and the unparsable sidecar stays under
    // its stem. The pair without a WAV, the .tmp files and the folder named nested.json are left
    // out.
    EXPECT_EQ (lib.ids(), juce::StringArray ({ "2026-01-03_10-00-00_broken", "new", "old" }));

    // A take whose WAV is deleted drops out at the next scan.
    dir.wav ("2026-01-02_10-00-00_new").deleteFile();
    // A vanished WAV takes effect at once, with no settling wait.
    EXPECT_EQ (lib.scanAt (2100), 1);
    EXPECT_EQ (lib.ids(), juce::StringArray ({ "2026-01-03_10-00-00_broken", "old" }));
}

TEST (TakeLibrary, RereadsAnEditedSidecarAfterItSettlesEvenWithinOneSecond)
{
    TakeFolder dir;
    const juce::String stem = "2026-01-01_10-00-00_a";
    dir.writeTake (stem, R"({"takeId": "a", "title": "First"})");
    // Both files get one fixed time, 100 ms into a second, so the later edit changes only the
    // sub-second part.
    setModified (dir.sidecar (stem), 1'800'000'000, 100'000'000);
    setModified (dir.wav (stem), 1'800'000'000, 100'000'000);

    ManualLibrary lib (dir.folder);
    lib.scanAt (1000);
    lib.scanAt (1500);
    ASSERT_EQ (lib.library.getTakes().at (0).title, "First");

    // Rewritten 400 ms later, in the same second.
    dir.sidecar (stem).replaceWithText (R"({"takeId": "a", "title": "Second"})");
    setModified (dir.sidecar (stem), 1'800'000'000, 500'000'000);

    // At 2000 the new time is seen and its 500 ms wait starts; 2499 is still within it, and 2500
    // ends it.
    EXPECT_EQ (lib.scanAt (2000), 0);
    EXPECT_EQ (lib.library.getTakes().at (0).title, "First") << "kept with its old data while it changes";
    EXPECT_TRUE (lib.library.firstScanDone.load());

    EXPECT_EQ (lib.scanAt (2499), 0);
    EXPECT_EQ (lib.scanAt (2500), 1);
    EXPECT_EQ (lib.library.getTakes().at (0).title, "Second");
    // This is the seconds times 1000, plus the 500 ms part.
    EXPECT_EQ (lib.library.getTakes().at (0).jsonModifiedMs, 1'800'000'000'500LL);
}

TEST (TakeLibrary, MissingFolderIsAnEmptyCompleteListAndSetFolderMoves)
{
    TakeFolder dir;
    dir.writeTake ("2026-01-01_10-00-00_a", R"({"takeId": "a"})");

    ManualLibrary lib (dir.folder.getChildFile ("absent"));
    // A missing folder counts as a complete, empty scan and is announced once.
    EXPECT_EQ (lib.scanAt (1000), 1);
    EXPECT_TRUE (lib.library.firstScanDone.load());
    EXPECT_EQ (lib.scanAt (1500), 0);

    lib.library.setFolder (dir.folder);
    // A new folder clears firstScanDone; its pair, first seen at 2000, is listed at 2500.
    EXPECT_FALSE (lib.library.firstScanDone.load());
    lib.scanAt (2000);
    EXPECT_EQ (lib.scanAt (2500), 1);
    EXPECT_EQ (lib.ids(), juce::StringArray ({ "a" }));

    lib.library.requestRescan();
    // requestRescan clears firstScanDone as well, even though the list at 3000 is unchanged.
    EXPECT_FALSE (lib.library.firstScanDone.load());
    EXPECT_EQ (lib.scanAt (3000), 1) << "the first complete scan after a rescan is announced";
    EXPECT_TRUE (lib.library.firstScanDone.load());
}

TEST (TakeLibrary, ScannerThreadFindsPairsWrittenWhileItRuns)
{
    TakeFolder dir;
    TakeLibrary library (TakeLibrary::Options { dir.folder });
    ChangeCounter counter;
    library.addChangeListener (&counter);

    // The library's change messages are delivered while waiting, as a message thread would.
    const auto waitFor = [&] (std::function<bool()> done, int ms)
    {
        return test::waitFor ([&] { library.dispatchPendingMessages(); return done(); },
                              std::chrono::milliseconds (ms), std::chrono::milliseconds (20));
    };

    EXPECT_TRUE (waitFor ([&] { return library.firstScanDone.load(); }, 2000));

    // Half-written: the WAV first, its sidecar later, as the engine commits.
    dir.wav ("2026-01-01_10-00-00_a").replaceWithText ("RIFF");
    // This is longer than the 500 ms wait, so only the missing sidecar keeps the WAV out.
    juce::Thread::sleep (600);
    EXPECT_TRUE (library.getTakes().empty());
    dir.sidecar ("2026-01-01_10-00-00_a").replaceWithText (R"({"takeId": "a"})");
    dir.writeTake ("2026-01-02_10-00-00_b", R"({"takeId": "b"})");

    const int before = counter.changes;
    EXPECT_TRUE (waitFor ([&] { return library.getTakes().size() == 2; }, 3000));
    // b's later stem prefix puts it ahead of a.
    EXPECT_EQ (library.getTakes().at (0).takeId, "b");
    EXPECT_GT (counter.changes, before);

    library.removeChangeListener (&counter);
}

// Unloading the plug-in in the middle of a long scan (a slow disk: every file's check takes
// 5 ms): the scan stops between files and the library is freed only after its thread ended.
TEST (TakeLibrary, DestroyedDuringALongScanStopsBetweenFiles)
{
    TakeFolder dir;
    for (int i = 0; i < 1500; ++i)
        dir.writeTake ("t" + juce::String (i).paddedLeft ('0', 4), R"({"takeId": "x"})");

    std::atomic<int> checks { 0 };
    // Each clock call sleeps 5 ms and moves the clock 1000 ms on, and checks counts the calls.
    // Across 1500 pairs the scan is still running when the library is destroyed.
    auto library = std::make_unique<TakeLibrary> (TakeLibrary::Options { dir.folder, [&checks]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return static_cast<juce::uint32> (1000 + 1000 * ++checks);
    } });
    ASSERT_TRUE (test::waitFor ([&] { return checks.load() >= 50; })) << "the scan is under way";

    const auto started = std::chrono::steady_clock::now();
    library.reset();
    const auto checksAtEnd = checks.load();
    // The destructor must stop the scan within 500 ms.
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (500));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (checks.load(), checksAtEnd) << "nothing runs after the destructor";
    // The scan stopped before it reached every pair.
    EXPECT_LT (checksAtEnd, 1500);
}
} // namespace
} // namespace corvale
