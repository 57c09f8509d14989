/*
 * Makes a close-on-exec AF_UNIX socket and binds it at the control address built from the path. It
 * throws with errno when either the socket or the bind failed.
 */
#include "tests/support/bound_unix_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <system_error>

#include "core/control_address.hpp"

UniqueFd bound_unix_socket(std::filesystem::path const& path, int type)
{
    UniqueFd socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un const address = make_control_address(path.string());
    if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot bind a Unix socket at " + path.string());
    return socket;
}
