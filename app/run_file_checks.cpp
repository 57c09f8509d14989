#include "app/run_file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/output_file.hpp"
#include "core/state_directory.hpp"
#include "radio/audio_output.hpp"
#include "report/history_database.hpp"
#include "report/psk_report_writer.hpp"
#include "report/psk_reporter.hpp"
#include "report/psk_suppression.hpp"
#include "sig/journal_sink.hpp"

namespace {

// What PSK Reporter keeps in the state directory: the suppression state and the sent-batch record.
struct PskReporterState {
    std::string suppression;
    std::string sent_batches;
};

// The state of a run that reports. A home that cannot be found is refused in PSK Reporter's
// words, before run_files, which names the state too, says it in its own.
std::optional<PskReporterState> psk_reporter_state(Options const& options)
{
    if (!options.wideband || !options.pskreporter)
        return std::nullopt;
    try {
        return PskReporterState {psk_suppression_path({}, false), state_directory("psk-reports.sqlite3")};
    } catch (std::runtime_error const& error) {
        throw std::runtime_error(std::string("PSK Reporter state directory: ") + error.what());
    }
}

// Why the state directory could not take the files, or nothing. It need not exist yet: the
// reporter makes it, private, when it first stores, with the directories missing before it.
std::optional<std::string> state_directory_problem(std::filesystem::path const& directory)
{
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        int const error = errno;
        if (error != ENOENT)
            return std::strerror(error);
        // A link that leads nowhere: nothing is made through it.
        if (::lstat(directory.c_str(), &status) == 0)
            return std::strerror(ENOENT);
        OutputFile const made = inspect_output_file(directory.string(), true);
        if (made.status != OutputFileStatus::open)
            return output_file_problem(made);
        return std::nullopt;
    }
    if (!S_ISDIR(status.st_mode))
        return std::strerror(ENOTDIR);
    if (on_kernel_file_system(directory.c_str())) {
        OutputFile kernel;
        kernel.status = OutputFileStatus::kernel_files;
        return output_file_problem(kernel);
    }
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::strerror(errno);
    return std::nullopt;
}

// PSK Reporter opens its state only when its first batch goes out, five minutes into a live
// run: a state directory that cannot be made or a file that cannot be opened would cost every
// batch of a run that started well. Looked at, not made: a start refused by a later check, or
// by a daemon that holds the PID file, leaves nothing behind, and the reporter makes the
// directory and the files itself, private, when it first needs them.
void check_psk_reporter_state(PskReporterState const& state)
{
    std::filesystem::path const directory = std::filesystem::path(state.suppression).parent_path();
    if (std::optional<std::string> const problem = state_directory_problem(directory))
        throw std::runtime_error("PSK Reporter state directory " + directory.string() + ": " + *problem);
    check_suppression_state(state.suppression);
    check_sent_batch_record(state.sent_batches);
}

// Each output no file can be made for (a read-only file system, a name under /proc or /sys, a
// link where outputs follow none) is refused now, rather than found when the first audio or
// event reaches it while the run goes on, records nothing and ends well. Only the journals the
// run opens: the signal journal when analysis may write (as make_analysis_sinks opens it), the
// survey's when the survey runs. The history and the PSK Reporter state likewise: their writers
// open them minutes into the run, and a failure there costs only what they keep, so a run that
// could keep nothing would otherwise start well. Only the decoder pool writes the history
// (decoder and hybrid modes).
void check_outputs_can_be_made(Options const& options, std::optional<PskReporterState> const& psk)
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
    if (!options.receivers_only && !options.history_db.empty())
        check_history_db(options.history_db);
    if (psk)
        check_psk_reporter_state(*psk);
}

}  // namespace

void check_run_files(Options const& options)
{
    std::optional<PskReporterState> const psk = psk_reporter_state(options);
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
    check_outputs_can_be_made(options, psk);
}
