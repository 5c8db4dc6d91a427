#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

struct evp_md_ctx_st;

namespace corvale
{
using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. finish() returns the digest and leaves the hasher
// ready for a new message, so one instance can be reused.
class Sha256Hasher
{
public:
    Sha256Hasher();
    ~Sha256Hasher();

    Sha256Hasher (const Sha256Hasher&) = delete;
    Sha256Hasher& operator= (const Sha256Hasher&) = delete;

    // Discards everything taken in so far.
    void init();
    void process (const void* data, std::size_t length);
    Sha256Digest finish();

private:
    evp_md_ctx_st* context = nullptr;
};

// Lower-case hex, two digits per byte.
std::string bytesToHex (const std::uint8_t* data, std::size_t length);
std::string bytesToHex (const Sha256Digest& digest);

std::string sha256HexOfRange (const void* data, std::size_t length);
std::string sha256HexOfRange (const std::uint8_t* begin, const std::uint8_t* end);
std::string sha256Hex (const std::string& text);

// Digest of everything the stream yields until its end, read blockSize bytes
// at a time (a block size of 0 means 1 MiB).
Sha256Digest sha256OfStream (std::istream& in, std::size_t blockSize);

// Hex digest of the whole file, read in 1 MiB blocks; "" when the file cannot
// be opened or a read fails part way, so callers see a mismatch, never an error.
std::string sha256FileHex (const std::string& path);
} // namespace corvale
