#include "platform/DesktopLauncher.h"

#include "platform/DetachedLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvale::platform
{
namespace
{
bool isFolder (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

bool isRegularFile (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode);
}

bool launch (const std::string& target)
{
    const auto opener = findDesktopOpener();
    if (opener.empty())
        return false;
    return launchDetached (opener, { target }, "/").started;
}

bool hasWebScheme (const std::string& address)
{
    std::string head = address.substr (0, 8);
    std::transform (head.begin(), head.end(), head.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return head.rfind ("http://", 0) == 0 || head.rfind ("https://", 0) == 0;
}
} // namespace

std::string findDesktopOpener()
{
    const char* path = std::getenv ("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // "<=" lets a trailing colon give one last empty entry; e.g. "/bin:" checks "/bin" and then an
    // empty entry, which is skipped.
    while (start <= folders.size())
    {
        const auto end = std::min (folders.find (':', start), folders.size());
        const auto folder = folders.substr (start, end - start);
        // Only absolute folders: an empty or relative PATH entry would mean the working folder.
        if (! folder.empty() && folder.front() == '/')
        {
            const auto candidate = folder + "/xdg-open";
            if (isRegularFile (candidate) && ::access (candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        // After the last entry, end is the size, so start passes it and the loop stops.
        start = end + 1;
    }
    return {};
}

bool openFolder (const std::string& absoluteFolder)
{
    // An absolute path can never be mistaken for one of xdg-open's options.
    if (absoluteFolder.empty() || absoluteFolder.front() != '/' || ! isFolder (absoluteFolder))
        return false;
    return launch (absoluteFolder);
}

bool revealFile (const std::string& absoluteFile)
{
    if (absoluteFile.empty() || absoluteFile.front() != '/')
        return false;
    // A folder passed in as a file is opened itself.
    if (isFolder (absoluteFile))
        return openFolder (absoluteFile);
    const auto slash = absoluteFile.find_last_of ('/');
    // A file directly under the root, e.g. "/notes", has its slash at 0 and so opens "/".
    return openFolder (slash == 0 ? std::string ("/") : absoluteFile.substr (0, slash));
}

bool openWebAddress (const std::string& address)
{
    if (! hasWebScheme (address)
        || std::any_of (address.begin(), address.end(), [] (unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return false;
    return launch (address);
}
} // namespace corvale::platform
