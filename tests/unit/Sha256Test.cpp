/*
 * Checks the SHA-256 helpers against fixed digests in several forms: one-shot string and range, an
 * incremental hasher fed in pieces, a stream read in blocks, and a whole file. A shared table of
 * input and digest pairs feeds most checks. The hasher and stream checks reuse its last,
 * million-byte entry, so a wrong split between buffered and fresh bytes shows as a mismatch. Files
 * are written into a scratch folder. An unreadable path must give empty text rather than throw.
 */
#include "engine/common/Sha256.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace corvale
{
namespace
{
// One input paired with its expected lowercase hex digest; the input may hold any bytes, including
// none.
struct KnownDigest
{
    std::string input;
    std::string hex;
};

// One million 'a' bytes, long enough to run through many 64-byte blocks.
std::string millionA()
{
    return std::string (1000000, 'a');
}

const std::vector<KnownDigest>& knownDigests()
{
    // A function-local static, so the million-byte string is built once on first use and shared by
    // every check. Later checks pick rows by position: index 1 is "abc" and the last is the
    // million 'a's. Reordering rows breaks them.
    static const std::vector<KnownDigest> digests {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        // 56 bytes: the padding needs an extra block.
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
          "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
        { millionA(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    return digests;
}

TEST (Sha256, StringAndRangeFormsGiveTheStandardDigests)
{
    for (const auto& known : knownDigests())
    {
        // Only the first 20 bytes label a failure, so the million-byte input does not flood the
        // log.
        SCOPED_TRACE (known.input.substr (0, 20));
        EXPECT_EQ (sha256Hex (known.input), known.hex);

        // Both range overloads are checked: a byte pointer pair, and a char pointer with a length.
        const auto* begin = reinterpret_cast<const std::uint8_t*> (known.input.data());
        EXPECT_EQ (sha256HexOfRange (begin, begin + known.input.size()), known.hex);
        EXPECT_EQ (sha256HexOfRange (known.input.data(), known.input.size()), known.hex);
    }
}

TEST (Sha256, StringBytesIncludeEmbeddedZerosButNoTerminator)
{
    // The explicit length keeps the embedded zero, where a bare literal would stop at it. The
    // three-byte string must hash unlike "a", so the string form hashes by size and not up to the
    // first zero.
    const std::string withZero ("a\0b", 3);
    EXPECT_NE (sha256Hex (withZero), sha256Hex ("a"));
    EXPECT_EQ (sha256Hex (withZero), sha256HexOfRange (withZero.data(), 3));
    // Four bytes of "abc" take in the literal's terminator, so this digest differs from the string
    // form, which stops at size 3.
    EXPECT_NE (sha256Hex ("abc"), sha256HexOfRange ("abc", 4));
}

TEST (Sha256, HexIsLowerCaseAndZeroPadded)
{
    const std::uint8_t bytes[] = { 0x00, 0x0f, 0xf0, 0xff, 0x5a };
    EXPECT_EQ (bytesToHex (bytes, sizeof (bytes)), "000ff0ff5a");
    // A zero length gives empty text.
    EXPECT_EQ (bytesToHex (bytes, 0), "");
}

TEST (Sha256, HasherGivesTheSameDigestWhateverThePieceSizes)
{
    const auto input = millionA();
    const auto expected = knownDigests().back().hex;

    // Piece sizes straddle the 64-byte block: 1, 55, exactly 64, 65 and a large odd size. Partial
    // blocks must therefore carry across calls. The min clips the last piece so no read passes the
    // end.
    for (std::size_t piece : { std::size_t { 1 }, std::size_t { 55 }, std::size_t { 64 }, std::size_t { 65 }, std::size_t { 4099 } })
    {
        SCOPED_TRACE (piece);
        Sha256Hasher hasher;
        for (std::size_t at = 0; at < input.size(); at += piece)
            hasher.process (input.data() + at, std::min (piece, input.size() - at));
        EXPECT_EQ (bytesToHex (hasher.finish()), expected);
    }
}

TEST (Sha256, HasherStartsOverAfterFinishAndAfterInit)
{
    Sha256Hasher hasher;
    hasher.process ("junk", 4);
    // The digest from finish is thrown away. The "abc" that follows must hash as on a fresh
    // hasher, so finish must leave the hasher reset.
    hasher.finish();
    hasher.process ("abc", 3);
    EXPECT_EQ (bytesToHex (hasher.finish()), knownDigests()[1].hex);

    hasher.process ("junk", 4);
    // init drops the buffered "junk" bytes before "abc" is fed.
    hasher.init();
    hasher.process ("abc", 3);
    EXPECT_EQ (bytesToHex (hasher.finish()), knownDigests()[1].hex);
}

TEST (Sha256, StreamDigestDoesNotDependOnTheBlockSize)
{
    const auto& known = knownDigests();

    // A block size of 0 is included and must still read the whole stream. Rows 0, 2 and 4 cover
    // empty input, the 56-byte padding case and the million-byte input.
    for (std::size_t blockSize : { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 63 }, std::size_t { 64 }, std::size_t { 1000 }, std::size_t { 1 << 20 } })
    {
        for (const auto& digest : { known[0], known[2], known[4] })
        {
            SCOPED_TRACE (::testing::Message() << "block " << blockSize << " length " << digest.input.size());
            std::istringstream in (digest.input);
            EXPECT_EQ (bytesToHex (sha256OfStream (in, blockSize)), digest.hex);
        }
    }
}

TEST (Sha256, FileDigestMatchesOneShotHashAroundTheBlockSize)
{
    fixtures::ScratchFolder scratch;
    constexpr std::size_t mebibyte = 1024 * 1024;

    // Sizes sit at 0, one byte, either side of one mebibyte, and several mebibytes plus a
    // remainder. Reads that end just before, on, or just past a mebibyte boundary are all
    // exercised.
    for (std::size_t size : { std::size_t { 0 }, std::size_t { 1 }, mebibyte - 1, mebibyte, mebibyte + 1, 3 * mebibyte + 17 })
    {
        SCOPED_TRACE (size);
        fixtures::Bytes bytes (size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t> ((i * 131) ^ (i >> 12));

        const auto path = scratch.file ("blob.bin");
        fixtures::writeBytes (path, bytes);
        // The file digest is compared with the in-memory range digest of the same bytes rather
        // than with a fixed hex value.
        EXPECT_EQ (sha256FileHex (path), sha256HexOfRange (bytes.data(), bytes.size()));
    }
}

TEST (Sha256, UnreadableFileGivesEmptyText)
{
    fixtures::ScratchFolder scratch;
    // A path that does not exist, and a path that names a folder, both give empty text instead of
    // throwing.
    EXPECT_EQ (sha256FileHex (scratch.file ("missing.bin")), "");
    EXPECT_EQ (sha256FileHex (scratch.path().string()), "");
}
} // namespace
} // namespace corvale
