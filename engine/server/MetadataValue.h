#pragma once

#include <nlohmann/json.hpp>

namespace corvale
{
// A take's metadata value for a notification, or `fallback` when it is missing or of
// another type: announcing a stored take must never turn it into a failure.
template <typename T>
T metadataValueOr (const nlohmann::json& metadata, const char* key, T fallback)
{
    try
    {
        return metadata.value (key, fallback);
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}
} // namespace corvale
