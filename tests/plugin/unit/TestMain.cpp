#include "../TestMainSupport.h"

int main (int argc, char** argv)
{
    return corvale::test::runTestsUnderFreshHome (argc, argv, "/tmp/corvale-plugin-tests");
}
