/*
 * Tests for the platform helpers that make owner-only folders and the memory-mapped shared files
 * the engine uses. Small helpers read a path's mode, its allocated bytes and a folder's sorted
 * listing, so each test can compare the state before and after a call. Each SharedFileView test
 * checks a different rule: how a file is created in place of whatever was at the path, when an
 * existing file may be opened, when a view still matches its path, when removal is allowed, and
 * how a detached view behaves. The last test checks that LiveMicReceiver creates its ring file and
 * folder under the same owner-only rules.
 */
#include "engine/links/LiveMicReceiver.h"
#include "platform/PrivateFiles.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale
{
namespace
{
using namespace fixtures;
namespace fs = std::filesystem;
using platform::SharedFileView;

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// permission bits plus the setuid, setgid and sticky bits. A failed lstat gives 0.
unsigned modeOf (const std::string& path)
{
    struct stat info {};
    return ::lstat (path.c_str(), &info) == 0 ? static_cast<unsigned> (info.st_mode & 07777) : 0u;
}

// Bytes of the file that take disk space: a sparse file's holes take none.
std::uint64_t allocatedBytes (const std::string& path)
{
    struct stat info {};
    // st_blocks counts 512-byte units whatever the filesystem's block size. For example, 192240
    // bytes written in full on 4096-byte blocks take 47 blocks, which is 376 units or 192512
    // bytes, so the result is at least the file size.
    return ::stat (path.c_str(), &info) == 0 ? static_cast<std::uint64_t> (info.st_blocks) * 512 : 0;
}

// The names are sorted so that two snapshots compare equal whatever order the directory iterator
// yields. Only the direct entries are listed, including links that point nowhere.
std::vector<std::string> folderEntries (const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (folder))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    return names;
}

// Modes must not depend on the umask of whoever runs first.
struct OpenUmask
{
    // umask(0) returns the mask it replaces, and the destructor puts that mask back. While it is
    // 0, any permission bit that is missing from a made file was taken away by the code under
    // test.
    mode_t previous = ::umask (0);
    ~OpenUmask() { ::umask (previous); }
};

// A failing ASSERT here returns only from this helper, not from the calling test. The default fill
// of 0x11 is the value later checks read back.
void writeFile (const std::string& path, std::size_t size, mode_t mode = 0600, std::uint8_t fill = 0x11)
{
    writeBytes (path, Bytes (size, fill));
    ASSERT_EQ (::chmod (path.c_str(), mode), 0);
}

TEST (PrivateFiles, FoldersAreOwnerOnlyWhoeverMadeThem)
{
    ScratchFolder scratch;
    const OpenUmask open;

    // Neither "a" nor "a/b" exists yet, so the call must also make the parent folders, and each of
    // them must be owner-only too.
    const auto made = scratch.file ("a/b/Corvale");
    ASSERT_TRUE (platform::createPrivateFolder (made));
    EXPECT_EQ (modeOf (made), 0700);
    EXPECT_EQ (modeOf (scratch.file ("a")), 0700);

    const auto existing = scratch.file ("Existing");
    // With the umask at 0, the folder starts out exactly 0755, so the later 0700 shows that an
    // existing folder is narrowed rather than just accepted.
    ASSERT_EQ (::mkdir (existing.c_str(), 0755), 0);
    ASSERT_TRUE (platform::createPrivateFolder (existing));
    EXPECT_EQ (modeOf (existing), 0700);

    writeBytes (scratch.file ("plain"), { 1 });
    // A regular file at the path is a failure, not something to replace.
    EXPECT_FALSE (platform::createPrivateFolder (scratch.file ("plain")));
}

// Whatever another process of the user left at a shared file's path, the new file is made
// aside, whole, and put in its place: a link is replaced, never followed, and nothing half
// made is ever seen at the path or left in the folder.
TEST (SharedFiles, AFreshFileReplacesWhateverIsAtThePath)
{
    // 192240 is not a whole number of pages: it is 46 pages of 4096 plus 3824 bytes.
    constexpr std::size_t size = 192240;
    const struct
    {
        const char* name;
        // put is where each case leaves its own kind of leftover at the path before the new file
        // is made.
        std::function<void (const ScratchFolder&, const std::string& path)> put;
    } cases[] = {
        { "nothing", [] (const ScratchFolder&, const std::string&) {} },
        { "a longer file", [] (const ScratchFolder&, const std::string& p) { writeFile (p, 1 << 20); } },
        { "a file without access", [] (const ScratchFolder&, const std::string& p) { writeFile (p, size, 0); } },
        { "a link to a same-size file", [] (const ScratchFolder& s, const std::string& p)
          {
              // The target gets mode 0644 and the default fill so that the checks after the call
              // can show the link's target was not written through.
              writeFile (s.file ("target"), size, 0644);
              fs::create_symlink (s.file ("target"), p);
          } },
        { "a link to /dev/zero", [] (const ScratchFolder&, const std::string& p) { fs::create_symlink ("/dev/zero", p); } },
        { "a dangling link", [] (const ScratchFolder& s, const std::string& p) { fs::create_symlink (s.file ("nowhere"), p); } },
        { "a FIFO", [] (const ScratchFolder&, const std::string& p) { ASSERT_EQ (::mkfifo (p.c_str(), 0600), 0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new scratch folder and umask for each case keep one case's leftovers out of the next.
        ScratchFolder scratch;
        const OpenUmask open;
        const auto path = scratch.file ("ring");
        c.put (scratch, path);
        // The snapshot includes whatever put made, such as "target" or the link itself, so the
        // comparison at the end counts only extra files.
        const auto before = folderEntries (scratch.path());

        bool sawNothingAtThePath = false;
        // The callback gets the mapping while the file is still set aside. It marks the last byte
        // and then checks the path: the check passes when the path is missing, is a link, FIFO or
        // other non-regular entry, has another size, or lacks the mark.
        const auto made = SharedFileView::createInPlaceOf (path, size, [&] (void* base)
        {
            static_cast<std::uint8_t*> (base)[size - 1] = 0x42;
            // Still being made: the path shows what was there before.
            sawNothingAtThePath = ! fs::is_regular_file (fs::symlink_status (path)) || fs::file_size (path) != size
                                  || readBytes (path)[size - 1] != 0x42;
        });
        ASSERT_NE (made.view, nullptr);
        EXPECT_EQ (made.result, platform::PreparedFile::ready);
        EXPECT_TRUE (sawNothingAtThePath);
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (path)));
        EXPECT_EQ (modeOf (path), 0600u);
        EXPECT_EQ (fs::file_size (path), size);
        // A file only extended with ftruncate would have holes; counting allocated blocks shows
        // the space was reserved up front.
        EXPECT_GE (allocatedBytes (path), size) << "every byte on disk, so no store needs space later";
        EXPECT_EQ (readBytes (path)[size - 1], 0x42);
        // isNamedBy compares the view's file with whatever the path names now.
        EXPECT_TRUE (made.view->isNamedBy (path));
        // Only the same-size link case makes "target", so this block runs only there.
        if (fs::exists (scratch.file ("target")))
        {
            EXPECT_EQ (modeOf (scratch.file ("target")), 0644u) << "the link's target is left alone";
            EXPECT_EQ (readBytes (scratch.file ("target")), Bytes (size, 0x11));
        }
        auto after = folderEntries (scratch.path());
        // Only the "nothing" case lacks a "ring" entry beforehand, since a dangling link still
        // appears in the listing. There the new file is removed from the after-list before
        // comparing.
        if (std::find (before.begin(), before.end(), "ring") == before.end())
            after.erase (std::find (after.begin(), after.end(), "ring"));
        EXPECT_EQ (after, before) << "no file made aside stays behind";
    }

    // A folder at the path cannot be replaced: nothing is left behind either.
    ScratchFolder scratch;
    const auto path = scratch.file ("ring");
    fs::create_directory (path);
    // An empty callback is passed, since nothing is written.
    const auto made = SharedFileView::createInPlaceOf (path, size, {});
    EXPECT_EQ (made.view, nullptr);
    EXPECT_EQ (made.result, platform::PreparedFile::failed);
    EXPECT_EQ (folderEntries (scratch.path()), std::vector<std::string> { "ring" });
}

// Only a plain file of the user, owner-only and of the exact size, is opened as a shared file;
// nothing is created, no link followed, and a FIFO or device at the path is never waited on.
TEST (SharedFiles, OnlyTheUsersOwnFileIsOpened)
{
    constexpr std::size_t size = 8192;
    const struct
    {
        const char* name;
        std::function<void (const ScratchFolder&, const std::string& path)> put;
        // Each case expects both openExisting and readSharedFileHead to give this same answer.
        bool opened;
    } cases[] = {
        { "the user's own file", [] (const ScratchFolder&, const std::string& p) { writeFile (p, size); }, true },
        { "missing", [] (const ScratchFolder&, const std::string&) {}, false },
        { "longer", [] (const ScratchFolder&, const std::string& p) { writeFile (p, size + 1); }, false },
        { "shorter", [] (const ScratchFolder&, const std::string& p) { writeFile (p, size - 1); }, false },
        { "readable by others", [] (const ScratchFolder&, const std::string& p) { writeFile (p, size, 0644); }, false },
        { "no access", [] (const ScratchFolder&, const std::string& p) { writeFile (p, size, 0); }, false },
        { "another user's", [] (const ScratchFolder&, const std::string& p)
          {
              writeFile (p, size);
              ASSERT_EQ (::chown (p.c_str(), ::geteuid() + 1, ::getegid()), 0);
          }, false },
        { "a link to the user's own file", [] (const ScratchFolder& s, const std::string& p)
          {
              writeFile (s.file ("target"), size);
              fs::create_symlink (s.file ("target"), p);
          }, false },
        { "a link to /dev/zero", [] (const ScratchFolder&, const std::string& p) { fs::create_symlink ("/dev/zero", p); }, false },
        { "a FIFO", [] (const ScratchFolder&, const std::string& p) { ASSERT_EQ (::mkfifo (p.c_str(), 0600), 0); }, false },
        { "a folder", [] (const ScratchFolder&, const std::string& p) { fs::create_directory (p); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScratchFolder scratch;
        const auto path = scratch.file ("shared");
        c.put (scratch, path);
        const auto before = folderEntries (scratch.path());
        // The last argument is false here. The sparse-file test passes true and sees the file's
        // holes filled.
        const auto opened = SharedFileView::openExisting (path, size, false);
        const bool expected = c.opened;
        EXPECT_EQ (opened.view != nullptr, expected);
        std::uint8_t head[4] {};
        // The first four bytes are read under the same acceptance rules, with a bool result
        // instead of a view.
        EXPECT_EQ (platform::readSharedFileHead (path, size, head, sizeof (head)), expected);
        if (expected)
        {
            EXPECT_EQ (head[0], 0x11);
            // The last byte is read through the mapping to show it covers the full size.
            EXPECT_EQ (static_cast<std::uint8_t*> (opened.view->data())[size - 1], 0x11);
        }
        EXPECT_EQ (folderEntries (scratch.path()), before) << "nothing created";
    }
}

TEST (SharedFiles, AnAdoptedSparseFileTakesItsDiskSpaceFirst)
{
    // A store into a hole of a mapped file has to find space then, and on a full disk it
    // raises SIGBUS: an adopted file's holes are filled before it is used, its bytes kept.
    ScratchFolder scratch;
    constexpr std::size_t size = 192240;
    const auto sparse = scratch.file ("sparse");
    {
        // One byte is written at offset 0 and the file is then extended with ftruncate, which
        // leaves the rest as a hole.
        const int fd = ::open (sparse.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::pwrite (fd, "x", 1, 0), 1);
        ASSERT_EQ (::ftruncate (fd, static_cast<off_t> (size)), 0);
        ::close (fd);
    }
    // This confirms the filesystem really keeps holes; otherwise the check after opening would
    // prove nothing.
    ASSERT_LT (allocatedBytes (sparse), size);
    // With true, the file is adopted. Afterwards every byte is allocated, the byte 'x' written
    // earlier survives, and the size does not change.
    const auto opened = SharedFileView::openExisting (sparse, size, true);
    ASSERT_NE (opened.view, nullptr);
    EXPECT_GE (allocatedBytes (sparse), size);
    EXPECT_EQ (static_cast<char*> (opened.view->data())[0], 'x');
    EXPECT_EQ (fs::file_size (sparse), size);
}

TEST (SharedFiles, AViewKnowsWhenItsFileIsNoLongerAsMade)
{
    const struct
    {
        const char* name;
        // Each change happens after the view was made, and each one must make isNamedBy false. Not
        // only replacement or removal counts: resizing or a mode change in place does too.
        std::function<void (const ScratchFolder&, const std::string& path)> change;
    } cases[] = {
        { "cut short in place", [] (const ScratchFolder&, const std::string& p) { ASSERT_EQ (::truncate (p.c_str(), 4096), 0); } },
        { "grown in place", [] (const ScratchFolder&, const std::string& p) { ASSERT_EQ (::truncate (p.c_str(), 1 << 20), 0); } },
        { "opened up", [] (const ScratchFolder&, const std::string& p) { ASSERT_EQ (::chmod (p.c_str(), 0644), 0); } },
        { "closed", [] (const ScratchFolder&, const std::string& p) { ASSERT_EQ (::chmod (p.c_str(), 0), 0); } },
        { "replaced", [] (const ScratchFolder& s, const std::string& p)
          {
              writeFile (s.file ("other"), 8192);
              fs::rename (s.file ("other"), p);
          } },
        { "removed", [] (const ScratchFolder&, const std::string& p) { fs::remove (p); } },
        { "behind a link", [] (const ScratchFolder& s, const std::string& p)
          {
              // The same file reached through a link does not count, so the check does not follow
              // links.
              fs::rename (p, s.file ("moved"));
              fs::create_symlink (s.file ("moved"), p);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScratchFolder scratch;
        const auto path = scratch.file ("ring");
        const auto made = SharedFileView::createInPlaceOf (path, 8192, {});
        ASSERT_NE (made.view, nullptr);
        EXPECT_TRUE (made.view->isNamedBy (path));
        c.change (scratch, path);
        EXPECT_FALSE (made.view->isNamedBy (path));
    }
}

TEST (SharedFiles, OnlyTheFileMadeIsRemoved)
{
    ScratchFolder scratch;
    const auto path = scratch.file ("Cue-1");
    auto made = SharedFileView::createInPlaceOf (path, 4096, {});
    ASSERT_NE (made.view, nullptr);
    // The identity is taken before the file is replaced, so it names the file this view made.
    const auto identity = made.view->identity();

    writeFile (scratch.file ("other"), 4096);
    fs::rename (scratch.file ("other"), path);
    // The path now names a different file, so nothing is removed and the call returns false.
    EXPECT_FALSE (platform::removeIfStillNamed (path, identity));
    EXPECT_TRUE (fs::exists (path)) << "a file put in its place stays";

    made = SharedFileView::createInPlaceOf (path, 4096, {});
    ASSERT_NE (made.view, nullptr);
    // Cutting the file to zero bytes makes isNamedBy false (as the previous test shows), yet
    // removal still accepts it: for removal, only which file the path names matters.
    ASSERT_EQ (::truncate (path.c_str(), 0), 0);
    EXPECT_TRUE (platform::removeIfStillNamed (path, made.view->identity())) << "cut short, it is still the file made";
    EXPECT_FALSE (fs::exists (path));
}

TEST (SharedFiles, ADetachedViewOfACutFileIsSafeToTouch)
{
    // What another thread may still do with an old view after its file was cut to nothing:
    // once detached, loads read zeros and stores land in private memory, never a fault.
    ScratchFolder scratch;
    const auto path = scratch.file ("view");
    constexpr std::size_t size = 3 * 4096;
    const auto made = SharedFileView::createInPlaceOf (path, size, {});
    ASSERT_NE (made.view, nullptr);
    // volatile keeps each load and store actually performed, so the read after detach is not
    // folded into the 7 stored just before.
    auto* bytes = static_cast<volatile std::uint8_t*> (made.view->data());
    // Offset 5000 lies in the second page, 4096 to 8191.
    bytes[5000] = 7;

    // Once the file is cut to nothing, touching the old mapping would raise SIGBUS; detach must
    // replace the mapping first.
    ASSERT_EQ (::truncate (path.c_str(), 0), 0);
    ASSERT_TRUE (made.view->detach());
    // The detached memory does not keep the 7 stored earlier: it reads as zero.
    EXPECT_EQ (bytes[5000], 0);
    bytes[size - 1] = 9;
    EXPECT_EQ (bytes[size - 1], 9);
    // The store to the last byte stays in memory, and the file remains empty.
    EXPECT_EQ (fs::file_size (path), 0u) << "nothing reaches the file";
}

TEST (PrivateFiles, TheEnginesRingFileIsOwnerOnly)
{
    ScratchFolder scratch;
    const OpenUmask open;
    const auto folder = scratch.file ("Corvale");
    // The folder starts out 0755, so the 0700 checked later was set by the receiver.
    ASSERT_EQ (::mkdir (folder.c_str(), 0755), 0);
    const auto ring = folder + "/LiveMicRingBuffer";
    {
        // The receiver lives only inside this block, so the checks below run after it is destroyed
        // and show that the file stays behind with its mode.
        LiveMicReceiver receiver (ring);
        receiver.ensureSharedMemory();
        EXPECT_TRUE (receiver.getStatus().ipcValid);
    }
    EXPECT_EQ (modeOf (ring), 0600);
    EXPECT_EQ (modeOf (folder), 0700);
    EXPECT_EQ (fs::file_size (ring), liveMicRing::fileSize);
}
} // namespace
} // namespace corvale
