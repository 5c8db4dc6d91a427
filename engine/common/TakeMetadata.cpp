/*
 * Every take route gets its metadata parsed under one depth limit, applied during parsing.
 */
#include "engine/common/TakeMetadata.h"

#include "shared/BoundedJson.h"

namespace corvale
{
std::optional<nlohmann::json> parseTakeMetadata (const std::string& text)
{
    return parseJsonWithin (text, maxMetadataDepth);
}
} // namespace corvale
