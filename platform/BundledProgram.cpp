/*
 * Works out where a program shipped with the plug-in sits: beside the module file, or in the
 * bundle's Helpers folder when the module's folder name ends in "-linux" in any case.
 */
#include "platform/BundledProgram.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace corvale::platform
{
namespace
{
// Compares from the back, so only the last tail.size() characters count; e.g. "x86_64-LINUX" ends
// with "-linux".
bool endsWithIgnoringCase (const std::string& text, const std::string& tail)
{
    if (text.size() < tail.size())
        return false;
    return std::equal (tail.rbegin(), tail.rend(), text.rbegin(),
                       [] (char a, char b) { return std::tolower ((unsigned char) a) == std::tolower ((unsigned char) b); });
}
} // namespace

std::string findBundledProgram (const std::string& moduleFile, const std::string& fileName)
{
    if (moduleFile.empty())
        return {};
    const auto folder = std::filesystem::path (moduleFile).parent_path();
    // Inside the bundle the module sits in Contents/<arch>-linux, its programs in Contents/Helpers.
    if (endsWithIgnoringCase (folder.filename().string(), "-linux"))
        return (folder.parent_path() / "Helpers" / fileName).string();
    return (folder / fileName).string();
}
} // namespace corvale::platform
