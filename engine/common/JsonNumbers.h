#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace corvale
{
// Readers of values from outside that never raise and never convert out of range.

// A JSON number from outside as an integer type T: fractions cut toward zero, values beyond
// T's range clamped to it (converting them directly would be undefined). Anything that is
// not a number gives `fallback`.
template <typename T>
T clampedNumber (const nlohmann::json& value, T fallback)
{
    static_assert (std::is_integral_v<T> && sizeof (T) <= sizeof (std::int64_t));
    constexpr T lowest = std::numeric_limits<T>::lowest();
    constexpr T highest = std::numeric_limits<T>::max();

    const auto fromUnsigned = [] (std::uint64_t u) {
        return u > static_cast<std::uint64_t> (highest) ? highest : static_cast<T> (u);
    };

    if (value.is_number_unsigned())
        return fromUnsigned (value.get<std::uint64_t>());

    if (value.is_number_integer())
    {
        const auto i = value.get<std::int64_t>();
        if (i >= 0)
            return fromUnsigned (static_cast<std::uint64_t> (i));
        if constexpr (std::is_unsigned_v<T>)
            return 0;
        else
            return i < static_cast<std::int64_t> (lowest) ? lowest : static_cast<T> (i);
    }

    if (value.is_number_float())
    {
        const double d = std::trunc (value.get<double>());
        if (std::isnan (d))
            return fallback;
        if (d <= static_cast<double> (lowest))
            return lowest;
        // 2^digits is the first value above T's range, and exact as a double.
        if (d >= std::ldexp (1.0, std::numeric_limits<T>::digits))
            return highest;
        return static_cast<T> (d);
    }

    return fallback;
}

// A JSON number from outside as an integer type T, only when it is a whole number inside T's
// range: a fraction, a value beyond T (a negative one for an unsigned T) or anything that is
// not a number gives none. For values that are refused rather than clamped.
template <typename T>
std::optional<T> exactNumber (const nlohmann::json& value)
{
    static_assert (std::is_integral_v<T> && sizeof (T) <= sizeof (std::int64_t));
    constexpr T lowest = std::numeric_limits<T>::lowest();
    constexpr T highest = std::numeric_limits<T>::max();

    if (value.is_number_unsigned())
    {
        const auto u = value.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t> (highest) ? std::optional<T> (static_cast<T> (u)) : std::nullopt;
    }
    if (value.is_number_integer())
    {
        const auto i = value.get<std::int64_t>();
        if (i >= 0)
            return static_cast<std::uint64_t> (i) <= static_cast<std::uint64_t> (highest) ? std::optional<T> (static_cast<T> (i))
                                                                                          : std::nullopt;
        if constexpr (std::is_unsigned_v<T>)
            return std::nullopt;
        else
            return i >= static_cast<std::int64_t> (lowest) ? std::optional<T> (static_cast<T> (i)) : std::nullopt;
    }
    if (value.is_number_float())
    {
        const double d = value.get<double>();
        // lowest and 2^digits (the first value above T) are exact as doubles.
        if (! std::isfinite (d) || d != std::trunc (d) || d < static_cast<double> (lowest)
            || d >= std::ldexp (1.0, std::numeric_limits<T>::digits))
            return std::nullopt;
        return static_cast<T> (d);
    }
    return std::nullopt;
}

// The object's `key` through clampedNumber; `fallback` when the key is missing or the value
// is not an object.
template <typename T>
T clampedField (const nlohmann::json& object, const char* key, T fallback)
{
    if (! object.is_object())
        return fallback;
    const auto found = object.find (key);
    return found == object.end() ? fallback : clampedNumber<T> (*found, fallback);
}

// The object's `key` when it is a string, else `fallback`.
inline std::string stringFieldOr (const nlohmann::json& object, const char* key, const std::string& fallback)
{
    if (! object.is_object())
        return fallback;
    const auto found = object.find (key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}
} // namespace corvale
