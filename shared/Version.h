#pragma once

// The product's version, from the project's version in CMakeLists.txt (set on the sources
// that include this header).
#ifndef CORVALE_VERSION
#error "CORVALE_VERSION is set by the build"
#endif

namespace corvale
{
inline constexpr char productVersion[] = CORVALE_VERSION;
} // namespace corvale
