// Text fields of the shared live-mic ring header: any bytes in the route type.
#include "plugin/core/LiveMicMonitorSource.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    char field[corvale::liveMicRing::routeTypeSize] {};
    std::memcpy (field, data, std::min (size, sizeof (field)));
    const auto text = corvale::routeTypeText (field);
    return text.getNumBytesAsUTF8() < sizeof (field) ? 0 : 1;
}

std::vector<std::string> fuzzSeeds()
{
    return { "wifi_lan", "phone_hotspot", std::string ("\x80") + std::string (40, 'A'), "caf\xc3\xa9\xf4\x8f\xbf\xbf" };
}
