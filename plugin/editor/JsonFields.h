#pragma once

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

// Typed reads of an engine reply's fields, the editor's one reader of them: a missing field
// gives the fallback, one of another type throws WrongType (orFallback turns that into the
// fallback). nlohmann would turn a flag into a number, or a huge number into an undefined
// cast, without complaint.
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

// A JSON integer held to Int's range.
template <typename Int>
Int heldTo (const nlohmann::json& v)
{
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > static_cast<std::uint64_t> (hi) ? hi : static_cast<Int> (v.get<std::uint64_t>());
    const auto i = v.get<std::int64_t>();
    if (i < 0)
        return i < static_cast<std::int64_t> (lo) ? lo : static_cast<Int> (i);
    return static_cast<std::uint64_t> (i) > static_cast<std::uint64_t> (hi) ? hi : static_cast<Int> (i);
}

// Any number, held to Int's range; fractions are cut towards zero.
template <typename Int>
Int integer (const nlohmann::json& object, const char* key, Int fallback)
{
    const nlohmann::json* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_number(); });
    if (v == nullptr)
        return fallback;
    if (v->is_number_integer())
        return heldTo<Int> (*v);
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    const auto d = v->get<double>();
    if (! (d > static_cast<double> (lo)))
        return lo;
    if (! (d < static_cast<double> (hi)))
        return hi;
    return static_cast<Int> (d);
}

// A whole number only, held to Int's range: a fraction is of another type.
template <typename Int>
Int whole (const nlohmann::json& object, const char* key, Int fallback)
{
    const auto* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_number_integer(); });
    return v == nullptr ? fallback : heldTo<Int> (*v);
}

inline double number (const nlohmann::json& object, const char* key, double fallback)
{
    const auto* v = typed (object, key, [] (const nlohmann::json& j) { return j.is_number(); });
    return v == nullptr ? fallback : v->get<double>();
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

// For replies whose fields each stand alone: `read`'s value, or `fallback` where the field
// (or the object it is looked up in) has another type.
template <typename Value, typename Read>
Value orFallback (Value fallback, Read read)
{
    try
    {
        return read();
    }
    catch (const WrongType&)
    {
        return fallback;
    }
}
} // namespace corvale::jsonfields
