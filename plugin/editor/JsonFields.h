#pragma once

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

// Typed reads of an engine reply's fields: a missing field gives the fallback, one of
// another type throws WrongType. nlohmann would turn a flag into a number, or a huge
// number into an undefined cast, without complaint.
namespace corvale::jsonfields
{
struct WrongType
{
};

// The field, or nullptr when it is missing; throws when `object` is no object.
inline const nlohmann::json* find (const nlohmann::json& object, const char* key)
{
    if (! object.is_object())
        throw WrongType {};
    const auto it = object.find (key);
    return it == object.end() ? nullptr : &*it;
}

// The field when it is there and passes `hasType`, nullptr when it is missing.
template <typename TypeTest>
const nlohmann::json* typed (const nlohmann::json& object, const char* key, TypeTest hasType)
{
    const auto* v = find (object, key);
    if (v != nullptr && ! hasType (*v))
        throw WrongType {};
    return v;
}

inline bool flag (const nlohmann::json& object, const char* key, bool fallback)
{
    const auto* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_boolean(); });
    return v == nullptr ? fallback : v->get<bool>();
}

// Any number, held to Int's range; fractions are cut towards zero.
template <typename Int>
Int integer (const nlohmann::json& object, const char* key, Int fallback)
{
    const nlohmann::json* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_number(); });
    if (v == nullptr)
        return fallback;
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() > static_cast<std::uint64_t> (hi) ? hi : static_cast<Int> (v->get<std::uint64_t>());
    if (v->is_number_integer())
        return static_cast<Int> (std::clamp<std::int64_t> (v->get<std::int64_t>(), lo, hi));
    const auto d = v->get<double>();
    if (! (d > static_cast<double> (lo)))
        return lo;
    if (! (d < static_cast<double> (hi)))
        return hi;
    return static_cast<Int> (d);
}

inline float real (const nlohmann::json& object, const char* key, float fallback)
{
    const auto* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_number(); });
    constexpr auto most = static_cast<double> (std::numeric_limits<float>::max());
    return v == nullptr ? fallback : static_cast<float> (std::clamp (v->get<double>(), -most, most));
}

inline juce::String text (const nlohmann::json& object, const char* key, const juce::String& fallback)
{
    const auto* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_string(); });
    return v == nullptr ? fallback : juce::String::fromUTF8 (v->get_ref<const std::string&>().c_str());
}
} // namespace corvale::jsonfields
