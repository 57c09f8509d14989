#include "app/run_file_checks.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

void check_run_files(Options const& options)
{
    std::vector<RunFile> const files = run_files(options);
    // First: what such a path names is not the file the checks below would look at.
    for (RunFile const& file : files) {
        if (std::optional<std::string> const refusal = descriptor_path_refusal(file, options.daemon))
            throw std::runtime_error(*refusal);
    }
    if (!options.iq_file.empty()) {
        struct stat input {};
        if (::stat(options.iq_file.c_str(), &input) != 0 || !S_ISREG(input.st_mode))
            throw std::runtime_error("IQ input must be an existing regular file");
        // A torn last I,Q pair (4 bytes) is refused here, before anything is opened or written,
        // rather than when the replay reaches it with the intervals before it still undecoded.
        // Each mode says it as its replay does.
        if (input.st_size % 4 != 0)
            throw std::runtime_error(options.wideband ? "Invalid PCM16 IQ input"
                                                      : "IQ file ends with an incomplete PCM16 I,Q pair");
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if (std::optional<std::string> const clash = run_files_clash(files[i], files[j]))
                throw std::runtime_error(*clash);
        }
    }
}
