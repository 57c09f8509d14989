/*
 * Prints the receivers the chosen backend can see to `out`, one numbered line each. rtl-sdr is
 * refused outright and rx888 goes wholly to its diagnostics callback. Otherwise SDRplay devices
 * come first, and the optional RX-888 lister continues the same numbering through the shared
 * counter `next`.
 */
#include "radio/list_devices.hpp"

#include "core/options.hpp"
#include "radio/sdrplay_library.hpp"
#include "radio/sdrplay_model.hpp"

#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// Prints the SDRplay devices numbered from `next`, counting each printed line there.
void list_sdrplay(Options const& options, std::ostream& out, std::uint64_t& next)
{
    SdrplayLibrary library(options.api_library);
    SdrplayApiLock lock(library);
    for (sdrplay::Device const& device : library.devices()) {
        out << next << ": " << sdrplay_model_name(device.hw_version) << " serial=" << sdrplay_serial(device)
            << " available=" << (device.valid ? 1 : 0) << '\n';
        ++next;
    }
    lock.unlock();
}

}  // namespace

void list_devices(Options const& options, std::ostream& out, std::ostream& err, Rx888DeviceLister const& rx888,
                  Rx888Diagnostics const& rx888_diagnostics)
{
    if (options.backend == "rtl-sdr")
        throw std::runtime_error(
            "RTL device selection belongs to the external server: run rtl_tcp -d INDEX_OR_SERIAL; --list-devices is "
            "SDRplay-only");
    if (options.backend == "rx888") {
        if (!rx888_diagnostics)
            throw std::runtime_error("RX-888 device diagnostics are not available in this build");
        rx888_diagnostics(options, out);
        return;
    }

    // Count of printed lines, shared by both listers; it decides below whether an SDRplay failure
    // is fatal.
    std::uint64_t next = 0;
    std::optional<std::string> sdrplay_error;
    try {
        list_sdrplay(options, out, next);
    } catch (std::exception const& error) {
        sdrplay_error = error.what();
    }
    if (rx888) {
        try {
            rx888(options, out, err, next);
        } catch (std::exception const&) {
            // The RX-888 part is best effort here: lines it printed stay and count.
        }
    }
    out.flush();

    // Anything listed turns an SDRplay failure into a warning on err: with no usable SDRplay API
    // but one RX-888 line, next is 1 and the call returns normally.
    if (next > 0) {
        if (sdrplay_error)
            err << ("SDRplay enumeration unavailable: " + *sdrplay_error + "\n") << std::flush;
        return;
    }
    if (sdrplay_error)
        throw std::runtime_error(*sdrplay_error);
    // Reached only when nothing was listed and the SDRplay enumeration itself succeeded.
    out << "No receivers found\n" << std::flush;
}
