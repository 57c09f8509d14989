#pragma once

#include <filesystem>

// The port the rtl_tcp_serve stand-in listens on, from the "PORT n" line it writes first to
// standard output (collected in `out`); 0 when no such line came within 30 s, which fails the
// test.
int rtl_tcp_serve_port(std::filesystem::path const& out);
