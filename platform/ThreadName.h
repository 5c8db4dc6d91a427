#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace corvale::platform
{
// Names the calling thread as tools such as top and /proc show it. Linux keeps at most
// 15 characters and refuses a longer name outright, so a longer one is cut to fit.
inline void nameCurrentThread (const char* name)
{
    char shown[16] {};
    std::memcpy (shown, name, std::min (std::strlen (name), sizeof (shown) - 1));
    pthread_setname_np (pthread_self(), shown);
}
} // namespace corvale::platform
