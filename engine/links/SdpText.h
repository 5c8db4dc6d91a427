// The text of session descriptions as the peer connection reads and writes it: their lines,
// what the local offer needs added, and the DTLS fingerprints an answer names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvale
{
// A session description's lines without their line ends; empty lines are left out.
std::vector<std::string> sdpLines (const std::string& sdp);

// What the stack leaves out of the offer: the music track's stream and track ids and the
// largest message size.
struct OfferAdditions
{
    bool hasMusicTrack = false;
    std::uint32_t ssrc = 0;
    std::string streamId, trackId;
    std::size_t maxMessageSize = 0;
};

// The offer with `additions` in place, every line ended by CRLF.
std::string editOffer (const std::string& sdp, const OfferAdditions& additions);

// The first "a=fingerprint:sha-256 " value of a description, lower case with colons.
std::string sha256FingerprintOf (const std::string& sdp);

// A PEM certificate's SHA-256 fingerprint as sha256FingerprintOf gives it; empty when the
// certificate cannot be read.
std::string certificateFingerprint (const std::string& pem);
} // namespace corvale
