#include "engine/common/TakeMetadata.h"

#include "engine/common/BoundedJson.h"

namespace corvale
{
std::optional<nlohmann::json> parseTakeMetadata (const std::string& text)
{
    return parseJsonWithin (text, maxMetadataDepth);
}
} // namespace corvale
