#include "engine/links/LiveMicReceiver.h"
#include "platform/PrivateFiles.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale
{
namespace
{
using namespace fixtures;

unsigned modeOf (const std::string& path)
{
    struct stat info {};
    return ::lstat (path.c_str(), &info) == 0 ? static_cast<unsigned> (info.st_mode & 0777) : 0u;
}

// Modes must not depend on the umask of whoever runs first.
struct OpenUmask
{
    mode_t previous = ::umask (0);
    ~OpenUmask() { ::umask (previous); }
};

TEST (PrivateFiles, FoldersAreOwnerOnlyWhoeverMadeThem)
{
    ScratchFolder scratch;
    const OpenUmask open;

    const auto made = scratch.file ("a/b/Corvale");
    ASSERT_TRUE (platform::createPrivateFolder (made));
    EXPECT_EQ (modeOf (made), 0700);
    EXPECT_EQ (modeOf (scratch.file ("a")), 0700);

    const auto existing = scratch.file ("Existing");
    ASSERT_EQ (::mkdir (existing.c_str(), 0755), 0);
    ASSERT_TRUE (platform::createPrivateFolder (existing));
    EXPECT_EQ (modeOf (existing), 0700);

    writeBytes (scratch.file ("plain"), { 1 });
    EXPECT_FALSE (platform::createPrivateFolder (scratch.file ("plain")));
}

TEST (PrivateFiles, FilesAreOwnerOnlyGrownAndNeverCut)
{
    ScratchFolder scratch;
    const OpenUmask open;

    const auto fresh = scratch.file ("fresh");
    ASSERT_TRUE (platform::preparePrivateFile (fresh, 4096));
    EXPECT_EQ (modeOf (fresh), 0600);
    EXPECT_EQ (readBytes (fresh), Bytes (4096, 0));

    const auto wide = scratch.file ("wide");
    writeBytes (wide, Bytes (10, 7));
    ASSERT_EQ (::chmod (wide.c_str(), 0644), 0);
    ASSERT_TRUE (platform::preparePrivateFile (wide, 4));
    EXPECT_EQ (modeOf (wide), 0600);
    EXPECT_EQ (readBytes (wide), Bytes (10, 7));

    // A link planted where the file goes is refused, not followed.
    const auto target = scratch.file ("target");
    writeBytes (target, { 1 });
    ASSERT_EQ (::chmod (target.c_str(), 0644), 0);
    const auto link = scratch.file ("link");
    std::filesystem::create_symlink (target, link);
    EXPECT_FALSE (platform::preparePrivateFile (link, 4096));
    EXPECT_EQ (modeOf (target), 0644);
    EXPECT_EQ (readBytes (target).size(), 1u);

    EXPECT_FALSE (platform::preparePrivateFile (scratch.path().string(), 16));
}

TEST (PrivateFiles, TheEnginesRingFileIsOwnerOnly)
{
    ScratchFolder scratch;
    const OpenUmask open;
    const auto folder = scratch.file ("Corvale");
    ASSERT_EQ (::mkdir (folder.c_str(), 0755), 0);
    const auto ring = folder + "/LiveMicRingBuffer";
    {
        LiveMicReceiver receiver (ring);
        receiver.ensureSharedMemory();
        EXPECT_TRUE (receiver.getStatus().ipcValid);
    }
    EXPECT_EQ (modeOf (ring), 0600);
    EXPECT_EQ (modeOf (folder), 0700);
    EXPECT_EQ (std::filesystem::file_size (ring), liveMicRing::fileSize);
}
} // namespace
} // namespace corvale
