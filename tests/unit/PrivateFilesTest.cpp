#include "engine/links/LiveMicReceiver.h"
#include "platform/PrivateFiles.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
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
    ASSERT_EQ (platform::preparePrivateFile (fresh, 4096), platform::PreparedFile::ready);
    EXPECT_EQ (modeOf (fresh), 0600);
    EXPECT_EQ (readBytes (fresh), Bytes (4096, 0));

    const auto wide = scratch.file ("wide");
    writeBytes (wide, Bytes (10, 7));
    ASSERT_EQ (::chmod (wide.c_str(), 0644), 0);
    ASSERT_EQ (platform::preparePrivateFile (wide, 4), platform::PreparedFile::ready);
    EXPECT_EQ (modeOf (wide), 0600);
    EXPECT_EQ (readBytes (wide), Bytes (10, 7));

    // A link planted where the file goes is refused, not followed.
    const auto target = scratch.file ("target");
    writeBytes (target, { 1 });
    ASSERT_EQ (::chmod (target.c_str(), 0644), 0);
    const auto link = scratch.file ("link");
    std::filesystem::create_symlink (target, link);
    EXPECT_EQ (platform::preparePrivateFile (link, 4096), platform::PreparedFile::failed);
    EXPECT_EQ (modeOf (target), 0644);
    EXPECT_EQ (readBytes (target).size(), 1u);

    EXPECT_EQ (platform::preparePrivateFile (scratch.path().string(), 16), platform::PreparedFile::failed);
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

namespace corvale
{
namespace
{
using namespace fixtures;

// Bytes of the file that take disk space: a sparse file's holes take none.
std::uint64_t allocatedBytes (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 ? static_cast<std::uint64_t> (info.st_blocks) * 512 : 0;
}

TEST (PrivateFiles, TheWholeSizeTakesDiskSpaceAtOnce)
{
    // A store into a hole of a mapped file has to find space then, and on a full disk it
    // raises SIGBUS: both shared files are allocated in full when they are made.
    ScratchFolder scratch;
    constexpr std::uint64_t size = 192240;

    const auto fresh = scratch.file ("fresh");
    platform::FileIdentity identity;
    ASSERT_EQ (platform::preparePrivateFile (fresh, size, &identity), platform::PreparedFile::ready);
    EXPECT_GE (allocatedBytes (fresh), size);
    EXPECT_EQ (identity.size, size);
    EXPECT_TRUE (identity.regular);
    const auto named = platform::identifyFile (fresh);
    ASSERT_TRUE (named);
    EXPECT_TRUE (named->isSameFileAs (identity));

    // A sparse file left by an older build gets its holes filled, its bytes kept.
    const auto sparse = scratch.file ("sparse");
    {
        const int fd = ::open (sparse.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::pwrite (fd, "x", 1, 0), 1);
        ASSERT_EQ (::ftruncate (fd, static_cast<off_t> (size)), 0);
        ::close (fd);
    }
    ASSERT_LT (allocatedBytes (sparse), size);
    ASSERT_EQ (platform::preparePrivateFile (sparse, size), platform::PreparedFile::ready);
    EXPECT_GE (allocatedBytes (sparse), size);
    EXPECT_EQ (readBytes (sparse)[0], 'x');
    EXPECT_EQ (std::filesystem::file_size (sparse), size);
}

TEST (PrivateFiles, AFileCutShortOrReplacedIsNoLongerTheOneMapped)
{
    ScratchFolder scratch;
    const auto path = scratch.file ("ring");
    platform::FileIdentity mapped;
    ASSERT_EQ (platform::preparePrivateFile (path, 8192, &mapped), platform::PreparedFile::ready);
    EXPECT_TRUE (platform::isSameFileAtLeast (path, mapped, 8192));

    ASSERT_EQ (::truncate (path.c_str(), 4096), 0);
    EXPECT_FALSE (platform::isSameFileAtLeast (path, mapped, 8192));
    ASSERT_EQ (platform::preparePrivateFile (path, 8192), platform::PreparedFile::ready);
    EXPECT_TRUE (platform::isSameFileAtLeast (path, mapped, 8192)) << "grown back, it is the same file again";

    const auto other = scratch.file ("other");
    writeBytes (other, Bytes (8192, 1));
    std::filesystem::rename (other, path);
    EXPECT_FALSE (platform::isSameFileAtLeast (path, mapped, 8192));
    std::filesystem::remove (path);
    EXPECT_FALSE (platform::isSameFileAtLeast (path, mapped, 8192));
    std::filesystem::create_symlink (scratch.file ("elsewhere"), path);
    EXPECT_FALSE (platform::isSameFileAtLeast (path, mapped, 8192));
}

TEST (PrivateFiles, ADetachedViewOfACutFileIsSafeToTouch)
{
    // What another thread may still do with an old view after its file was cut to nothing:
    // once detached, loads read zeros and stores land in private memory, never a fault.
    ScratchFolder scratch;
    const auto path = scratch.file ("view");
    constexpr std::size_t size = 3 * 4096;
    ASSERT_EQ (platform::preparePrivateFile (path, size), platform::PreparedFile::ready);
    const int fd = ::open (path.c_str(), O_RDWR);
    ASSERT_GE (fd, 0);
    void* view = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    ASSERT_NE (view, MAP_FAILED);
    auto* bytes = static_cast<volatile std::uint8_t*> (view);
    bytes[5000] = 7;

    ASSERT_EQ (::truncate (path.c_str(), 0), 0);
    ASSERT_TRUE (platform::detachMappedView (view, size));
    EXPECT_EQ (bytes[5000], 0);
    bytes[size - 1] = 9;
    EXPECT_EQ (bytes[size - 1], 9);
    EXPECT_EQ (std::filesystem::file_size (path), 0u) << "nothing reaches the file";
    EXPECT_EQ (::munmap (view, size), 0);
}
} // namespace
} // namespace corvale
