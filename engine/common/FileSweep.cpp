// The recordings folder's start-up sweep.
#include "engine/common/FileSweep.h"

namespace corvale
{
int removeFilesMatching (const std::filesystem::path& folder, const std::regex& names)
{
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code error;
    // The error_code overload gives an end iterator when the folder cannot be opened, so nothing
    // is removed.
    for (const auto& entry : fs::directory_iterator (folder, error))
    {
        const auto name = entry.path().filename().string();
        // is_symlink is tested before is_regular_file, because the latter follows links and would
        // accept a link to a file.
        if (std::regex_match (name, names) && ! entry.is_symlink (error) && entry.is_regular_file (error)
            && fs::remove (entry.path(), error))
            ++removed;
    }
    return removed;
}
} // namespace corvale
