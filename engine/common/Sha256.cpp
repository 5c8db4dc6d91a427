/*
 * Hashes with SHA-256 through one OpenSSL digest context per Sha256Hasher, which the constructor
 * allocates and the destructor frees. Data goes in through process, and finish returns the digest
 * and re-initialises the context. The hex, range, string, stream and file helpers each build a
 * hasher, feed it, finish it and optionally format the digest as hex.
 */
#include "engine/common/Sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <istream>
#include <new>
#include <stdexcept>
#include <vector>

namespace corvale
{
namespace
{
constexpr std::size_t fileBlockSize = 1024 * 1024;
}

Sha256Hasher::Sha256Hasher()
    : context (EVP_MD_CTX_new())
{
    if (context == nullptr)
        throw std::bad_alloc();

    // A constructor that throws never runs the destructor, so the context has to be freed here
    // before rethrowing.
    try
    {
        init();
    }
    catch (...)
    {
        EVP_MD_CTX_free (context);
        throw;
    }
}

Sha256Hasher::~Sha256Hasher()
{
    EVP_MD_CTX_free (context);
}

void Sha256Hasher::init()
{
    if (EVP_DigestInit_ex (context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error ("SHA-256 initialisation failed");
}

void Sha256Hasher::process (const void* data, std::size_t length)
{
    // Zero-length input is skipped before OpenSSL is called, so a null pointer with length 0 is
    // accepted.
    if (length == 0)
        return;

    if (EVP_DigestUpdate (context, data, length) != 1)
        throw std::runtime_error ("SHA-256 update failed");
}

Sha256Digest Sha256Hasher::finish()
{
    Sha256Digest digest {};
    unsigned int written = 0;

    // Checking `written` guards against the context producing a digest that is not 32 bytes.
    if (EVP_DigestFinal_ex (context, digest.data(), &written) != 1 || written != digest.size())
        throw std::runtime_error ("SHA-256 finalisation failed");

    // Re-initialising here is what allows one instance to hash several messages in turn.
    init();
    return digest;
}

std::string bytesToHex (const std::uint8_t* data, std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";

    std::string text;
    text.reserve (length * 2);

    for (std::size_t i = 0; i < length; ++i)
    {
        text.push_back (digits[data[i] >> 4]);
        text.push_back (digits[data[i] & 0x0f]);
    }

    return text;
}

std::string bytesToHex (const Sha256Digest& digest)
{
    return bytesToHex (digest.data(), digest.size());
}

std::string sha256HexOfRange (const void* data, std::size_t length)
{
    Sha256Hasher hasher;
    hasher.process (data, length);
    return bytesToHex (hasher.finish());
}

std::string sha256HexOfRange (const std::uint8_t* begin, const std::uint8_t* end)
{
    // Requires end not to be before begin, because a negative difference would convert to a huge
    // length.
    return sha256HexOfRange (begin, static_cast<std::size_t> (end - begin));
}

std::string sha256Hex (const std::string& text)
{
    return sha256HexOfRange (text.data(), text.size());
}

Sha256Digest sha256OfStream (std::istream& in, std::size_t blockSize)
{
    if (blockSize == 0)
        blockSize = fileBlockSize;

    Sha256Hasher hasher;
    std::vector<char> block (blockSize);

    for (;;)
    {
        // A short final block sets failbit and eofbit, but gcount still reports the bytes that
        // were read. Those bytes are hashed before the loop stops.
        in.read (block.data(), static_cast<std::streamsize> (block.size()));
        const auto got = in.gcount();

        if (got > 0)
            hasher.process (block.data(), static_cast<std::size_t> (got));

        if (! in)
            break;
    }

    return hasher.finish();
}

std::string sha256FileHex (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);

    if (! in.is_open())
        return {};

    // Reaching end of file leaves eof and fail set, which is expected. Only badbit marks a read
    // error.
    const auto digest = sha256OfStream (in, fileBlockSize);

    // A digest of a partly read file must not look like a real one.
    if (in.bad())
        return {};

    return bytesToHex (digest);
}
} // namespace corvale
