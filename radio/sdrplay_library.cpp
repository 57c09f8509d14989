/*
 * Loads the SDRplay API shared library at run time and turns its exported entry points into the
 * public function-pointer fields of SdrplayLibrary. The construction order matters: load the file,
 * resolve every symbol, open the API, then compare its version. A unique_ptr owns the loader
 * handle until all of these succeed, so any throw unloads it. error_message and check turn the
 * library's error codes into exception text. SdrplayApiLock pairs one lock_device_api call with at
 * most one unlock_device_api call.
 */
#include "radio/sdrplay_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// Lets the unique_ptr call dlclose when the constructor throws before it takes the raw handle.
struct HandleCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, HandleCloser>;

// dlerror returns the pending message and clears it; it returns null when nothing has failed since
// the last call, hence the fallback text.
std::string last_dl_error()
{
    char const* text = dlerror();
    return text ? text : "unknown loader error";
}

// With no path, each name is tried in order and the first that loads wins. If all fail, the
// exception carries only the last name's loader message.
LibraryHandle load(std::string const& path)
{
    // Clears any stale message so that a failure reports this dlopen and not an earlier one.
    dlerror();
    if (!path.empty()) {
        if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return LibraryHandle(handle);
        throw std::runtime_error("Cannot load receiver library: " + last_dl_error());
    }
    std::string error;
    for (char const* name : sdrplay_library_names) {
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return LibraryHandle(handle);
        error = last_dl_error();
    }
    throw std::runtime_error("Cannot load receiver library: " + error);
}

template <typename Function>
Function* resolve(void* handle, char const* name)
{
    // Clearing first means a null symbol is reported with this lookup's own loader message.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol)
        throw std::runtime_error(last_dl_error());
    return reinterpret_cast<Function*>(symbol);
}

}  // namespace

SdrplayLibrary::SdrplayLibrary(std::string const& path)
{
    // Owned by the unique_ptr until the end, so a throw from resolve, Open or the version check
    // unloads the library again.
    LibraryHandle handle = load(path);
    void* h = handle.get();
    open = resolve<sdrplay_api_Open_t>(h, "sdrplay_api_Open");
    close = resolve<sdrplay_api_Close_t>(h, "sdrplay_api_Close");
    api_version = resolve<sdrplay_api_ApiVersion_t>(h, "sdrplay_api_ApiVersion");
    lock_device_api = resolve<sdrplay_api_LockDeviceApi_t>(h, "sdrplay_api_LockDeviceApi");
    unlock_device_api = resolve<sdrplay_api_UnlockDeviceApi_t>(h, "sdrplay_api_UnlockDeviceApi");
    get_devices = resolve<sdrplay_api_GetDevices_t>(h, "sdrplay_api_GetDevices");
    select_device = resolve<sdrplay_api_SelectDevice_t>(h, "sdrplay_api_SelectDevice");
    release_device = resolve<sdrplay_api_ReleaseDevice_t>(h, "sdrplay_api_ReleaseDevice");
    get_device_params = resolve<sdrplay_api_GetDeviceParams_t>(h, "sdrplay_api_GetDeviceParams");
    init = resolve<sdrplay_api_Init_t>(h, "sdrplay_api_Init");
    uninit = resolve<sdrplay_api_Uninit_t>(h, "sdrplay_api_Uninit");
    update = resolve<sdrplay_api_Update_t>(h, "sdrplay_api_Update");
    get_error_string = resolve<sdrplay_api_GetErrorString_t>(h, "sdrplay_api_GetErrorString");

    // If Open fails, close is never called; only the library is unloaded.
    check("Open API (check sdrplay service)", open());
    float version = 0.0f;
    sdrplay::ErrorCode const read = api_version(&version);
    // The negated comparison also rejects a NaN version. Example: 3.07 against a build value of
    // 3.07 passes, while 3.06 differs by 0.01 and is refused.
    if (read != sdrplay::SUCCESS || !(std::fabs(version - sdrplay::API_VERSION) <= 0.001f)) {
        // A library of another API version lays out its records differently: nothing beyond
        // Close may be called on it.
        std::string const message = read != sdrplay::SUCCESS
            ? error_message("Read API version", read)
            : std::string("SDRplay API version differs from build headers; rebuild with installed headers");
        // Open succeeded, so the API is closed before the handle unloads the library beneath it.
        close();
        throw std::runtime_error(message);
    }
    // From here the destructor owns the handle.
    handle_ = handle.release();
}

SdrplayLibrary::~SdrplayLibrary()
{
    // Close must run while the library is still mapped, so it comes before dlclose.
    close();
    dlclose(handle_);
}

std::string SdrplayLibrary::error_message(char const* step, sdrplay::ErrorCode error) const
{
    char const* text = get_error_string(error);
    std::string message(step);
    message += ": ";
    // Example: step "Lock API", error 5, and no text from the library gives "Lock API: unknown
    // error 5".
    message += text ? text : "unknown error " + std::to_string(error);
    return message;
}

void SdrplayLibrary::check(char const* step, sdrplay::ErrorCode error) const
{
    if (error != sdrplay::SUCCESS)
        throw std::runtime_error(error_message(step, error));
}

std::vector<sdrplay::Device> SdrplayLibrary::devices() const
{
    // Zero-filled so that records the library leaves unwritten hold no garbage.
    sdrplay::Device records[sdrplay::MAX_DEVICES] = {};
    unsigned count = 0;
    check("Enumerate devices", get_devices(records, &count, sdrplay::MAX_DEVICES));
    // A library that reports more records than it was given room for must not make us read
    // past the array.
    return std::vector<sdrplay::Device>(records, records + std::min(count, sdrplay::MAX_DEVICES));
}

SdrplayApiLock::SdrplayApiLock(SdrplayLibrary const& library) : library_(library)
{
    // If this throws, the destructor never runs, so no unlock follows a failed lock.
    library_.check("Lock API", library_.lock_device_api());
}

SdrplayApiLock::~SdrplayApiLock() { unlock(); }

sdrplay::ErrorCode SdrplayApiLock::unlock()
{
    // This makes unlock idempotent: the destructor after an explicit unlock calls nothing, and its
    // result is discarded.
    if (!locked_)
        return sdrplay::SUCCESS;
    locked_ = false;
    return library_.unlock_device_api();
}
