#pragma once

#include "platform/PrivateFiles.h"

#include <string>

namespace corvale::platform
{
// The user's application-data folder (JUCE's userApplicationDataDirectory, ~/.config on Linux).
std::string userAppDataFolder();

// The user's Music folder (JUCE's userMusicDirectory, ~/Music unless XDG says otherwise).
std::string userMusicFolder();

// Writes `content` to `path` through a temporary file and a rename, so a crash never
// leaves half a file; the file gets `mode` permissions. Returns false on any failure.
bool writeFileAtomically (const std::string& path, const std::string& content, unsigned mode);
} // namespace corvale::platform
