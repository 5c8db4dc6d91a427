#pragma once

#include <pthread.h>

namespace corvale::platform
{
// Names the calling thread as tools such as top and /proc show it. Linux keeps at most
// 15 characters; a longer name is refused and the thread keeps its creator's.
inline void nameCurrentThread (const char* name)
{
    pthread_setname_np (pthread_self(), name);
}
} // namespace corvale::platform
