#pragma once

#include <cstdint>
#include <string>

namespace corvale::platform
{
// Creates `path` and its parents, each folder it creates owner-only (0700). The folder itself
// ends owner-only even when it existed already, as long as it is ours: whichever program
// comes first, nobody else can list or open what lies in it. False when it cannot be made.
bool createPrivateFolder (const std::string& path);

// Opens or creates `path` as an owner-only (0600) regular file at least `size` bytes long:
// growth is zero-filled, a longer file is never cut, and an existing file of ours is
// tightened to 0600. False when any of that fails (a link or a file of another user, say).
bool preparePrivateFile (const std::string& path, std::uint64_t size);
} // namespace corvale::platform
