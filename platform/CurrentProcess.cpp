/*
 * Reports which file holds this code, and the process id.
 */
#include "platform/CurrentProcess.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace corvale::platform
{
std::string currentModulePath()
{
    Dl_info info {};
    // dladdr on this very function names the file it was loaded from; realpath resolves links, and
    // otherwise that name is kept.
    if (::dladdr (reinterpret_cast<void*> (&currentModulePath), &info) == 0 || info.dli_fname == nullptr)
        return {};

    char resolved[PATH_MAX] = {};
    if (::realpath (info.dli_fname, resolved) != nullptr)
        return resolved;
    return info.dli_fname;
}

int currentProcessId()
{
    return static_cast<int> (::getpid());
}
} // namespace corvale::platform
