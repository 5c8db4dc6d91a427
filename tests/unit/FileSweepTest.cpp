// The start-up sweep removes only regular files by their whole name.
#include "engine/common/FileSweep.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace
{
namespace fs = std::filesystem;

// Entries of every kind sit directly in the swept folder; the pattern ^[a-e]\.tmp$ matches only
// whole names, so a.tmp.wav and xa.tmp are expected to stay.
TEST (FileSweep, RemovesOnlyRegularFilesWhoseWholeNameMatches)
{
    const corvale::test::ScratchFolder scratch { "corvale-sweep" };
    const auto& folder = scratch.path();
    const fs::path outside = folder / "outside";
    fs::create_directory (outside);
    // The link c.tmp points at this file; its name is outside the pattern, so it can only
    // disappear if the sweep follows the link.
    const auto target = outside / "keep.tmp";
    std::ofstream (target) << "x";

    enum class Kind { file, linkToFile, folder, fifo };
    struct Case
    {
        const char* name;
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        { "a.tmp", Kind::file, true },
        { "b.tmp", Kind::file, true },
        { "a.tmp.wav", Kind::file, false },   // the name must match whole
        { "xa.tmp", Kind::file, false },
        { "c.tmp", Kind::linkToFile, false }, // neither the link nor what it points at
        { "d.tmp", Kind::folder, false },
        { "e.tmp", Kind::fifo, false },
    };
    for (const auto& c : cases)
    {
        const auto path = folder / c.name;
        switch (c.kind)
        {
            case Kind::file: std::ofstream (path) << "x"; break;
            case Kind::linkToFile: fs::create_symlink (target, path); break;
            case Kind::folder: fs::create_directory (path); break;
            // ASSERT inside the switch ends the test at once if the FIFO cannot be made.
            case Kind::fifo: ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0); break;
        }
    }

    // Of the seven entries only a.tmp and b.tmp are regular files with a whole-name match, so the
    // count is 2.
    EXPECT_EQ (corvale::removeFilesMatching (folder, std::regex ("^[a-e]\\.tmp$")), 2);
    for (const auto& c : cases)
        EXPECT_EQ (fs::exists (fs::symlink_status (folder / c.name)), ! c.removed) << c.name;
    EXPECT_TRUE (fs::exists (target));

    // A folder that does not exist yields 0, even for a pattern matching everything.
    EXPECT_EQ (corvale::removeFilesMatching (folder / "absent", std::regex (".*")), 0);
}
} // namespace
