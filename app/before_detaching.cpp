#include "app/before_detaching.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/control_address.hpp"
#include "core/options.hpp"
#include "core/private_directory.hpp"
#include "core/private_file.hpp"
#include "core/unique_fd.hpp"
#include "decode/decoder_programs.hpp"

namespace {

void check_decoder_programs(Options const& options)
{
    if (!options.wideband || options.receivers_only)
        return;
    if (options.decoder_channels.empty()) {
        (void)find_decoder_executable(options.decoder, DigitalMode::FT8);
        return;
    }
    for (DecoderChannel const& channel : options.decoder_channels)
        (void)find_decoder_executable(decoder_program_name(options, channel.mode), channel.mode);
}

// The steps of the control socket's set-up that only look, in the order the run takes them. The
// lock is tried and let go at once: a receiver that holds it keeps it, and one that starts in
// that moment is refused as it would be by a receiver that got there first.
void check_control_socket(Options const& options)
{
    // The audio mode answers RADIO requests only while it receives live.
    if (options.audio_control.empty() || (!options.wideband && !options.iq_file.empty()))
        return;
    std::string const path = absolute_control_path(options.audio_control);
    (void)make_control_address(path);

    // A directory not made yet is made private by the run.
    std::filesystem::path const directory = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(directory, ignored)) && !is_private_directory(directory))
        throw std::runtime_error("Audio control directory must be private to this user");

    // No lock file yet: no receiver has held it.
    UniqueFd const lock(::open((path + ".lock").c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    bool const owned = lock.get() < 0 ? errno != ENOENT
                                      : ::fstat(lock.get(), &status) != 0 || !is_owned_regular_file(status)
                                            || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0;
    if (owned)
        throw std::runtime_error("Audio control socket is already owned by a receiver");

    if (::lstat(path.c_str(), &status) == 0 && (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()))
        throw std::runtime_error("Unsafe existing audio control path");
}

}  // namespace

void check_before_detaching(Options const& options)
{
    check_decoder_programs(options);
    check_control_socket(options);
}
