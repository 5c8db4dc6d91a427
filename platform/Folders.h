#pragma once

#include <string>

namespace corvale::platform
{
// The user's application-data folder (JUCE's userApplicationDataDirectory, ~/.config on Linux).
std::string userAppDataFolder();

// The user's Music folder (JUCE's userMusicDirectory, ~/Music unless XDG says otherwise).
std::string userMusicFolder();

// Creates `path` and its parents with owner-only permissions for folders we create.
// Returns false when the folder cannot be made.
bool createPrivateFolder (const std::string& path);

// Writes `content` to `path` through a temporary file and a rename, so a crash never
// leaves half a file; the file gets `mode` permissions. Returns false on any failure.
bool writeFileAtomically (const std::string& path, const std::string& content, unsigned mode);
} // namespace corvale::platform
