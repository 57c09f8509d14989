/*
 * Checks once whether a read-only bind mount in a private namespace works here. It runs the prefix
 * with a shell that must fail to create a probe file in the directory.
 */
#include "tests/support/read_only_mount.hpp"

#include <system_error>

#include "tests/support/run_process.hpp"

ReadOnlyMount read_only_mount(std::filesystem::path const& directory)
{
    // Inside the new namespace, $0 is the directory, bound onto itself and remounted read-only.
    // exec "$@" then runs whatever command is appended after it.
    std::vector<std::string> const command = {
        "unshare", "-rm", "--", "/bin/sh", "-c",
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"", directory.string()};
    std::filesystem::path const probe = directory / ".read-only-probe";
    ProcessRun run;
    run.argv = command;
    run.argv.insert(run.argv.end(), {"/bin/sh", "-c", ": > \"$0\"", probe.string()});
    ProcessResult result;
    try {
        result = run_process(run);
    } catch (std::exception const& error) {
        return {{}, std::string("unshare cannot be started: ") + error.what()};
    }
    std::error_code ignored;
    if (std::filesystem::remove(probe, ignored))
        return {{}, "the directory bound read-only by unshare -rm still took a new file"};
    if (result.exit_status == 0 || result.err.find("Read-only file system") == std::string::npos)
        return {{}, "unshare -rm and a read-only bind mount are refused here: " + result.err};
    return {command, {}};
}
