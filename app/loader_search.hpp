#pragma once

#include <string>
#include <vector>

// Where the dynamic loader may find a library loaded by a bare name. No interface asks the
// loader where a name would resolve without loading it, so the places it searches are listed
// instead: every file found there is one it may take.

// The directories searched, in order: the entries of `library_path` (LD_LIBRARY_PATH; an empty
// entry is the current directory), the directories `config_file` (the loader's configuration,
// /etc/ld.so.conf) lists and those of the files its "include" lines name (glob patterns,
// relative ones taken from the including file's directory), then /lib, /usr/lib, /lib64 and
// /usr/lib64. A file that cannot be read adds nothing.
std::vector<std::string> loader_directories(std::string const& library_path, std::string const& config_file);

// Every existing file the loader may take for the bare name `name` (one without "/", which the
// loader takes as it is), once each whatever path reaches it: the file of that name in each of
// loader_directories for this process's LD_LIBRARY_PATH and /etc/ld.so.conf.
std::vector<std::string> loader_files(std::string const& name);
