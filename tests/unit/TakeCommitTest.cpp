/*
 * Unit tests for committing a received take into the recordings folder, and for the file
 * placement, stem naming and name cleaning the commit builds on. Each TakeCommitTest case gets a
 * fresh scratch folder. pending() writes audio to an upload temporary there and builds metadata
 * that matches it, and commit() passes both to commitReceivedTake, so every test can check exactly
 * which files the commit leaves behind. The cases cover naming from the title and the declared
 * format, refusals that must leave no file, JSON type and file system errors that escape as
 * exceptions, repeated and conflicting take IDs, concurrent commits, and the order in which the
 * WAV and its sidecar become visible. RecordingPathTest pins TZ to UTC around each test so the
 * time part of the stem is fixed.
 */
#include "engine/server/TakeCommit.h"
#include "engine/common/Sha256.h"
#include "shared/TakeFiles.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <optional>
#include <set>
#include <thread>

namespace corvale
{
namespace
{
namespace fs = std::filesystem;
using namespace fixtures;
using nlohmann::json;

// Reads in binary mode so the sidecar text is compared byte for byte, with no newline translation.
std::string readText (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return std::string ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}

std::string hexOf (const Bytes& bytes)
{
    // Hex digest of the whole buffer, in the form the metadata's sha256 field carries.
    return sha256HexOfRange (bytes.data(), bytes.size());
}

std::set<std::string> namesIn (const fs::path& folder)
{
    // Only direct entries, by file name, so a test can compare the complete folder contents as a
    // set, temporaries and directories included.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator (folder))
        names.insert (entry.path().filename().string());
    return names;
}

// A received take waiting in the recordings folder, as a route leaves it.
struct PendingTake
{
    // The exact bytes written to tempPath, which the stored WAV must equal.
    Bytes audio;
    json metadata;
    // The upload temporary in the scratch folder that the commit consumes.
    std::string tempPath;
};

// Fixture whose scratch folder serves as the recordings folder for every commit in a test.
class TakeCommitTest : public ::testing::Test
{
protected:
    ScratchFolder scratch;
    // Makes each temporary name unique within a test, so several pending takes with the same
    // takeId can exist side by side.
    int nextTemp = 0;

    std::string folder() const { return scratch.path().string(); }

    // Metadata matches the audio exactly (digest, size, 16-bit mono 48000 Hz PCM), so each test
    // breaks only the field it means to test.
    PendingTake pending (const std::string& takeId, Bytes audio, const std::string& title = "My Song")
    {
        PendingTake take;
        take.audio = std::move (audio);
        take.metadata = { { "takeId", takeId },
                          { "title", title },
                          { "sha256", hexOf (take.audio) },
                          { "sizeBytes", take.audio.size() },
                          { "codec", "pcm_s16le" },
                          { "sampleRate", 48000 },
                          { "bitDepth", 16 },
                          { "channels", 1 },
                          { "durationMs", 12 } };
        // Uses the audio temporary suffix so the file has the shape of one an upload left behind.
        take.tempPath = scratch.file ("upload-" + std::to_string (nextTemp++) + takefiles::audioTempSuffix);
        writeBytes (take.tempPath, take.audio);
        return take;
    }

    // The default audio is 16-bit mono, in line with the declared format.
    PendingTake pending (const std::string& takeId) { return pending (takeId, simpleWav (pcmFormat (16, 1))); }

    TakeCommitResult commit (const PendingTake& take)
    {
        // The result carries ok, a message and, on success, the stored WAV path.
        return commitReceivedTake (take.metadata, take.tempPath, folder());
    }
};

// Group 1 is the cleaned title and is greedy, so it may contain underscores itself; groups 2 to 4
// are rate, bit depth and layout, and the name ends in a version-4 UUID.
const std::regex storedName (
    R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_(.*)_(\d+)Hz_(\d+)bit_(stereo|mono)_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.wav)");

TEST_F (TakeCommitTest, StoresWavAndSidecarUnderOneStem)
{
    // The title starts with a two-byte UTF-8 character, and each of its bytes becomes one
    // underscore, which gives the two leading underscores checked below.
    auto take = pending ("take-1", simpleWav (pcmFormat (16, 1)), "\xc3\x9c" "ber Song");
    // A non-ASCII value in a field the naming ignores, to check that the sidecar keeps UTF-8
    // unescaped.
    take.metadata["singerName"] = "Zo\xc3\xab";

    const auto result = commit (take);

    ASSERT_TRUE (result.ok);
    EXPECT_EQ (result.message, "received");

    const fs::path wav (result.path);
    EXPECT_EQ (wav.parent_path(), scratch.path());
    std::smatch m;
    const auto name = wav.filename().string();
    ASSERT_TRUE (std::regex_match (name, m, storedName)) << name;
    EXPECT_EQ (m[1], "__ber_Song");
    EXPECT_EQ (m[2], "48000");
    EXPECT_EQ (m[3], "16");
    EXPECT_EQ (m[4], "mono");

    EXPECT_EQ (readBytes (result.path), take.audio);

    auto sidecar = wav;
    sidecar.replace_extension (".json");
    const auto text = readText (sidecar);
    // The sidecar must be exactly dump(4): four-space indent, keys in the library's default sorted
    // order and no trailing newline.
    EXPECT_EQ (text, take.metadata.dump (4));
    EXPECT_EQ (json::parse (text), take.metadata);
    EXPECT_NE (text.find ("\n    \"bitDepth\": 16,\n"), std::string::npos) << "four-space indent, sorted keys";
    EXPECT_NE (text.find ("Zo\xc3\xab"), std::string::npos) << "UTF-8 is written as is";
    EXPECT_NE (text.back(), '\n');

    // Only the two take files remain: no temporaries.
    EXPECT_EQ (namesIn (scratch.path()), (std::set<std::string> { wav.filename().string(), sidecar.filename().string() }));
}

TEST_F (TakeCommitTest, NameFollowsTheDeclaredFormatAndDefaults)
{
    // Each case changes one field of a valid take and gives the four name parts expected from it.
    struct Case
    {
        std::string label;
        std::function<void (PendingTake&)> change;
        std::string title, rate, bits, layout;
    };

    // A missing title gives Unknown_Take but an empty one gives take; dots and slashes each become
    // one underscore; 200 bytes are cut to 120; 48000.9 is truncated to 48000; 65552 keeps only
    // its low 16 bits, which is 16; a boolean channel count and missing format keys fall back to
    // 16-bit mono 48000 Hz.
    const std::vector<Case> cases {
        { "missing title", [] (PendingTake& t) { t.metadata.erase ("title"); }, "Unknown_Take", "48000", "16", "mono" },
        { "empty title", [] (PendingTake& t) { t.metadata["title"] = ""; }, "take", "48000", "16", "mono" },
        { "path in title", [] (PendingTake& t) { t.metadata["title"] = "../../etc/passwd"; }, "______etc_passwd", "48000", "16", "mono" },
        { "long title", [] (PendingTake& t) { t.metadata["title"] = std::string (200, 'x'); }, std::string (120, 'x'), "48000", "16", "mono" },
        { "fractional rate", [] (PendingTake& t) { t.metadata["sampleRate"] = 48000.9; }, "My_Song", "48000", "16", "mono" },
        { "bit depth wraps at 16 bits", [] (PendingTake& t) { t.metadata["bitDepth"] = 65536 + 16; }, "My_Song", "48000", "16", "mono" },
        { "channels as true", [] (PendingTake& t) { t.metadata["channels"] = true; }, "My_Song", "48000", "16", "mono" },
        { "defaults for format keys", [] (PendingTake& t) { t.metadata.erase ("sampleRate"); t.metadata.erase ("bitDepth"); t.metadata.erase ("channels"); },
          "My_Song", "48000", "16", "mono" },
    };

    // A distinct takeId per case, so takes stored by earlier cases are not found as repeats.
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto take = pending ("name-" + std::to_string (n++));
        c.change (take);
        const auto result = commit (take);
        // ASSERT stops the whole test at the first failing case, and SCOPED_TRACE names that case.
        ASSERT_TRUE (result.ok) << result.message;

        std::smatch m;
        const auto name = fs::path (result.path).filename().string();
        ASSERT_TRUE (std::regex_match (name, m, storedName)) << name;
        EXPECT_EQ (m[1], c.title);
        EXPECT_EQ (m[2], c.rate);
        EXPECT_EQ (m[3], c.bits);
        EXPECT_EQ (m[4], c.layout);
    }

    // A matching 24-bit stereo 96000 Hz take checks the non-default value of every name part.
    auto stereo = pending ("stereo-24", simpleWav (pcmFormat (24, 2, 96000)));
    // Only the format keys change; the digest and size pending() computed already describe this
    // audio.
    stereo.metadata.update ({ { "codec", "pcm_s24le" }, { "sampleRate", 96000 }, { "bitDepth", 24 }, { "channels", 2 } });
    const auto result = commit (stereo);
    ASSERT_TRUE (result.ok) << result.message;
    EXPECT_NE (result.path.find ("_My_Song_96000Hz_24bit_stereo_"), std::string::npos) << result.path;
}

TEST_F (TakeCommitTest, RefusedTakesLeaveNothingBehind)
{
    struct Case
    {
        std::string label;
        std::function<void (PendingTake&)> change;
        std::string message;
    };

    // The identity checks share one message: takeId present and 1 to 128 bytes, a 64-character
    // digest, and a size equal to the audio. The digest is compared case-sensitively, so
    // upper-case hex is a mismatch, and a declared format that disagrees with the file is refused.
    const std::vector<Case> cases {
        { "no takeId", [] (PendingTake& t) { t.metadata.erase ("takeId"); }, "Invalid take identity, size or digest" },
        { "empty takeId", [] (PendingTake& t) { t.metadata["takeId"] = ""; }, "Invalid take identity, size or digest" },
        { "takeId of 129 bytes", [] (PendingTake& t) { t.metadata["takeId"] = std::string (129, 'i'); }, "Invalid take identity, size or digest" },
        { "digest of 63 characters", [] (PendingTake& t) { t.metadata["sha256"] = t.metadata["sha256"].get<std::string>().substr (1); },
          "Invalid take identity, size or digest" },
        { "no sizeBytes", [] (PendingTake& t) { t.metadata.erase ("sizeBytes"); }, "Invalid take identity, size or digest" },
        { "sizeBytes one short", [] (PendingTake& t) { t.metadata["sizeBytes"] = t.audio.size() - 1; }, "Invalid take identity, size or digest" },
        { "negative sizeBytes", [] (PendingTake& t) { t.metadata["sizeBytes"] = -1; }, "Invalid take identity, size or digest" },
        { "upper-case digest", [] (PendingTake& t) {
              auto hex = t.metadata["sha256"].get<std::string>();
              // toupper takes the byte as unsigned char so values above 127 are not passed as
              // negative.
              std::transform (hex.begin(), hex.end(), hex.begin(), [] (unsigned char c) { return static_cast<char> (std::toupper (c)); });
              t.metadata["sha256"] = hex; },
          "SHA-256 mismatch" },
        { "digest of other audio", [] (PendingTake& t) { t.metadata["sha256"] = sha256Hex ("other"); }, "SHA-256 mismatch" },
        { "mono file declared stereo", [] (PendingTake& t) { t.metadata["channels"] = 2; }, "Unsupported WAV format" },
        { "integer file declared float", [] (PendingTake& t) { t.metadata["codec"] = "pcm_f32le"; }, "Unsupported WAV format" },
        { "bit depth as true", [] (PendingTake& t) { t.metadata["bitDepth"] = true; }, "Unsupported WAV format" },
        { "not a WAV at all", [] (PendingTake& t) {
              // Non-WAV bytes, with the temporary and the identity fields rewritten to match, so
              // only the format check is left to refuse it.
              t.audio = Bytes (100, 'x');
              writeBytes (t.tempPath, t.audio);
              t.metadata["sha256"] = hexOf (t.audio);
              t.metadata["sizeBytes"] = t.audio.size(); },
          "Unsupported WAV format" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Every case can reuse one takeId because a refused take stores nothing.
        auto take = pending ("refused");
        c.change (take);
        const auto result = commit (take);
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.message, c.message);
        EXPECT_EQ (result.path, "");
        // Empty folder: the refusal removed the upload temporary as well as storing nothing.
        EXPECT_TRUE (namesIn (scratch.path()).empty());
    }

    auto longest = pending (std::string (128, 'i'));
    // The bound is inclusive: 128 bytes pass where 129 were refused.
    EXPECT_TRUE (commit (longest).ok) << "128 bytes is still a valid takeId";
}

TEST_F (TakeCommitTest, MetadataOfTheWrongShapeRaisesAJsonTypeError)
{
    // These are not refusals with a message: the commit lets nlohmann's type_error escape, from
    // the wrong top-level shape, from a wrongly typed field, or when dumping invalid UTF-8.
    const std::vector<std::pair<std::string, std::function<void (PendingTake&)>>> cases {
        { "array", [] (PendingTake& t) { t.metadata = json::array ({ 1, 2 }); } },
        { "null", [] (PendingTake& t) { t.metadata = nullptr; } },
        { "numeric takeId", [] (PendingTake& t) { t.metadata["takeId"] = 5; } },
        { "null title", [] (PendingTake& t) { t.metadata["title"] = nullptr; } },
        { "string sampleRate", [] (PendingTake& t) { t.metadata["sampleRate"] = "48000"; } },
        { "null channels", [] (PendingTake& t) { t.metadata["channels"] = nullptr; } },
        { "array bitDepth", [] (PendingTake& t) { t.metadata["bitDepth"] = json::array(); } },
        { "object sizeBytes", [] (PendingTake& t) { t.metadata["sizeBytes"] = json::object(); } },
        // Cannot be written as a sidecar, so it must not be stored half way.
        { "invalid UTF-8", [] (PendingTake& t) { t.metadata["singerName"] = "\xff\xfe"; } },
    };

    for (const auto& [label, change] : cases)
    {
        SCOPED_TRACE (label);
        auto take = pending ("typed");
        change (take);
        EXPECT_THROW (commit (take), json::type_error);
        // Nothing is stored; the route deletes its own temporary.
        EXPECT_EQ (namesIn (scratch.path()), (std::set<std::string> { fs::path (take.tempPath).filename().string() }));
        // Removes the temporary the way the route would, so the next case starts from an empty
        // folder.
        fs::remove (take.tempPath);
    }

    // The commit lock was released on the way out.
    EXPECT_TRUE (commit (pending ("after-errors")).ok);
}

TEST_F (TakeCommitTest, MissingTemporaryFileRaisesAFileSystemError)
{
    auto take = pending ("gone");
    fs::remove (take.tempPath);
    // A missing temporary escapes as filesystem_error; the next commit succeeding shows the throw
    // did not leave later commits blocked.
    EXPECT_THROW (commit (take), fs::filesystem_error);
    EXPECT_TRUE (commit (pending ("after-error")).ok);
}

TEST_F (TakeCommitTest, SameTakeTwiceIsAlreadyReceived)
{
    const auto first = commit (pending ("dup"));
    ASSERT_TRUE (first.ok);
    // Snapshot of the folder after the first store, to show the repeat adds nothing.
    const auto before = namesIn (scratch.path());

    const auto again = pending ("dup");
    const auto second = commit (again);
    EXPECT_TRUE (second.ok);
    EXPECT_EQ (second.message, "already_received");
    EXPECT_EQ (second.path, first.path);
    // The repeat's temporary is still deleted even though nothing new is stored.
    EXPECT_FALSE (fs::exists (again.tempPath));
    EXPECT_EQ (namesIn (scratch.path()), before);
}

TEST_F (TakeCommitTest, TakeIdOfOtherAudioIsRefusedUntilTheStoredWavIsGone)
{
    // Same takeId for both takes, but the differing last argument gives audio with another digest,
    // as the refusal below shows.
    const auto first = commit (pending ("shared-id", simpleWav (pcmFormat (16, 1), 8, 1)));
    ASSERT_TRUE (first.ok);
    const auto before = namesIn (scratch.path());

    const auto other = pending ("shared-id", simpleWav (pcmFormat (16, 1), 8, 2));
    const auto refused = commit (other);
    EXPECT_FALSE (refused.ok);
    EXPECT_EQ (refused.message, "Take ID already belongs to different audio");
    EXPECT_EQ (refused.path, "");
    EXPECT_FALSE (fs::exists (other.tempPath));
    EXPECT_EQ (namesIn (scratch.path()), before);

    // A sidecar without its WAV no longer counts.
    fs::remove (first.path);
    // With only the sidecar left, the ID is free again; the new take gets a new name because each
    // stem carries a fresh UUID.
    const auto stored = commit (pending ("shared-id", simpleWav (pcmFormat (16, 1), 8, 2)));
    EXPECT_TRUE (stored.ok);
    EXPECT_EQ (stored.message, "received");
    EXPECT_NE (stored.path, first.path);
}

TEST_F (TakeCommitTest, StrayFilesInTheFolderDoNotDisturbTheScan)
{
    const auto dir = scratch.path();
    // Each stray sidecar is malformed in one way: not an object, not JSON, a numeric takeId or
    // digest, no sibling WAV, or an upper-case extension. All but the orphan get a sibling WAV, so
    // the pairing alone cannot exclude them.
    const std::vector<std::pair<std::string, std::string>> strays {
        { "array.json", "[1, 2]" },
        { "garbage.json", "{not json" },
        { "numeric.json", R"({"takeId": 5, "sha256": "x"})" },
        { "numeric-sha.json", R"({"takeId": "scan", "sha256": 7})" },
        { "orphan.json", R"({"takeId": "scan", "sha256": "0000"})" }, // no sibling WAV
        { "upper.JSON", R"({"takeId": "scan", "sha256": "0000"})" },
    };

    for (const auto& [name, text] : strays)
    {
        // The temporary stream writes and closes at the end of the statement, before the scan
        // runs.
        std::ofstream (dir / name) << text;
        if (name != "orphan.json")
        {
            auto wav = dir / name;
            wav.replace_extension (".wav");
            std::ofstream (wav) << "RIFF";
        }
    }

    // A directory with a .json name must be skipped, not opened as a file.
    fs::create_directory (dir / "folder.json");
    // A FIFO would block the reader forever if the scan opened it.
    ASSERT_EQ (::mkfifo ((dir / "fifo.json").c_str(), 0600), 0);

    // Three strays claim takeId scan, yet the commit must store the take as new: none of them
    // counts as a stored take.
    const auto result = commit (pending ("scan"));
    EXPECT_TRUE (result.ok);
    EXPECT_EQ (result.message, "received");
}

TEST_F (TakeCommitTest, SidecarThatCannotBeWrittenFailsTheCommit)
{
    auto take = pending ("no-sidecar");
    // Something that is not ours already holds the sidecar's temporary name.
    const auto blocker = take.tempPath + takefiles::sidecarTempSuffix;
    // A directory at the sidecar temporary's name makes creating that temporary fail.
    fs::create_directory (blocker);

    const auto result = commit (take);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.message, "Could not save take metadata");
    EXPECT_EQ (result.path, "");
    // After the failure the upload temporary is gone and no WAV was kept; only the foreign
    // directory remains.
    EXPECT_FALSE (fs::exists (take.tempPath));
    EXPECT_TRUE (fs::is_directory (blocker));
    EXPECT_EQ (namesIn (scratch.path()), (std::set<std::string> { fs::path (blocker).filename().string() }));
}

TEST_F (TakeCommitTest, ConcurrentCommitsOfOneTakeStoreItOnce)
{
    constexpr int threadCount = 8;
    // Hashing takes long enough that unserialised commits would all scan the
    // folder before any of them had stored the take.
    const auto audio = simpleWav (pcmFormat (16, 1), 1 << 20);
    std::vector<PendingTake> takes;
    for (int i = 0; i < threadCount; ++i)
        takes.push_back (pending ("race", audio));

    std::vector<TakeCommitResult> results (threadCount);
    // Spin barrier: each thread counts itself in and yields until all eight have started, so the
    // commits begin as close together as possible.
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back ([&, i] {
            ++ready;
            while (ready < threadCount)
                std::this_thread::yield();
            // Each thread writes only its own result slot, so results needs no lock.
            results[i] = commit (takes[i]);
        });
    for (auto& t : threads)
        t.join();

    int received = 0;
    for (const auto& r : results)
    {
        EXPECT_TRUE (r.ok);
        EXPECT_EQ (r.path, results.front().path);
        received += r.message == "received" ? 1 : 0;
    }
    // One commit stores the take and the other seven report already_received with the same path;
    // the folder holds one WAV and one sidecar.
    EXPECT_EQ (received, 1);
    EXPECT_EQ (namesIn (scratch.path()).size(), 2u);
}

TEST_F (TakeCommitTest, SidecarNeverAppearsBeforeItsCompleteWav)
{
    constexpr int takeCount = 20;
    // Large enough that a copy in progress would be visible as a short file.
    const auto audio = simpleWav (pcmFormat (16, 2), 200000);

    std::vector<PendingTake> takes;
    for (int i = 0; i < takeCount; ++i)
        takes.push_back (pending ("visible-" + std::to_string (i), audio));
    // Declares the channel count that matches this stereo audio.
    for (auto& t : takes)
        t.metadata["channels"] = 2;

    std::atomic<bool> done { false };
    std::atomic<int> violations { 0 };
    // Polls the folder until done; every sidecar it sees must already have its sibling WAV at full
    // size.
    std::thread watcher ([&] {
        while (! done)
        {
            std::error_code ec;
            // The error_code overloads keep the watcher from throwing while entries appear
            // mid-scan, ending that pass instead.
            for (fs::directory_iterator it (scratch.path(), ec), end; ! ec && it != end; it.increment (ec))
            {
                if (it->path().extension() != ".json")
                    continue;
                auto wav = it->path();
                wav.replace_extension (".wav");
                std::error_code sizeError;
                // A missing WAV sets sizeError and returns a value unequal to the size, so either
                // condition counts as a violation.
                if (fs::file_size (wav, sizeError) != audio.size() || sizeError)
                    ++violations;
            }
        }
    });

    for (const auto& t : takes)
        EXPECT_TRUE (commit (t).ok);

    // Set only after every commit has returned; the watcher finishes its current pass and stops.
    done = true;
    watcher.join();
    EXPECT_EQ (violations.load(), 0);
}

TEST_F (TakeCommitTest, TemporaryOnAnotherVolumeIsCopied)
{
    const fs::path otherVolume ("/dev/shm");
    struct stat here {}, there {};
    // Skipped unless /dev/shm exists on a different device than the scratch folder, the only setup
    // where a plain rename cannot move the file.
    if (::stat (folder().c_str(), &here) != 0 || ::stat (otherVolume.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second volume to move across";

    auto take = pending ("cross-volume");
    fs::remove (take.tempPath);
    // The scratch folder's name is unique, so it makes the outside name unique too.
    const auto remote = otherVolume / ("corvale-" + scratch.path().filename().string() + takefiles::audioTempSuffix);
    take.tempPath = remote.string();
    writeBytes (take.tempPath, take.audio);

    const auto result = commit (take);
    std::error_code ignored;
    // Checks and cleans up outside the scratch folder before any assert can end the test,
    // including the sidecar temporary named after the remote file.
    const bool tempLeft = fs::exists (remote, ignored);
    fs::remove (remote, ignored);
    fs::remove (remote.string() + takefiles::sidecarTempSuffix, ignored);

    ASSERT_TRUE (result.ok) << result.message;
    EXPECT_FALSE (tempLeft);
    EXPECT_EQ (readBytes (result.path), take.audio);
    auto sidecar = fs::path (result.path);
    sidecar.replace_extension (".json");
    EXPECT_EQ (readText (sidecar), take.metadata.dump (4));
    // Only the WAV and its sidecar land in the recordings folder.
    EXPECT_EQ (namesIn (scratch.path()).size(), 2u);
}

TEST (TakeFilePlacement, NeverReplacesAnExistingName)
{
    ScratchFolder scratch;
    const auto source = scratch.file ("source.audio.tmp");
    const auto destination = scratch.file ("take.wav");
    writeBytes (source, Bytes { 1, 2, 3 });
    writeBytes (destination, Bytes { 9 });

    // An existing destination gives nameTaken, leaves its bytes unchanged and keeps the source in
    // place.
    EXPECT_EQ (placeTakeFile (source, destination), TakeFilePlacement::nameTaken);
    EXPECT_EQ (readBytes (destination), (Bytes { 9 }));
    EXPECT_TRUE (fs::exists (source));
}

TEST (TakeFilePlacement, SymlinkedSourceIsCopiedAsAudio)
{
    ScratchFolder scratch;
    const auto target = scratch.file ("real.bin");
    const auto source = scratch.file ("link.audio.tmp");
    const auto destination = scratch.file ("take.wav");
    writeBytes (target, Bytes { 4, 5, 6 });
    fs::create_symlink (target, source);

    EXPECT_EQ (placeTakeFile (source, destination), TakeFilePlacement::placed);
    // The destination is a regular file holding the target's bytes, not a copy of the link.
    EXPECT_FALSE (fs::is_symlink (fs::symlink_status (destination)));
    EXPECT_EQ (readBytes (destination), (Bytes { 4, 5, 6 }));
}

TEST (TakeFilePlacement, MissingSourceCreatesNothing)
{
    ScratchFolder scratch;
    const auto destination = scratch.file ("take.wav");
    // A missing source gives failed and leaves no partial destination behind.
    EXPECT_EQ (placeTakeFile (scratch.file ("missing"), destination), TakeFilePlacement::failed);
    EXPECT_FALSE (fs::exists (destination));
}

class RecordingPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tz = std::getenv ("TZ");
        // Remembers whether TZ was set at all, so TearDown can restore the value or unset it.
        savedTz = tz != nullptr ? std::optional<std::string> (tz) : std::nullopt;
        ::setenv ("TZ", "UTC", 1);
        ::tzset();
    }

    // Restores TZ and calls tzset again so later tests see the original local time.
    void TearDown() override
    {
        if (savedTz)
            ::setenv ("TZ", savedTz->c_str(), 1);
        else
            ::unsetenv ("TZ");
        ::tzset();
    }

    static constexpr std::time_t when = 1769850307; // 2026-01-31 09:05:07 UTC
    std::optional<std::string> savedTz;
    ScratchFolder scratch;
};

TEST_F (RecordingPathTest, BuildsTheStemFromTimeTitleAndFormat)
{
    struct Case
    {
        std::string title;
        std::uint16_t bits, channels;
        std::int32_t rate;
        std::string expected;
    };

    // Any channel count other than 2 gives mono, an empty title gives take, titles are cut at 120
    // bytes, and a negative rate is printed as it is.
    const std::vector<Case> cases {
        { "My Song", 24, 1, 48000, "2026-01-31_09-05-07_My_Song_48000Hz_24bit_mono" },
        { "duo", 16, 2, 44100, "2026-01-31_09-05-07_duo_44100Hz_16bit_stereo" },
        { "many", 16, 6, 48000, "2026-01-31_09-05-07_many_48000Hz_16bit_mono" },
        { "", 16, 1, 48000, "2026-01-31_09-05-07_take_48000Hz_16bit_mono" },
        { std::string (200, 'a'), 16, 1, 48000, "2026-01-31_09-05-07_" + std::string (120, 'a') + "_48000Hz_16bit_mono" },
        // Cut at 120 bytes even inside a UTF-8 character.
        { std::string (119, 'a') + "\xc3\x9c", 16, 1, 48000, "2026-01-31_09-05-07_" + std::string (119, 'a') + "__48000Hz_16bit_mono" },
        { "x", 16, 1, -5, "2026-01-31_09-05-07_x_-5Hz_16bit_mono" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        // The result is the stem without an extension, built from the fixed time in UTC.
        EXPECT_EQ (makeRecordingPath (c.title, scratch.path().string(), c.bits, c.channels, c.rate, when), c.expected);
    }
}

TEST_F (RecordingPathTest, CountsUpWhileTheWavNameIsTaken)
{
    const auto folder = scratch.path().string();
    const std::string base = "2026-01-31_09-05-07_Song_48000Hz_16bit_mono";

    // Only an existing .wav counts as a collision.
    std::ofstream (scratch.path() / (base + ".json")) << "{}";
    EXPECT_EQ (makeRecordingPath ("Song", folder, 16, 1, 48000, when), base);

    std::ofstream (scratch.path() / (base + ".wav")) << "";
    // Counting starts at _2, not _1, once the plain name's WAV exists.
    EXPECT_EQ (makeRecordingPath ("Song", folder, 16, 1, 48000, when), base + "_2");

    std::ofstream (scratch.path() / (base + "_2.wav")) << "";
    // Each taken WAV name moves the suffix up by one.
    EXPECT_EQ (makeRecordingPath ("Song", folder, 16, 1, 48000, when), base + "_3");
}

TEST (SanitizeFileComponent, KeepsOnlySafeBytesAndTheLength)
{
    // In these cases letters, digits, hyphen and underscore are kept, every other byte becomes one
    // underscore, and empty input becomes take. That covers dots, separators, each byte of a
    // multi-byte character and an embedded NUL, which the three-argument string constructor keeps.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "abc-XYZ_019", "abc-XYZ_019" },
        { "a b.c", "a_b_c" },
        { "\xc3\x9c" "ber Song", "__ber_Song" },
        { "..", "__" },
        { "a/b\\c:d", "a_b_c_d" },
        { std::string ("a\0b", 3), "a_b" },
        { "", "take" },
    };

    for (const auto& [input, expected] : cases)
        EXPECT_EQ (sanitizeFileComponent (input), expected) << input;
}
} // namespace
} // namespace corvale
