#include "app/standard_output.hpp"

#include <unistd.h>

#include "core/errno_error.hpp"
#include "core/write_all.hpp"

void write_standard_output(std::string_view text)
{
    if (!write_all(STDOUT_FILENO, text))
        throw errno_error("Cannot write to standard output");
}
