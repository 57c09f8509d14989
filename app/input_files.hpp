#pragma once

#include <vector>

#include "core/options.hpp"
#include "core/run_file.hpp"

// The files other than the IQ input that a run with these options reads, each as a
// RunFile::Kind::input, so that no output of the run is ever one of them:
// - the --config file (read through a descriptor such as /dev/stdin, the file it was then);
// - in the wideband modes, the FT8/FT4, WSPR and JS8 decoder programs where find_executable
//   finds them (a program not found is left to the decoder pool to report);
// - when analysis or the survey may run, the JTTY decoder program where it is found;
// - --api-library whenever it is given; without it, in a live SDRplay run, every file the loader
//   may take for the library's names;
// - --rx888-library and --rx888-firmware whenever given; without them, in a live RX-888 run, the
//   files the loader may take for libusb and the firmware image the run would upload;
// - the GPU plug-in in a live RX-888 run that may use it;
// - the program's own executable, always.
// Named by the option when the user gave the path, else by what the file is and where.
std::vector<RunFile> input_files(Options const& options);

// Sets started_input_files() to input_files(options), once the options are known and before
// the start-up checks, so that those checks and the live engine's checks of channels added
// later both keep off them.
void take_input_files(Options const& options);
