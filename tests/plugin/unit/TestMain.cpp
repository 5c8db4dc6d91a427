/*
 * Runs the plugin unit tests through the shared runner, each run under a fresh home folder.
 */
#include "../TestMainSupport.h"

int main (int argc, char** argv)
{
    return corvale::test::runTestsUnderFreshHome (argc, argv, "corvale-plugin-tests");
}
