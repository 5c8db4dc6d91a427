// The checks a singer's answer passes before a remote session takes it, and the refusal they
// raise.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvale
{
// A refusal whose text the signalling client shows as it is.
struct RemoteSessionError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Raises RemoteSessionError when the answer is refused, or std::runtime_error when its
// description cannot be parsed.
void validateRemoteDescription (const nlohmann::json& answer);
} // namespace corvale
