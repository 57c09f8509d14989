#include "app/standard_output.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/errno_error.hpp"
#include "core/run_file.hpp"
#include "core/write_all.hpp"

void write_standard_output(std::string_view text)
{
    // Closed at start, the descriptor now holds /dev/null (take_standard_streams), which takes
    // everything and keeps nothing: the text would be lost as surely as on a full disk.
    if (!text.empty() && closed_standard_streams()[STDOUT_FILENO]) {
        errno = EBADF;
        throw errno_error("Cannot write to standard output");
    }
    if (!write_all(STDOUT_FILENO, text))
        throw errno_error("Cannot write to standard output");
}
