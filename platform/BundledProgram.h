#pragma once

#include <string>

namespace corvale::platform
{
// Where a program shipped with the plug-in sits for a module file: inside the bundle (module
// in Contents/<arch>-linux) in Contents/Helpers, otherwise beside the module.
std::string findBundledProgram (const std::string& moduleFile, const std::string& fileName);
} // namespace corvale::platform
