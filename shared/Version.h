#pragma once

namespace corvale
{
// The product's version: the project's version in CMakeLists.txt, set on shared/Version.cpp.
extern const char productVersion[];
} // namespace corvale
