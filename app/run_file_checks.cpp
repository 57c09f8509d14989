#include "app/run_file_checks.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "radio/audio_output.hpp"
#include "sig/journal_sink.hpp"

namespace {

// Each output no file can be made for (a read-only file system, a name under /proc or /sys, a
// link where outputs follow none) is refused now, rather than found when the first audio or
// event reaches it while the run goes on, records nothing and ends well. Only the journals the
// run opens: the signal journal when analysis may write (as make_analysis_sinks opens it), the
// survey's when the survey runs.
void check_outputs_can_be_made(Options const& options)
{
    if (!options.wideband && !options.wav.empty())
        check_wav_output_path(options.wav);
    if (!options.wideband)
        return;
    for (AudioChannel const& channel : options.audio_channels) {
        if (channel.enabled && !channel.wav.empty())
            check_wav_output_path(channel.wav);
    }
    if (run_may_analyse(options) && !options.signal_journal.empty())
        sig::check_journal_path(options.signal_journal);
    if (options.survey && !options.survey_journal.empty())
        sig::check_journal_path(options.survey_journal);
}

}  // namespace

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
    check_outputs_can_be_made(options);
}
