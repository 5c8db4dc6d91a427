/*
 * Splits session descriptions into lines, rewrites the local offer and reads SHA-256 fingerprints.
 * editOffer walks the lines section by section, closing each at the next "m=" line: it adds a
 * session-level msid-semantic line and an audio msid line for the music track, rewrites existing
 * msid lines to the given ids, and sets the application section's max-message-size.
 * sha256FingerprintOf and certificateFingerprint both give colon-separated lowercase hex, so a
 * description's fingerprint and a certificate's compare as plain strings.
 */
#include "engine/links/SdpText.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>

namespace corvale
{
namespace
{
std::string lowerCase (std::string text)
{
    for (auto& c : text)
        c = (char) std::tolower ((unsigned char) c);
    return text;
}

std::string joinLines (const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

bool startsWith (const std::string& text, const std::string& prefix)
{
    // compare stops at the text's end, so a text shorter than the prefix compares unequal instead
    // of throwing.
    return text.compare (0, prefix.size(), prefix) == 0;
}
} // namespace

std::vector<std::string> sdpLines (const std::string& sdp)
{
    std::vector<std::string> lines;
    std::istringstream in (sdp);
    std::string line;
    // getline splits on LF, and a trailing CR is dropped after it, so CRLF and LF input give the
    // same lines.
    while (std::getline (in, line))
    {
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        if (! line.empty())
            lines.push_back (line);
    }
    return lines;
}

std::string editOffer (const std::string& sdp, const OfferAdditions& additions)
{
    auto lines = sdpLines (sdp);
    std::vector<std::string> out;
    const std::string msid = additions.streamId + " " + additions.trackId;
    const std::string ssrcPrefix = "a=ssrc:" + std::to_string (additions.ssrc) + " ";
    // Checked once over the whole description, so an existing msid-semantic line is never doubled.
    const bool hasSemantic = std::any_of (lines.begin(), lines.end(), [] (const std::string& l) { return startsWith (l, "a=msid-semantic"); });
    std::string media;
    bool sectionHasMsid = false, sectionHasMaxSize = false;

    // Runs at each section's end: it adds an msid line to an audio section that had none (only for
    // a music track) and a max-message-size line to an application section that had none.
    auto finishSection = [&] {
        if (media == "audio" && additions.hasMusicTrack && ! sectionHasMsid)
            out.push_back ("a=msid:" + msid);
        if (media == "application" && ! sectionHasMaxSize)
            out.push_back ("a=max-message-size:" + std::to_string (additions.maxMessageSize));
    };
    for (const auto& line : lines)
    {
        if (startsWith (line, "m="))
        {
            // media is still empty only at the first "m=" line, so the semantic line lands once,
            // at the end of the session-level lines.
            if (media.empty() && additions.hasMusicTrack && ! hasSemantic)
                out.push_back ("a=msid-semantic: WMS " + additions.streamId);
            finishSection();
            // The media type is the text between "m=" and the first space: "m=audio 9
            // UDP/TLS/RTP/SAVPF 111" gives "audio".
            media = line.substr (2, line.find (' ') - 2);
            sectionHasMsid = sectionHasMaxSize = false;
        }
        // The audio section's ssrc msid line and a=msid line are replaced with the additions'
        // stream and track ids, not kept beside them.
        if (media == "audio" && startsWith (line, ssrcPrefix + "msid:"))
        {
            out.push_back (ssrcPrefix + "msid:" + msid);
            continue;
        }
        if (media == "audio" && startsWith (line, "a=msid:"))
        {
            out.push_back ("a=msid:" + msid);
            sectionHasMsid = true;
            continue;
        }
        if (media == "application" && startsWith (line, "a=max-message-size:"))
        {
            out.push_back ("a=max-message-size:" + std::to_string (additions.maxMessageSize));
            sectionHasMaxSize = true;
            continue;
        }
        out.push_back (line);
    }
    // Closes the last section, which no following "m=" line ends.
    finishSection();
    return joinLines (out);
}

std::string sha256FingerprintOf (const std::string& sdp)
{
    for (const auto& line : sdpLines (sdp))
        if (startsWith (lowerCase (line), "a=fingerprint:sha-256 "))
        {
            // 22 is the length of "a=fingerprint:sha-256 ", which matched case-insensitively; the
            // value keeps its colons, loses all whitespace and is lower-cased.
            auto value = line.substr (22);
            value.erase (std::remove_if (value.begin(), value.end(), [] (unsigned char c) { return std::isspace (c); }),
                         value.end());
            return lowerCase (value);
        }
    return {};
}

std::string certificateFingerprint (const std::string& pem)
{
    // A memory BIO over the PEM text; the unique_ptrs free the BIO and the certificate on every
    // return path.
    std::unique_ptr<BIO, decltype (&BIO_free)> bio (BIO_new_mem_buf (pem.data(), (int) pem.size()), BIO_free);
    if (! bio)
        return {};
    std::unique_ptr<X509, decltype (&X509_free)> cert (PEM_read_bio_X509 (bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (! cert)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // X509_digest hashes the certificate's DER encoding; for SHA-256, length comes back as 32.
    if (X509_digest (cert.get(), EVP_sha256(), digest, &length) != 1)
        return {};
    std::string out;
    char hex[4];
    for (unsigned int i = 0; i < length; ++i)
    {
        // Each byte as two lowercase hex digits, with a colon before all but the first: bytes 0xAB
        // 0x01 give "ab:01"; hex[4] holds ":xx" and its terminator.
        std::snprintf (hex, sizeof (hex), i == 0 ? "%02x" : ":%02x", digest[i]);
        out += hex;
    }
    return out;
}
} // namespace corvale
