/*
 * Loads the GPU plug-in library with dlopen and resolves its fixed set of rx888_ entry points into
 * a GpuLibrary table. The library is refused unless every symbol is present and its ABI number
 * matches. gpu_library keeps one such table for the process, loaded from the path set in the
 * environment or from the default path. rx888_gpu_fft builds on that table: it creates a plug-in
 * FFT and returns a callable that runs it and reports failure, so the caller can fall back.
 */
#include "rx888/gpu_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "core/log_line.hpp"

namespace {

struct CloseLibrary {
    void operator()(void* handle) const { dlclose(handle); }
};

// Points `slot` at the function `name`; false when the library lacks it.
template <typename Function>
bool resolve(void* handle, char const* name, Function& slot)
{
    void* symbol = dlsym(handle, name);
    slot = reinterpret_cast<Function>(symbol);
    return symbol != nullptr;
}

// The transform handle, shared by every copy of the function that runs it.
struct FftHolder {
    GpuLibrary const* library = nullptr;
    void* handle = nullptr;
    // Destroys the plug-in transform when the last copy of the returned function goes; a handle
    // that was never created is not passed to fft_destroy.
    ~FftHolder()
    {
        if (handle != nullptr)
            library->fft_destroy(handle);
    }
};

}  // namespace

GpuLibrary GpuLibrary::load(std::string const& path)
{
    GpuLibrary library;
    // Clears any earlier dlerror message, so the one read after a failed dlopen belongs to this
    // call.
    dlerror();
    // RTLD_NOW resolves all symbols at load, so an unresolved dependency fails here and not
    // mid-run, and RTLD_LOCAL keeps the plug-in's symbols from other libraries. The unique_ptr
    // closes the library on every early return.
    std::unique_ptr<void, CloseLibrary> handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        char const* why = dlerror();
        library.error = "GPU library not loaded";
        if (why != nullptr && *why != '\0')
            library.error += std::string(": ") + why;
        return library;
    }
    void* const h = handle.get();
    // && stops at the first missing symbol and leaves the later slots unset; in that case the
    // whole table is discarded.
    bool const complete =
        resolve(h, "rx888_gpu_abi", library.gpu_abi) && resolve(h, "rx888_gpu_create", library.gpu_create) &&
        resolve(h, "rx888_gpu_name", library.gpu_name) && resolve(h, "rx888_gpu_run", library.gpu_run) &&
        resolve(h, "rx888_gpu_unpin", library.gpu_unpin) && resolve(h, "rx888_gpu_destroy", library.gpu_destroy) &&
        resolve(h, "rx888_fft_create", library.fft_create) && resolve(h, "rx888_fft_name", library.fft_name) &&
        resolve(h, "rx888_fft_run", library.fft_run) && resolve(h, "rx888_fft_destroy", library.fft_destroy) &&
        resolve(h, "rx888_rx_create", library.rx_create) && resolve(h, "rx888_rx_name", library.rx_name) &&
        resolve(h, "rx888_rx_reset", library.rx_reset) && resolve(h, "rx888_rx_tables", library.rx_tables) &&
        resolve(h, "rx888_rx_launch", library.rx_launch) && resolve(h, "rx888_rx_wait", library.rx_wait) &&
        resolve(h, "rx888_rx_unpin", library.rx_unpin) && resolve(h, "rx888_rx_destroy", library.rx_destroy);
    // gpu_abi is called only when every symbol resolved, because && evaluates left to right.
    if (!complete || library.gpu_abi() != rx888_gpu_abi_version) {
        // Nothing of a library from another version may be called, not even by mistake.
        GpuLibrary refused;
        refused.error = "GPU library is from another version";
        return refused;
    }
    library.loaded = true;
    (void)handle.release();  // loaded for good: its functions are used until the process ends
    return library;
}

std::string gpu_library_path()
{
    char const* path = std::getenv("NORVANE_GPU_LIBRARY");
    // An unset or empty variable selects the default path.
    return path != nullptr && *path != '\0' ? std::string(path) : std::string("/usr/lib/norvane/libnorvane-gpu.so");
}

GpuLibrary const& gpu_library()
{
    // Initialised once whichever threads ask first; the others wait for it. Kept (never
    // destroyed before exit) so that no user can outlive the table it calls through.
    static GpuLibrary const library = GpuLibrary::load(gpu_library_path());
    return library;
}

std::string gpu_device_name(char const* name)
{
    return name != nullptr && *name != '\0' ? std::string(name) : std::string("GPU");
}

GpuForwardTransform rx888_gpu_fft(std::uint64_t columns, std::uint64_t rows, std::string& device_name,
                                  std::string& reason)
{
    return rx888_gpu_fft(gpu_library(), columns, rows, device_name, reason);
}

GpuForwardTransform rx888_gpu_fft(GpuLibrary const& library, std::uint64_t columns, std::uint64_t rows,
                                  std::string& device_name, std::string& reason)
{
    if (!library.loaded) {
        reason = library.error;
        return {};
    }
    GpuErrorBuffer<256> error;
    // Shared, so every copy of the returned function uses one transform handle and the last copy
    // destroys it.
    auto holder = std::make_shared<FftHolder>();
    holder->library = &library;
    holder->handle = library.fft_create(columns, rows, error.data, error.size);
    if (holder->handle == nullptr) {
        std::string const text = error.text();
        // A plug-in that fails without a message still yields a reason.
        reason = text.empty() ? "GPU FFT could not start" : text;
        return {};
    }
    device_name = gpu_device_name(library.fft_name(holder->handle));
    // The callable returns true when the plug-in run returns 0. Otherwise it logs the plug-in's
    // message and returns false, leaving the CPU path to the caller.
    return [holder](std::complex<float> const* in, std::complex<float>* out) {
        GpuErrorBuffer<256> run_error;
        if (holder->library->fft_run(holder->handle, reinterpret_cast<float const*>(in), reinterpret_cast<float*>(out),
                                     run_error.data, run_error.size) == 0)
            return true;
        log_line("Channelizer FFT: GPU failed (" + run_error.text() + "); continuing on the CPU");
        return false;
    };
}
