#pragma once

#include <string>

namespace corvale::platform
{
// Full path of the shared library (or program) that holds this code.
std::string currentModulePath();

int currentProcessId();
} // namespace corvale::platform
