// The failure of a remote session's signalling whose text the producer sees as the session's
// "error": raised by the rooms service calls and by the reading of the service's replies.
#pragma once

#include <stdexcept>

namespace corvale
{
struct SignalingError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
} // namespace corvale
