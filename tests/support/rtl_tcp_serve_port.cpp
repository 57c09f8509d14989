/*
 * Reads the port from the first line the server writes. It waits up to 30 s for a newline to
 * appear in the output file and records any failure through gtest.
 */
#include "tests/support/rtl_tcp_serve_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/file_growth.hpp"
#include "tests/support/file_text.hpp"

int rtl_tcp_serve_port(std::filesystem::path const& out)
{
    bool const written = wait_for_file(
        out, [&] { return file_text(out).find('\n') != std::string::npos; }, std::chrono::seconds(30));
    EXPECT_TRUE(written) << "rtl_tcp_serve wrote no port line: " << file_text(out);
    if (!written)
        return 0;
    int port = 0;
    EXPECT_EQ(std::sscanf(file_text(out).c_str(), "PORT %d", &port), 1) << file_text(out);
    return port;
}
