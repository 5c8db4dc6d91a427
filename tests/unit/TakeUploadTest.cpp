/*
 * Tests for TakeUploadReceiver, which sorts multipart parts into metadata and audio and enforces
 * their size limits. The file also tests removing stale upload temporaries and parsing metadata
 * under a nesting bound. receive() drives one receiver through a list of parts, each arriving as
 * pieces cut from one large chunk, and reports where it stopped. The audio goes to a string stream
 * so its length can be compared with the byte count the receiver keeps.
 */
#include "engine/server/TakeUpload.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace corvale;
namespace fs = std::filesystem;

namespace
{
// A part: its name and the pieces its data arrives in.
struct Part
{
    std::string name;
    // Sizes of the successive data calls for this part, each at most the 70,000-byte chunk.
    std::vector<std::size_t> pieces;
};

// Where the receiver stopped, its error, and how much metadata and audio it held at that point.
struct Outcome
{
    bool completed;
    std::string error;
    std::size_t metadataBytes;
    std::uint64_t audioBytes;
};

Outcome receive (const std::vector<Part>& parts)
{
    std::ostringstream audio;
    TakeUploadReceiver upload (audio);
    // One buffer supplies every piece, so any piece size up to 70,000 bytes can be sent.
    const std::string chunk (70'000, 'x');
    for (const auto& part : parts)
    {
        if (! upload.acceptTakeUploadPart (part.name))
            return { false, upload.error(), upload.metadata().size(), upload.audioBytes() };
        for (auto size : part.pieces)
            if (! upload.receiveTakeUploadData (chunk.data(), size))
                return { false, upload.error(), upload.metadata().size(), upload.audioBytes() };
    }
    // Only on full success: the bytes written to the stream equal the receiver's own count.
    EXPECT_EQ (audio.str().size(), upload.audioBytes());
    return { true, upload.error(), upload.metadata().size(), upload.audioBytes() };
}

TEST (TakeUploadReceiver, PartRules)
{
    struct Case
    {
        const char* name;
        std::vector<Part> parts;
        Outcome expected;
    };
    // Metadata is bounded at 65,536 bytes across pieces, and a piece that would cross the bound is
    // refused whole, leaving 65,000. Each field may appear once, in either order, and names match
    // case-sensitively.
    const Case cases[] = {
        { "metadata then audio", { { "metadata", { 10 } }, { "audio", { 100, 200 } } }, { true, "", 10, 300 } },
        { "audio then metadata", { { "audio", { 5 } }, { "metadata", { 3 } } }, { true, "", 3, 5 } },
        { "metadata of exactly 64 KiB in pieces", { { "metadata", { 65'000, 536 } } }, { true, "", 65'536, 0 } },
        { "metadata one byte over", { { "metadata", { 65'000, 537 } } }, { false, "Metadata exceeds 64 KiB", 65'000, 0 } },
        { "second audio part", { { "audio", { 1 } }, { "audio", { 1 } } }, { false, "Unknown or duplicate multipart field", 0, 1 } },
        { "second metadata part", { { "metadata", { 1 } }, { "metadata", {} } }, { false, "Unknown or duplicate multipart field", 1, 0 } },
        { "unknown part", { { "metadata", { 1 } }, { "notes", {} } }, { false, "Unknown or duplicate multipart field", 1, 0 } },
        { "name in another case", { { "Audio", {} } }, { false, "Unknown or duplicate multipart field", 0, 0 } },
    };
    for (const auto& c : cases)
    {
        const auto outcome = receive (c.parts);
        EXPECT_EQ (outcome.completed, c.expected.completed) << c.name;
        EXPECT_EQ (outcome.error, c.expected.error) << c.name;
        EXPECT_EQ (outcome.metadataBytes, c.expected.metadataBytes) << c.name;
        EXPECT_EQ (outcome.audioBytes, c.expected.audioBytes) << c.name;
    }
}

TEST (TakeUploadReceiver, AudioLimitIsExactlyOneGiB)
{
    // A stream that counts instead of storing, so a full gibibyte costs nothing.
    struct CountingBuffer : std::streambuf
    {
        std::streamsize xsputn (const char*, std::streamsize n) override { return n; }
        // Returns c rather than EOF so no single-character write reports failure either.
        int overflow (int c) override { return c; }
    } counting;
    std::ostream sink (&counting);
    TakeUploadReceiver upload (sink);
    ASSERT_TRUE (upload.acceptTakeUploadPart ("audio"));

    std::vector<char> block (1 << 20);
    // 1024 blocks of 1 MiB reach exactly one GiB, and each is accepted.
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE (upload.receiveTakeUploadData (block.data(), block.size()));
    EXPECT_EQ (upload.audioBytes(), maxAudioBytes);
    // One byte past the limit is refused.
    EXPECT_FALSE (upload.receiveTakeUploadData (block.data(), 1));
    EXPECT_EQ (upload.error(), "Audio exceeds 1 GiB");
}

TEST (TakeUploadReceiver, WriteFailureStopsTheUpload)
{
    std::ofstream closed; // never opened: every write fails
    TakeUploadReceiver upload (closed);
    ASSERT_TRUE (upload.acceptTakeUploadPart ("audio"));
    EXPECT_FALSE (upload.receiveTakeUploadData ("abc", 3));
    EXPECT_EQ (upload.error(), "Recording write failed; check available disk space");
    // A failed write adds nothing to the audio count.
    EXPECT_EQ (upload.audioBytes(), 0u);
}

TEST (StaleUploadTemporaries, OnlyUploadLeftoversGo)
{
    const corvale::test::ScratchFolder scratch { "corvale-stale" };
    const auto& folder = scratch.path();
    const std::string uuid = "0b8e6b0e-3f0c-4d7a-9d55-0a1b2c3d4e5f";
    // Only a lower-case UUID followed by the audio temporary suffix, alone or with the sidecar
    // temporary suffix, is removed. Stored takes, other temporaries, other prefixes and an
    // upper-case UUID stay.
    const std::vector<std::pair<std::string, bool>> files = {
        { uuid + ".audio.tmp", true },
        { uuid + ".audio.tmp.json.tmp", true },
        { "2026-01-31_09-05-07_Song_48000Hz_24bit_mono_" + uuid + ".wav", false },
        { "2026-01-31_09-05-07_Song_48000Hz_24bit_mono_" + uuid + ".json", false },
        { "remote_" + uuid + ".part.tmp", false },
        { "notes.audio.tmp", false },
        { "0B8E6B0E-3F0C-4D7A-9D55-0A1B2C3D4E5F.audio.tmp", false },
    };
    for (const auto& [name, _] : files)
        std::ofstream (folder / name) << "x";

    // Returns how many files it removed.
    EXPECT_EQ (removeStaleUploadTemporaries (folder.string()), 2);
    for (const auto& [name, removed] : files)
        EXPECT_EQ (fs::exists (folder / name), ! removed) << name;
}
} // namespace

namespace
{
std::string nestedArrays (std::size_t levels)
{
    // For example, 2 levels give [[]].
    return std::string (levels, '[') + std::string (levels, ']');
}

TEST (TakeMetadataParse, RefusesNestingDeeperThanTheBoundWhileParsing)
{
    const std::string anchors = R"({"musicTiming":{"anchors":[{"hostSample":0,"ppq":1.5}]}})";
    struct Case
    {
        std::string label, text;
        bool parses;
    };
    // The bound is 16 levels, counting the outer object: the object plus 15 arrays parses, and the
    // object plus 16 does not.
    const std::vector<Case> cases {
        { "real metadata with an anchor", anchors, true },
        { "16 levels", "{\"x\":" + nestedArrays (15) + "}", true },
        { "17 levels", "{\"x\":" + nestedArrays (16) + "}", false },
        // Brackets inside strings are text, not nesting.
        { "brackets in a string", "{\"x\":\"" + std::string (1000, '[') + "\"}", true },
        { "60,000 levels", nestedArrays (60'000), false },
        { "not JSON", "{nope", false },
        { "empty", "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        EXPECT_EQ (parseTakeMetadata (c.text).has_value(), c.parses);
    }

    // 17 nested objects exceed the bound. Dropping the first five characters (one opening {"a": )
    // and the last closing brace leaves 16, which parse.
    std::string objects;
    for (int i = 0; i < 17; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string (17, '}');
    EXPECT_FALSE (parseTakeMetadata (objects).has_value());
    objects = objects.substr (5, objects.size() - 6);
    EXPECT_TRUE (parseTakeMetadata (objects).has_value());
}
} // namespace
