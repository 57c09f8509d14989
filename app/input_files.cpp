#include "app/input_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/loader_search.hpp"
#include "core/file_identity.hpp"
#include "core/executable_search.hpp"
#include "radio/sdrplay_library.hpp"
#include "rx888/fx3_firmware.hpp"
#include "rx888/gpu_library.hpp"
#include "rx888/usb_library.hpp"
#include "sig/modems/jtty_modem.hpp"

namespace {

class InputList {
public:
    void add(std::string name, std::string const& path, std::optional<FileIdentity> held = std::nullopt)
    {
        if (!path.empty())
            files_.push_back({RunFile::Kind::input, std::move(name), path, std::move(held)});
    }

    // A program given by an option (`option`, its value `program`): as a path it is the option's
    // file; a bare name is the file PATH gives, named with where it was found.
    void add_program(std::string const& option, std::string const& program)
    {
        std::optional<std::string> const found = find_executable(program);
        if (!found)
            return;
        add(program.find('/') != std::string::npos ? option : option + " " + program + " (" + *found + ")", *found);
    }

    // A library loaded by `name`: a path is its file, a bare name each file the loader may take
    // for it. Named by `option` when the user gave it there (not empty), else by `what` it is.
    void add_library(std::string const& option, std::string const& what, std::string const& name)
    {
        bool const given = !option.empty();
        if (name.find('/') != std::string::npos) {
            add(given ? option : what + " " + name, name);
            return;
        }
        for (std::string const& file : loader_files(name))
            add(given ? option + " " + name + " (" + file + ")" : what + " " + file, file);
    }

    std::vector<RunFile> take() { return std::move(files_); }

private:
    std::vector<RunFile> files_;
};

}  // namespace

std::vector<RunFile> input_files(Options const& o)
{
    InputList inputs;
    bool const live = o.iq_file.empty();
    bool const live_rx888 = live && o.backend == "rx888";

    // Read whole at start: through a descriptor (/dev/stdin, /dev/fd/5) it stays the file it was
    // then, whatever a daemon points that descriptor at later.
    inputs.add("--config", o.config_file,
               descriptor_reached(o.config_file) ? file_identity(o.config_file) : std::nullopt);
    if (o.wideband) {
        inputs.add_program("--decoder", o.decoder);
        inputs.add_program("--wspr-decoder", o.wspr_decoder);
        inputs.add_program("--js8-decoder", o.js8_decoder);
    }
    if (run_may_analyse(o) || (o.wideband && o.survey)) {
        if (std::optional<std::string> const found = sig::jtty_executable())
            inputs.add("the JTTY decoder " + *found, *found);
    }

    if (!o.api_library.empty()) {
        inputs.add_library("--api-library", "", o.api_library);
    } else if (live && o.backend == "sdrplay") {
        for (char const* name : sdrplay_library_names)
            inputs.add_library("", "the SDRplay library", name);
    }
    if (!o.rx888_library.empty())
        inputs.add_library("--rx888-library", "", o.rx888_library);
    else if (live_rx888)
        inputs.add_library("", "the USB library", usb_library_default_name);
    if (!o.rx888_firmware.empty()) {
        inputs.add("--rx888-firmware", o.rx888_firmware);
    } else if (live_rx888) {
        std::string const firmware = find_rx888_firmware();
        inputs.add("the RX-888 firmware image " + firmware, firmware);
    }
    if (live_rx888 && o.rx888_gpu == "auto")
        inputs.add_library("", "the GPU plug-in", gpu_library_path());

    // The file this process runs, whatever its name names by now.
    std::error_code error;
    std::string const executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::string const where = error ? std::string("/proc/self/exe") : executable;
    std::vector<RunFile> files = inputs.take();
    if (std::optional<FileIdentity> const running = file_identity("/proc/self/exe"))
        files.push_back({RunFile::Kind::input, "the program's own executable " + where, where, running});
    return files;
}

void take_input_files(Options const& options) { started_input_files() = input_files(options); }
