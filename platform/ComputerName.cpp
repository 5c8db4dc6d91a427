#include "platform/ComputerName.h"
#include "platform/TextRules.h"

#include <unistd.h>

namespace corvale::platform
{
std::string computerName()
{
    char buffer[256] = {};
    if (::gethostname (buffer, sizeof (buffer) - 1) != 0 || buffer[0] == 0)
        return "Corvale Desktop";
    return toValidUtf8 (buffer);
}
} // namespace corvale::platform
