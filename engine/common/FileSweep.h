// Start-up clean-up of what a killed engine left in the recordings folder.
#pragma once

#include <filesystem>
#include <regex>

namespace corvale
{
// Removes the regular files directly in `folder` whose whole name matches `names`; returns
// how many went. A symbolic link is left alone whatever it points at, and so is anything
// that is not a regular file. A folder that cannot be listed removes nothing.
int removeFilesMatching (const std::filesystem::path& folder, const std::regex& names);
} // namespace corvale
