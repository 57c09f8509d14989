/*
 * Builds, in the given directory, one name of each kind that output must not be written through.
 * The Unix socket stays bound through socket_fd_ for the object's lifetime.
 */
#include "tests/support/unwritable_names.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "tests/support/bound_unix_socket.hpp"

UnwritableNames::UnwritableNames(std::filesystem::path const& dir, std::string const& suffix)
    : directory(dir / ("directory" + suffix)),
      fifo(dir / ("fifo" + suffix)),
      socket(dir / ("socket" + suffix)),
      link(dir / ("link" + suffix)),
      dangling(dir / ("dangling" + suffix)),
      target(dir / ("target" + suffix)),
      nowhere(dir / ("nowhere" + suffix))
{
    // The target file exists before the link to it is made.
    std::ofstream(target, std::ios::binary) << target_text;
    std::filesystem::create_directory(directory);
    // mkfifo reports failure through errno, which is turned into an exception here; the
    // std::filesystem calls throw on their own.
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the FIFO " + fifo.string());
    std::filesystem::create_symlink(target, link);
    // nowhere is never created, so this link dangles.
    std::filesystem::create_symlink(nowhere, dangling);
    // Keeping the descriptor keeps the socket bound while the object lives.
    socket_fd_ = bound_unix_socket(socket, SOCK_STREAM);
}
