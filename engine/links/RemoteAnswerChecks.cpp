// The answer checks: the file's keys, then the description's text, then its media sections.
#include "engine/links/RemoteAnswerChecks.h"

#include "engine/links/CueStreamFormat.h"
#include "engine/links/SdpText.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvale
{
namespace
{
constexpr std::size_t descriptionBytes = 48000;
constexpr const char stereoOpus[] = "opus/48000/2"; // the one codec an answer may receive

constexpr const char invalidFile[] = "Invalid Remote Session file.";
constexpr const char unsafeDescription[] = "Unsupported or unsafe Remote Session description.";
constexpr const char onlySendOnly[] = "Only send-only producer music is supported";
constexpr const char onlyStereoOpus[] = "Only stereo Opus is supported";

struct MediaSection
{
    std::string media;
    std::vector<std::string> formats;
    std::vector<std::string> attributes;
};

// Splits the description into media sections. Each line must be a lowercase letter followed by
// '='. A "v=" line and at least one "m=" line must appear. "a=" lines before the first "m=" are
// dropped as session-level. For example, "m=audio 9 UDP/TLS/RTP/SAVPF 111" gives media "audio" and
// formats {"111"}; the port and protocol are read only to require that they are there.
std::vector<MediaSection> parseAnswerSections (const std::string& sdp)
{
    std::vector<MediaSection> sections;
    bool sawVersion = false;
    for (const auto& line : sdpLines (sdp))
    {
        if (line.size() < 2 || line[1] != '=' || ! std::islower ((unsigned char) line[0]))
            throw std::runtime_error ("Could not parse the session description.");
        if (line[0] == 'v')
            sawVersion = true;
        if (line[0] == 'm')
        {
            std::istringstream fields (line.substr (2));
            MediaSection section;
            std::string port, proto, format;
            if (! (fields >> section.media >> port >> proto))
                throw std::runtime_error ("Could not parse the session description.");
            while (fields >> format)
                section.formats.push_back (format);
            sections.push_back (std::move (section));
        }
        else if (line[0] == 'a' && ! sections.empty())
        {
            sections.back().attributes.push_back (line.substr (2));
        }
    }
    if (! sawVersion || sections.empty())
        throw std::runtime_error ("Could not parse the session description.");
    return sections;
}

// Both strings are taken by value so each can be lowercased in place; an rtpmap of "OPUS/48000/2"
// therefore matches.
bool equalsIgnoringCase (std::string a, std::string b)
{
    std::transform (a.begin(), a.end(), a.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    std::transform (b.begin(), b.end(), b.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return a == b;
}
} // namespace

void validateRemoteDescription (const nlohmann::json& answer)
{
    // Only hex digits and hyphens, 32 to 36 of them: a UUID with hyphens is 36 characters long,
    // and 32 without them.
    static const std::regex sessionIdPattern ("[a-fA-F0-9-]{32,36}");
    if (! answer.is_object())
        throw RemoteSessionError (invalidFile);
    // A key of the wrong type is a wrong file, never a JSON error.
    const auto text = [&answer] (const char* key, bool required) {
        const auto found = answer.find (key);
        if (found == answer.end() && ! required)
            return std::string();
        if (found == answer.end() || ! found->is_string())
            throw RemoteSessionError (invalidFile);
        return found->get<std::string>();
    };
    const auto app = text ("app", false);
    const auto version = answer.find ("v");
    // The version must be a JSON number equal to 1, so 1 and 1.0 pass while the string "1" is
    // refused.
    const bool versionOne = version != answer.end() && version->is_number() && version->get<double>() == 1.0;
    const auto type = text ("type", false);
    const auto sessionId = text ("sessionId", false);
    // The name is only type-checked here; its text is read later by the host.
    text ("name", false);
    if (app != "CorvaleRemote" || ! versionOne || type != "answer" || ! std::regex_match (sessionId, sessionIdPattern))
        throw RemoteSessionError (invalidFile);

    const std::string sdp = text ("sdp", true);
    const auto has = [&] (const char* text) { return sdp.find (text) != std::string::npos; };
    // Cheap text scans run before any parsing. They enforce the size cap and require a data
    // section, a SHA-256 fingerprint and ICE credentials. An audio section must mention stereo
    // Opus and recvonly somewhere, and video or relay candidates are refused outright.
    if (sdp.size() > descriptionBytes || ! has ("m=application ") || ! has ("a=fingerprint:sha-256 ") || ! has ("a=ice-ufrag:")
        || (has ("m=audio ") && (! has (stereoOpus) || ! has ("a=recvonly"))) || has ("m=video ") || has (" typ relay"))
        throw RemoteSessionError (unsafeDescription);

    const MediaSection* audio = nullptr;
    // Application sections pass; at most one audio section is taken, and any other media kind is
    // refused.
    for (const auto& section : parseAnswerSections (sdp))
    {
        if (section.media == "application")
            continue;
        if (section.media != "audio" || audio != nullptr)
            throw RemoteSessionError (onlySendOnly);
        audio = &section;
        int directions = 0;
        bool receiveOnly = false;
        // The answerer must state exactly one direction, and it must be recvonly, so it only
        // receives the host's music; "sendrecv" or two direction lines are refused.
        for (const auto& a : section.attributes)
            if (a == "sendrecv" || a == "sendonly" || a == "recvonly" || a == "inactive")
            {
                ++directions;
                receiveOnly = a == "recvonly";
            }
        if (directions != 1 || ! receiveOnly)
            throw RemoteSessionError (onlySendOnly);
        const auto payloadType = std::to_string (cueRtpPayloadType);
        // The audio line must offer the cue payload type and nothing else.
        if (section.formats != std::vector<std::string> { payloadType })
            throw RemoteSessionError (onlyStereoOpus);
        const auto rtpMap = "rtpmap:" + payloadType + " ";
        bool opus = false;
        // When several rtpmap lines name the payload type, the last one decides.
        for (const auto& a : section.attributes)
            if (a.rfind (rtpMap, 0) == 0)
                opus = equalsIgnoringCase (a.substr (rtpMap.size()), stereoOpus);
        if (! opus)
            throw RemoteSessionError (onlyStereoOpus);
    }
}
} // namespace corvale
