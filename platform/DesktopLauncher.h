#pragma once

#include <string>

// Handing folders and web addresses to the desktop's default applications.
namespace corvale::platform
{
// Opens an existing folder (given as an absolute path) in the file manager.
bool openFolder (const std::string& absoluteFolder);

// Shows an existing file in the file manager: its folder is opened (xdg-open cannot select
// the file itself).
bool revealFile (const std::string& absoluteFile);

// Opens an http or https address in the default browser; any other scheme is refused.
bool openWebAddress (const std::string& address);

// The launcher is xdg-open found on PATH and started directly with the target as its only
// argument: no shell ever sees the text, so nothing in a path or address can run a command.
// Empty when no xdg-open is on PATH.
std::string findDesktopOpener();
} // namespace corvale::platform
