#pragma once

// The files a run reads and writes, and the rule that keeps them apart: no output may be a file
// the run reads (its configuration, the IQ input, the programs and libraries it runs or loads,
// firmware), another output or the program's own standard output or error, whatever path, hard
// link or symbolic link names it, and no audio channel may write into the picture directory.
// The start-up checks apply it to the whole list; the live engine applies it again to every
// audio channel output added while the run goes on.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/checked_open.hpp"
#include "core/errno_error.hpp"
#include "core/file_identity.hpp"
#include "core/options.hpp"
#include "core/state_directory.hpp"

// A file this run reads or will write.
struct RunFile {
    enum class Kind {
        input,            // read: the configuration, a program or library the run starts or loads, firmware
        standard_stream,  // standard output or error, when the program was started with a file there
        iq_input,
        wav,
        all_txt,
        daemon_log,
        pid_file,
        history,
        signal_journal,
        survey_journal,
        pictures,
        sent_batches,
        suppression,
        database_side_file,  // what SQLite keeps beside a database: "-journal", "-wal", "-shm"
        control_socket,
        control_lock,
        channel_wav,     // an audio channel's WAV recording
        channel_socket,  // an audio channel's audio socket (a listener's, not ours)
    };
    Kind kind;
    std::string name;  // how an error names it: the option, or what it is and where
    std::string path;
    // A file the process holds open from its start (its standard streams): the file it was then,
    // whatever its name may name now. Looked up by path when empty.
    std::optional<FileIdentity> held = std::nullopt;
    // Opened for appending, so that a writer beside it cannot overwrite what it wrote.
    bool appends = false;
};

// A message begins with a capital letter, whatever name comes first.
inline std::string capitalised(std::string text)
{
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

inline std::optional<FileIdentity> run_file_identity(RunFile const& file, IdentityLookup const& look_up = file_identity)
{
    return file.held ? file.held : look_up(file.path);
}

// Standard output and error as run files, when they are regular files (a terminal, a pipe or
// /dev/null is no file of the run): log lines and spots go there, so no output may be one of
// them. One entry when both are the same file. Named by what they are and the file's path.
inline std::vector<RunFile> standard_stream_files(int output_fd = STDOUT_FILENO, int error_fd = STDERR_FILENO)
{
    auto const held = [](int fd, std::string what) -> std::optional<RunFile> {
        std::optional<FileIdentity> const identity = open_file_identity(fd);
        if (!identity)
            return std::nullopt;
        std::error_code error;
        std::filesystem::path const where =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        if (!error)
            what += " (" + where.string() + ")";
        int const flags = ::fcntl(fd, F_GETFL);
        return RunFile{RunFile::Kind::standard_stream, std::move(what), {}, identity,
                       flags >= 0 && (flags & O_APPEND) != 0};
    };
    std::vector<RunFile> files;
    std::optional<RunFile> const output = held(output_fd, "standard output");
    std::optional<RunFile> const error = held(error_fd, "standard error");
    if (output && error && output->held == error->held) {
        std::optional<RunFile> const both = held(output_fd, "standard output and error");
        files.push_back(*both);
        files.back().appends = output->appends && error->appends;
        return files;
    }
    if (output)
        files.push_back(*output);
    if (error)
        files.push_back(*error);
    return files;
}

// The standard streams the program was started with, taken by take_standard_streams before
// anything is opened and before a daemon points them at its own log. Empty until taken.
inline std::vector<RunFile>& started_standard_streams()
{
    static std::vector<RunFile> files;
    return files;
}

// Which of the descriptors 0, 1 and 2 were closed when the program started; take_standard_streams
// has opened /dev/null on each of them since.
inline std::array<bool, 3>& closed_standard_streams()
{
    static std::array<bool, 3> closed {};
    return closed;
}

// A descriptor above the standard streams that the program was started with, and the file it
// then held (a pipe or a socket has a device and inode too).
struct InheritedDescriptor {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// The descriptors above 2 the program was started with: whatever its starter left open, such as
// the write end of a pipe that a shell's "3>&1" hands down. Taken by take_standard_streams,
// before the program opens anything of its own; a daemon closes them once it has read its
// configuration. Empty until taken, and when /proc cannot be listed.
inline std::vector<InheritedDescriptor>& inherited_descriptors()
{
    static std::vector<InheritedDescriptor> descriptors;
    return descriptors;
}

// The descriptors above 2 that this process holds now, each with its file.
inline std::vector<InheritedDescriptor> open_descriptors_above_streams()
{
    std::vector<InheritedDescriptor> found;
    DIR* const listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return found;
    int const own = ::dirfd(listing);
    while (dirent const* const entry = ::readdir(listing)) {
        char* end = nullptr;
        long const fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd > INT_MAX || fd == own)
            continue;
        struct stat status {};
        if (::fstat(static_cast<int>(fd), &status) == 0)
            found.push_back({static_cast<int>(fd), status.st_dev, status.st_ino});
    }
    ::closedir(listing);
    return found;
}

// Takes the standard streams as the program was started with them (started_standard_streams,
// closed_standard_streams) and the descriptors above them (inherited_descriptors), then opens
// /dev/null on each of 0, 1 and 2 that is closed: read for input, write for output and error.
// Otherwise the first file opened later would take a closed one, and log lines would go into
// ALL.TXT, statistics into a recording, the log to an rtl_tcp server. Run first, before anything
// else is opened. Throws "Open /dev/null: " and the reason.
inline void take_standard_streams()
{
    started_standard_streams() = standard_stream_files();
    inherited_descriptors() = open_descriptors_above_streams();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        bool const closed = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        closed_standard_streams()[static_cast<std::size_t>(fd)] = closed;
        if (!closed)
            continue;
        // The lowest free descriptor, which is this one while those below it are open.
        int const null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0)
            throw errno_error("Open /dev/null");
        if (null != fd) {
            int const placed = ::dup2(null, fd);
            ::close(null);
            if (placed < 0)
                throw errno_error("Open /dev/null");
        }
    }
}

// Whether the descriptor was open when the program started. Above 2 it is asked now: nothing
// the program keeps is open before its start-up checks, which are what ask.
inline bool descriptor_open_at_start(int fd)
{
    if (fd <= STDERR_FILENO)
        return fd >= 0 && !closed_standard_streams()[static_cast<std::size_t>(fd)];
    return ::fcntl(fd, F_GETFD) >= 0;
}

// The files other than the IQ input that this run reads, as the application found them at
// start (which programs and libraries, where, depends on every subsystem; this layer only keeps
// the list). Empty until the application sets it, before the start-up checks.
inline std::vector<RunFile>& started_input_files()
{
    static std::vector<RunFile> files;
    return files;
}

// Whether analysis channels may write events and pictures in this run: channels at start, the
// known-channel windows, or channels added later over the control socket.
inline bool run_may_analyse(Options const& o)
{
    return o.wideband && (!o.analysis_channels.empty() || o.known_channels || !o.audio_control.empty());
}

inline RunFile channel_wav_file(AudioChannel const& channel)
{
    return {RunFile::Kind::channel_wav, "the WAV file of audio channel " + channel.id, channel.wav};
}

inline RunFile channel_socket_file(AudioChannel const& channel)
{
    return {RunFile::Kind::channel_socket, "the audio socket of audio channel " + channel.id, channel.socket};
}

// The control socket and the lock file beside it that keeps a second receiver off it.
inline std::vector<RunFile> control_socket_files(std::string const& path)
{
    if (path.empty())
        return {};
    return {{RunFile::Kind::control_socket, "--audio-control", path},
            {RunFile::Kind::control_lock, "the control socket's lock file " + path + ".lock", path + ".lock"}};
}

// The files this run reads and every file and directory it names for writing with these
// options, in the order of the kinds: the inputs found at start, the standard streams taken at
// start, the IQ input; ALL.TXT, history and PSK Reporter state with their SQLite side files and
// both journals in the wideband modes (written or not by this run: a channel added later may
// start the signal journal, and what a user kept there from other runs is theirs); the PID file
// and log with --daemon; the picture directory when analysis or the survey may write there; the
// control socket and its lock; the audio channels' outputs in the wideband modes. May throw,
// with --pskreporter, when the state directory has no home.
inline std::vector<RunFile> run_files(Options const& o)
{
    using Kind = RunFile::Kind;
    std::vector<RunFile> files = started_input_files();
    files.insert(files.end(), started_standard_streams().begin(), started_standard_streams().end());
    auto const add = [&files](Kind kind, std::string name, std::string const& path) {
        if (!path.empty())
            files.push_back({kind, std::move(name), path});
    };
    // SQLite writes its rollback journal or write-ahead log beside the database, by name.
    std::vector<RunFile> side_files;
    auto const add_database = [&](Kind kind, std::string name, std::string const& path) {
        if (path.empty())
            return;
        for (char const* suffix : {"-journal", "-wal", "-shm"})
            side_files.push_back({Kind::database_side_file, "the side file " + path + suffix + " of " + name,
                                  path + suffix});
        add(kind, std::move(name), path);
    };
    bool const analysis = run_may_analyse(o);
    bool const survey = o.wideband && o.survey;

    add(Kind::iq_input, "--iq-file", o.iq_file);
    if (!o.wideband)
        add(Kind::wav, "--wav", o.wav);
    if (o.wideband)
        add(Kind::all_txt, "--all-txt", o.all_txt);
    if (o.daemon) {
        add(Kind::daemon_log, "--log-file", o.log_file);
        add(Kind::pid_file, "--pid-file", o.pid_file);
    }
    if (o.wideband) {
        add_database(Kind::history, "--history-db", o.history_db);
        add(Kind::signal_journal, "--signal-journal", o.signal_journal);
        add(Kind::survey_journal, "--survey-journal", o.survey_journal);
    }
    if (analysis || survey)
        add(Kind::pictures, "--wefax-images", o.wefax_images);
    // The PSK Reporter state of earlier runs stays the user's when this one does not report; a
    // run that does not report needs no home to keep it in.
    std::string sent;
    std::string suppression;
    if (o.wideband) {
        try {
            sent = state_directory("psk-reports.sqlite3");
            suppression = state_directory("psk-dedup.sqlite3");
        } catch (std::runtime_error const&) {
            if (o.pskreporter)
                throw;
        }
    }
    if (!sent.empty())
        add_database(Kind::sent_batches, "the PSK Reporter sent-batch record " + sent, sent);
    if (!suppression.empty())
        add_database(Kind::suppression, "the PSK Reporter suppression state " + suppression, suppression);
    files.insert(files.end(), side_files.begin(), side_files.end());
    // The audio mode holds the control socket too, for RADIO requests.
    for (RunFile& file : control_socket_files(o.audio_control))
        files.push_back(std::move(file));
    if (o.wideband) {
        for (AudioChannel const& channel : o.audio_channels) {
            if (!channel.enabled)
                continue;
            if (!channel.wav.empty())
                files.push_back(channel_wav_file(channel));
            if (!channel.socket.empty())
                files.push_back(channel_socket_file(channel));
        }
    }
    return files;
}

// Pairs that may name one file: files the run only reads (one program may serve two options,
// and the IQ input may be anything), both journals append whole locked records, several audio
// channels may send to one listener, and a daemon's log may be where its standard streams
// already append (the daemon points them there itself).
inline bool may_share_file(RunFile const& a, RunFile const& b)
{
    using Kind = RunFile::Kind;
    auto const pair = [&a, &b](Kind x, Kind y) {
        return (a.kind == x && b.kind == y) || (a.kind == y && b.kind == x);
    };
    auto const read = [](RunFile const& file) { return file.kind == Kind::input || file.kind == Kind::iq_input; };
    if (read(a) && read(b))
        return true;
    if (pair(Kind::standard_stream, Kind::daemon_log))
        return (a.kind == Kind::standard_stream ? a : b).appends;
    return pair(Kind::signal_journal, Kind::survey_journal) || pair(Kind::channel_socket, Kind::channel_socket);
}

// The refusal of two files that are one, `first` being the one listed earlier. The daemon and IQ
// checks keep the texts they have always used; every other pair is named by its two names.
inline std::string same_file_message(RunFile const& first, RunFile const& second)
{
    using Kind = RunFile::Kind;
    auto const is_one_of = [](Kind kind, std::initializer_list<Kind> kinds) {
        for (Kind k : kinds) {
            if (k == kind)
                return true;
        }
        return false;
    };
    if (first.kind == Kind::iq_input && second.kind == Kind::wav)
        return "IQ input and WAV output refer to the same file";
    if (first.kind == Kind::iq_input && second.kind == Kind::all_txt)
        return "IQ input and ALL.TXT output refer to the same file";
    std::initializer_list<Kind> const daemon_neighbours = {Kind::iq_input, Kind::wav, Kind::all_txt};
    if ((second.kind == Kind::daemon_log && is_one_of(first.kind, daemon_neighbours))
        || (first.kind == Kind::daemon_log && second.kind == Kind::pid_file))
        return "Daemon log must differ from PID file, IQ input, WAV output and ALL.TXT";
    if (second.kind == Kind::pid_file && is_one_of(first.kind, daemon_neighbours))
        return "Daemon PID file must differ from the log, IQ input, WAV output and ALL.TXT";
    // Only a stream that overwrites from where it stands can be refused here.
    if (first.kind == Kind::standard_stream && second.kind == Kind::daemon_log)
        return capitalised(first.name
                           + " and --log-file refer to the same file; open it for appending (>>) or leave the log "
                             "to the daemon");
    return capitalised(first.name + " and " + second.name + " refer to the same file");
}

// Why `file` cannot be used, when its path reaches one of the process's own descriptors
// (descriptor_reached), or nothing:
// - with a daemon (`detaching`), any descriptor: the daemon points its standard streams at
//   /dev/null and its log before it opens anything, other descriptors may hold its own files, and
//   /proc/PID names a process that is gone once the daemon has detached. A file held as it was at
//   start (the configuration, read before detaching) keeps its identity;
// - any run, a descriptor that was closed when the program started: by the time the file is
//   opened the descriptor holds /dev/null (take_standard_streams) or a file the program opened
//   itself.
// A descriptor open at start names, in the foreground, the file it was given: the program closes
// none of them.
inline std::optional<std::string> descriptor_path_refusal(RunFile const& file, bool detaching)
{
    std::optional<int> const fd = descriptor_reached(file.path);
    if (!fd)
        return std::nullopt;
    char const* const streams[] = {"input", "output", "error"};
    std::string const what = *fd <= STDERR_FILENO ? std::string("standard ") + streams[*fd]
                                                  : "descriptor " + std::to_string(*fd);
    std::string named = file.name;
    if (named.find(file.path) == std::string::npos)
        named += named.rfind("--", 0) == 0 ? " " + file.path : " (" + file.path + ")";
    if (detaching && !file.held)
        return capitalised(named + " names the program's " + what
                           + ", which a daemon does not keep; give the file's own path");
    if (!descriptor_open_at_start(*fd))
        return capitalised(named + " names the program's " + what
                           + ", which was closed when the program started; give the file's own path");
    return std::nullopt;
}

// Whether an audio channel's output lies in the picture directory: named in it (whatever path
// leads there), or an existing file that is also one of its files by a hard link. Pictures are
// saved there under names of the program's choosing, so every file in it may be a picture.
inline bool in_picture_directory(RunFile const& pictures, RunFile const& output,
                                 IdentityLookup const& look_up = file_identity)
{
    std::filesystem::path parent = std::filesystem::path(output.path).parent_path();
    if (parent.empty())
        parent = ".";
    if (same_identity([&] { return run_file_identity(pictures, look_up); }, [&] { return look_up(parent); }))
        return true;
    // A hard link into it: a picture directory that does not exist yet holds none, and its
    // listing fails.
    struct stat file {};
    if (::stat(output.path.c_str(), &file) != 0 || file.st_nlink < 2)
        return false;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(pictures.path, error), end; !error && entry != end;
         entry.increment(error)) {
        struct stat picture {};
        if (::lstat(entry->path().c_str(), &picture) == 0 && picture.st_dev == file.st_dev
            && picture.st_ino == file.st_ino)
            return true;
    }
    return false;
}

// Why two files of the run cannot both be used, `first` being the one listed earlier, or nothing.
// Either may be created meanwhile (an audio channel's recording, by its delivery thread):
// see same_identity.
inline std::optional<std::string> run_files_clash(RunFile const& first, RunFile const& second,
                                                  IdentityLookup const& look_up = file_identity)
{
    using Kind = RunFile::Kind;
    auto const is_channel_output = [](RunFile const& file) {
        return file.kind == Kind::channel_wav || file.kind == Kind::channel_socket;
    };
    if (!may_share_file(first, second)
        && same_identity([&] { return run_file_identity(first, look_up); },
                         [&] { return run_file_identity(second, look_up); }))
        return same_file_message(first, second);
    for (auto [pictures, output] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
        if (pictures->kind == Kind::pictures && is_channel_output(*output)
            && in_picture_directory(*pictures, *output, look_up))
            return capitalised(output->name + " lies in " + pictures->name
                               + ", where the program saves its pictures; choose another directory");
    }
    return std::nullopt;
}

// Why `reopened`, a file of the run opened again by its name while the run goes on (ALL.TXT or
// the daemon's log after a rotation), cannot be used, or nothing. `reopened.held` is the file
// now open, not a name that may change again. Compared as the start-up checks compare, in the
// order of the run's list `files`, so that a refusal reads as it would have at start; the list's
// entry of the same kind stands for it and is passed over.
inline std::optional<std::string> reopened_file_refusal(std::vector<RunFile> const& files, RunFile const& reopened)
{
    bool listed_before = true;
    for (RunFile const& file : files) {
        if (file.kind == reopened.kind) {
            listed_before = false;
            continue;
        }
        std::optional<std::string> clash =
            listed_before ? run_files_clash(file, reopened) : run_files_clash(reopened, file);
        if (clash)
            return clash;
    }
    return std::nullopt;
}

// The check of a file of the run opened again by its name, before it is opened
// (core/checked_open.hpp): why the regular file of a status may not be the file of `kind`,
// named `name`, at `path`, being another file of the run `files` (reopened_file_refusal).
inline OpenRefusal reopened_file_check(std::vector<RunFile> files, RunFile::Kind kind, std::string name,
                                       std::string path)
{
    return [files = std::move(files), kind, name = std::move(name), path = std::move(path)](struct stat const& file) {
        return reopened_file_refusal(files, {kind, name, path, FileIdentity{file.st_dev, file.st_ino, {}}, true});
    };
}

// The refusal of `added` when it clashes with one of `files` (which come first in the message),
// or nothing.
inline std::optional<std::string> same_file_refusal(std::vector<RunFile> const& files, RunFile const& added)
{
    for (RunFile const& file : files) {
        if (std::optional<std::string> refusal = run_files_clash(file, added))
            return refusal;
    }
    return std::nullopt;
}
