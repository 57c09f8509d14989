/*
 * Points every decoder option at one program, turns off receivers-only mode, and places the work
 * directory and ALL.TXT under the given directory.
 */
#include "tests/support/set_decoder_mode.hpp"

void set_decoder_mode(Options& options, std::filesystem::path const& decoder, std::filesystem::path const& dir)
{
    std::filesystem::create_directory(dir / "work");
    options.receivers_only = false;
    options.decoder = options.js8_decoder = options.wspr_decoder = decoder.string();
    options.work_dir = (dir / "work").string();
    options.all_txt = (dir / "ALL.TXT").string();
    options.workers = 1;
}
