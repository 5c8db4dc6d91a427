// A driver for the fuzz targets when they are not built with libFuzzer: runs each file
// named on the command line once, or, without files, mutates the target's seeds at random
// for the given number of runs (default 20,000). Run by hand, never by CTest.
#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);
std::vector<std::string> fuzzSeeds();

int main (int argc, char** argv)
{
    std::vector<std::string> files;
    long runs = 20000;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);
        if (arg.rfind ("-runs=", 0) == 0)
            runs = std::atol (arg.c_str() + 6);
        else
            files.push_back (arg);
    }

    for (const auto& name : files)
    {
        juce::MemoryBlock block;
        juce::File (juce::String (name)).loadFileAsData (block);
        LLVMFuzzerTestOneInput (static_cast<const std::uint8_t*> (block.getData()), block.getSize());
    }
    if (! files.empty())
        return 0;

    // With CORVALE_FUZZ_KEEP set, each input is written there first, so a crash leaves it behind.
    const char* keep = std::getenv ("CORVALE_FUZZ_KEEP");
    const auto seeds = fuzzSeeds();
    juce::Random random (0x5eed);
    for (long run = 0; run < runs; ++run)
    {
        std::string input = seeds[static_cast<std::size_t> (random.nextInt (static_cast<int> (seeds.size())))];
        const int edits = 1 + random.nextInt (8);
        for (int e = 0; e < edits && ! input.empty(); ++e)
        {
            const auto at = static_cast<std::size_t> (random.nextInt (static_cast<int> (input.size())));
            switch (random.nextInt (4))
            {
                case 0: input[at] = static_cast<char> (random.nextInt (256)); break;
                case 1: input.insert (at, 1, static_cast<char> (random.nextInt (256))); break;
                case 2: input.erase (at, 1); break;
                default: input.insert (at, input.substr (at, static_cast<std::size_t> (random.nextInt (64)))); break;
            }
        }
        if (keep != nullptr)
            juce::File (juce::String (keep)).replaceWithData (input.data(), input.size());
        LLVMFuzzerTestOneInput (reinterpret_cast<const std::uint8_t*> (input.data()), input.size());
    }
    std::printf ("%ld runs\n", runs);
    return 0;
}
