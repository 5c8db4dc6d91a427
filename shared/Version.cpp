/*
 * Gives productVersion its text from the CORVALE_VERSION macro, which this file does not define.
 */
#include "shared/Version.h"

namespace corvale
{
const char productVersion[] = CORVALE_VERSION;
} // namespace corvale
