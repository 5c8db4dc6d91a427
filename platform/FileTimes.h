#pragma once

#include <cstdint>
#include <string>

namespace corvale::platform
{
struct FileTimes
{
    bool readable = false;
    // Last write, in nanoseconds since 1970: whole seconds cannot tell two writes in
    // the same second apart.
    std::int64_t modifiedNs = 0;
    // Creation (birth) time in milliseconds since 1970; 0 where the file system keeps none.
    std::int64_t createdMs = 0;
};

FileTimes readFileTimes (const std::string& path);
} // namespace corvale::platform
