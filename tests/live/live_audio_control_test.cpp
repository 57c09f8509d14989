/*
 * Drives LiveAudio's control channel through a real Unix seqpacket socket in a temporary
 * directory: each test builds a LiveAudio whose radio hook is a lambda, connects as a client,
 * sends one request and reads the single reply, after which the server must close the connection.
 * Requests are checked for dispatch, hook failures, length limits, a silent client and a peer of
 * another user. Spectrum frames fed through process() extend RADIO METER replies with the
 * strongest signal. The remaining tests cover the socket's lifetime: the lock file beside it,
 * stale or foreign files at the path, a private directory, the address length limit, failing
 * start-up channels, truncated long replies and a lost reply.
 */
#include "live/live_audio.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <complex>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "core/control_address.hpp"
#include "tests/support/bound_unix_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The expected STATUS span below, 46080, is 0.9 of this rate.
constexpr double rate_hz = 51200.0;  // monitor FFT of 2048 bins, 25 Hz apart
constexpr double centre_hz = 14074000.0;

// A socket that closes itself, for the test's own clients.
struct Fd {
    // -1 marks a descriptor that is not open, so the destructor closes nothing.
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so that two Fd objects can never close the same descriptor.
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
};

int connect_control(fs::path const& path)
{
    // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv is one
    // whole reply; CLOEXEC keeps the descriptor from passing through an exec.
    int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_un const address = make_control_address(path.string());
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        // errno is saved first because close may overwrite it before the message is built.
        int const error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
    return fd;
}

// The reply the server sends on this connection (blocking until it comes), then the end of it.
std::string read_reply(int fd)
{
    // On a seqpacket socket a recv into a smaller buffer silently drops the rest of the packet, so
    // the buffer is far larger than any reply these tests expect.
    std::vector<char> buffer(65536);
    ssize_t const received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0)
        throw std::runtime_error("recv failed");
    char extra = 0;
    // A second recv returning 0 is the orderly close; a further packet would return more than 0
    // and fail this check.
    EXPECT_EQ(::recv(fd, &extra, 1, 0), 0) << "the server must close after one reply";
    return std::string(buffer.data(), static_cast<std::size_t>(received));
}

std::string ask(fs::path const& path, std::string const& request)
{
    Fd client(connect_control(path));
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would kill the test binary.
    if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    return read_reply(client.fd);
}

// Echoing the request proves the hook received the exact text, trailing blanks included.
LiveAudio::RadioHook echo_hook()
{
    return [](std::string const& request) { return "OK hook:" + request; };
}

// An empty default hook is the IQ replay case: RADIO requests are then answered with the replay
// error (see the replay_* cases).
std::unique_ptr<LiveAudio> make_live(fs::path const& path, LiveAudio::RadioHook hook = {}, bool radio_only = false,
                                     std::vector<AudioChannel> const& channels = {},
                                     AnalysisSettings settings = {})
{
    return std::make_unique<LiveAudio>(rate_hz, centre_hz, rate_hz, path.string(), channels, std::move(hook),
                                       radio_only, std::move(settings), nullptr);
}

// Returns the exception text, or "(constructed)" so an unexpected success shows up as a mismatched
// string; a LiveAudio that does get built is destroyed at once, freeing its socket and lock.
std::string construction_error(fs::path const& path, std::vector<AudioChannel> const& channels = {},
                               AnalysisSettings settings = {})
{
    try {
        make_live(path, echo_hook(), false, channels, std::move(settings));
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "(constructed)";
}

bool lock_is_free(fs::path const& lock_path)
{
    // An exclusive non-blocking flock succeeds only while no LiveAudio holds the lock; a file that
    // cannot be opened counts as not free, and the test's own lock ends when fd closes on return.
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    return fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
}

// A socket file at path that nobody listens on any more, as a receiver that died leaves it.
void leave_dead_socket(fs::path const& path)
{
    // The returned socket is dropped and closed at once, so the file remains with no listener
    // behind it.
    bound_unix_socket(path, SOCK_SEQPACKET);
}

// ---------------------------------------------------------------------------------------------
// Requests and replies through the real socket.

struct Exchange {
    std::string name;
    // False passes an empty RadioHook, as IQ replay does.
    bool with_hook;
    // The radio-only flag of the constructor, used by the audio mode.
    bool radio_only;
    std::string request;
    std::string reply;
};

std::ostream& operator<<(std::ostream& out, Exchange const& e) { return out << e.name; }

class ControlDispatch : public testing::TestWithParam<Exchange> {};

TEST_P(ControlDispatch, AnswersOneRequestPerConnection)
{
    Exchange const& e = GetParam();
    TempDir dir;
    auto live = make_live(dir / "control", e.with_hook ? echo_hook() : LiveAudio::RadioHook {}, e.radio_only);
    EXPECT_EQ(ask(dir / "control", e.request), e.reply);
}

std::string const expected = "ERROR Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ...";
std::string const replay = "ERROR Hardware control unavailable for IQ replay";
std::string const radio_only = "ERROR This audio mode supports RADIO commands only";
std::string const status = "OK capture=14074000.000000,span=46080.000000";

// Together the cases show RADIO needs a following blank and is passed on unchanged, STATUS must
// match exactly, commands are case-sensitive, replay without a hook refuses RADIO but serves
// STATUS, and radio-only mode refuses everything else, even a malformed RADIO.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlDispatch,
    testing::Values(
        Exchange {"radio_to_hook_unchanged", true, false, "RADIO SET lna=3 ", "OK hook:RADIO SET lna=3 "},
        Exchange {"meter_to_hook", true, false, "RADIO METER", "OK hook:RADIO METER"},
        Exchange {"radio_without_blank", true, false, "RADIO", expected},
        Exchange {"status_with_trailing_blank", true, false, "STATUS ", expected},
        Exchange {"unknown", true, false, "HELLO", expected},
        Exchange {"lower_case_radio", true, false, "radio status", expected},
        Exchange {"status", true, false, "STATUS", status},
        Exchange {"clear", true, false, "CLEAR", "OK"},
        Exchange {"remove_unknown", true, false, "REMOVE a", "OK"},
        Exchange {"set_unknown", true, false, "SET id=a,frequency=14074000", "ERROR Audio receiver does not exist"},
        Exchange {"add_disabled", true, false, "ADD id=a,frequency=14074000,enabled=false", "OK"},
        Exchange {"spectrum_off", true, false, "SPECTRUM OFF", "OK"},
        Exchange {"spectrum_view", true, false, "SPECTRUM a 14073000 14075000 64", "OK WAIT 14073000 14075000 64"},
        Exchange {"analyze", true, false, "ANALYZE STATUS", status},
        Exchange {"analyze_unknown", true, false, "ANALYZE LIST", "ERROR Expected ANALYZE ADD, SET, REMOVE or STATUS"},
        Exchange {"replay_radio", false, false, "RADIO STATUS", replay},
        Exchange {"replay_meter", false, false, "RADIO METER", replay},
        Exchange {"replay_status", false, false, "STATUS", status},
        Exchange {"audio_mode_radio", true, true, "RADIO STATUS", "OK hook:RADIO STATUS"},
        Exchange {"audio_mode_status", true, true, "STATUS", radio_only},
        Exchange {"audio_mode_spectrum", true, true, "SPECTRUM OFF", radio_only},
        Exchange {"audio_mode_analyze", true, true, "ANALYZE STATUS", radio_only},
        Exchange {"audio_mode_unknown", true, true, "RADIO", radio_only}),
    [](testing::TestParamInfo<Exchange> const& info) { return info.param.name; });

TEST(LiveAudioControl, HookFailureBecomesErrorReplyAndServingGoesOn)
{
    TempDir dir;
    // The hook's exception text becomes "ERROR " followed by that text, and the next connection is
    // still served.
    auto live = make_live(dir / "control", [](std::string const& request) -> std::string {
        if (request == "RADIO LNA 99")
            throw std::runtime_error("LNA state must be 0..9");
        return "OK fine";
    });
    EXPECT_EQ(ask(dir / "control", "RADIO LNA 99"), "ERROR LNA state must be 0..9");
    EXPECT_EQ(ask(dir / "control", "RADIO STATUS"), "OK fine");
}

TEST(LiveAudioControl, RequestLengthIsOneTo4096Bytes)
{
    TempDir dir;
    std::string seen;
    auto live = make_live(dir / "control", [&seen](std::string const& request) {
        seen = request;
        return std::string("OK");
    });
    // "RADIO " is 6 bytes, so 4090 more makes 4096, the longest accepted request.
    std::string const longest = "RADIO " + std::string(4090, 'x');
    ASSERT_EQ(longest.size(), 4096u);
    EXPECT_EQ(ask(dir / "control", longest), "OK");
    EXPECT_EQ(seen, longest);

    // 4097 bytes, a much longer request and an empty one are all refused with the same reply
    // before the hook is called.
    EXPECT_EQ(ask(dir / "control", longest + "y"), "ERROR Invalid request length");
    EXPECT_EQ(ask(dir / "control", longest + std::string(5000, 'y')), "ERROR Invalid request length");
    EXPECT_EQ(ask(dir / "control", ""), "ERROR Invalid request length");
    EXPECT_EQ(seen, longest) << "a refused request must not reach the hook";
}

TEST(LiveAudioControl, SilentClientTimesOutAndDoesNotBlockTheNext)
{
    TempDir dir;
    auto live = make_live(dir / "control", echo_hook());
    // Connects but never sends; read_reply blocks until the server's own timeout reply arrives.
    Fd silent(connect_control(dir / "control"));
    // No request: the server gives up on its own and answers.
    EXPECT_EQ(read_reply(silent.fd), "ERROR request timeout");
    // The next client is answered normally, so the timed-out connection did not stall the server.
    EXPECT_EQ(ask(dir / "control", "RADIO STATUS"), "OK hook:RADIO STATUS");
}

TEST(LiveAudioControl, PeerOfAnotherUserIsRefusedUnread)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    bool hook_called = false;
    auto live = make_live(dir / "control", [&hook_called](std::string const&) {
        hook_called = true;
        return std::string("OK");
    });
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    sockaddr_un const address = make_control_address((dir / "control").string());
    // The child process plays the client under another user so that the server's peer-credential
    // check sees a different uid.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent has other threads. The effective user becomes
        // nobody (what the peer check sees); the file-system user stays root so the private
        // directory can still be entered.
        ::close(pipe_fds[0]);
        // setresuid sets real 0, effective 65534 and saved 0; setfsuid(0) keeps file access as
        // root. Each failing step exits with its own status so the parent can tell them apart.
        if (::syscall(SYS_setresuid, 0, 65534, 0) != 0 || ::syscall(SYS_setfsuid, 0) < 0)
            ::_exit(2);
        int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
            ::_exit(3);
        if (::send(fd, "RADIO STATUS", 12, MSG_NOSIGNAL) != 12)
            ::_exit(4);
        char reply[256];
        ssize_t const n = ::recv(fd, reply, sizeof(reply), 0);
        // Encodes the recv errno into the exit status, 10 to 109.
        if (n <= 0)
            ::_exit(10 + errno % 100);
        if (::write(pipe_fds[1], reply, static_cast<std::size_t>(n)) != n)
            ::_exit(5);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string reply;
    char buffer[256];
    // Reads until end of file, which comes once the child has exited and its write end is closed.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The foreign peer gets the refusal, while a request from this user afterwards still reaches
    // the hook.
    EXPECT_EQ(reply, "ERROR unauthorized");
    EXPECT_EQ(ask(dir / "control", "RADIO STATUS"), "OK");
    EXPECT_TRUE(hook_called);
}

// ---------------------------------------------------------------------------------------------
// RADIO METER and the strongest signal of the capture.

// One CPU frame of the monitor's geometry (2048 bins, stored transposed with step 2) holding a
// single tone at signed bin `bin` with power fraction `power_of_full` of a full-scale bin.
struct ToneFrame {
    static constexpr std::uint64_t n = 2048;
    static constexpr std::uint64_t step = 2;
    // The vector is owned by the struct and frame.bins points into it, so the ToneFrame must stay
    // alive while its frame is in use, and a copy's frame would still point at the original's
    // bins.
    std::vector<std::complex<float>> bins = std::vector<std::complex<float>>(n);
    SpectrumFrame frame;

    ToneFrame(std::int64_t bin, double power_of_full, double centre = centre_hz)
    {
        // Negative bins wrap: -600 becomes 1448, while 500 stays 500.
        auto const natural = static_cast<std::uint64_t>((bin + static_cast<std::int64_t>(n)) % static_cast<std::int64_t>(n));
        // Transposed index: natural 500 lands at 0*1024 + 250 = 250, natural 1448 at 0*1024 + 724
        // = 724. Amplitude n*sqrt(p) gives power p of a full-scale bin of amplitude n, so p = 0.01
        // is -20 dB.
        bins[(natural % step) * (n / step) + natural / step] =
            std::complex<float>(static_cast<float>(static_cast<double>(n) * std::sqrt(power_of_full)), 0.0f);
        frame.bins = bins.data();
        frame.fft_size = n;
        frame.bin_step = step;
        frame.rate = rate_hz;
        frame.centre = centre;
    }
};

TEST(LiveAudioControl, MeterAddsStrongestSignalOnceFramesWereWatched)
{
    TempDir dir;
    std::string radio_reply = "OK LEVELS rms=-30.0";
    auto live = make_live(dir / "control", [&radio_reply](std::string const&) { return radio_reply; });

    // Frames before any meter request are not searched: nobody is looking.
    ToneFrame tone(500, 0.01);  // 12500 Hz above the centre, -20 dB
    // This frame arrives before any RADIO METER request, so it is not searched and the first reply
    // has no extra line.
    live->process(tone.frame);
    EXPECT_EQ(ask(dir / "control", "RADIO METER"), "OK LEVELS rms=-30.0");

    // The same frame after a meter request is searched: 500 bins of 25 Hz put the tone at 14074000
    // + 12500 = 14086500 Hz.
    live->process(tone.frame);
    EXPECT_EQ(ask(dir / "control", "RADIO METER"), "OK LEVELS rms=-30.0\nOK STRONGEST 14086500 -20");

    // Only a levels reply gets the extra line; other RADIO requests never do.
    radio_reply = "OK OVERLOAD state=clear,events=0";
    // The extra line is added only to a METER request whose hook reply is a LEVELS reply: the
    // OVERLOAD reply here and the STATUS request below both stay unchanged.
    EXPECT_EQ(ask(dir / "control", "RADIO METER"), "OK OVERLOAD state=clear,events=0");
    radio_reply = "OK LEVELS rms=-30.0";
    EXPECT_EQ(ask(dir / "control", "RADIO STATUS"), "OK LEVELS rms=-30.0");
}

TEST(LiveAudioControl, StrongestSignalBelowTheCentreAndAfterRetune)
{
    TempDir dir;
    auto live = make_live(dir / "control", [](std::string const&) { return std::string("OK LEVELS"); });
    // This first METER starts the watching; no frame has been seen yet, so no strongest line.
    ASSERT_EQ(ask(dir / "control", "RADIO METER"), "OK LEVELS");

    // Retune order: check, then prepare, which returns the commit that applies the new centre.
    live->check_retune(7074000.0);
    auto commit = live->prepare_retune(7074000.0);
    commit();
    // The retuned capture starts a fresh monitor: no level until it has seen a frame.
    ASSERT_EQ(ask(dir / "control", "RADIO METER"), "OK LEVELS");
    // -600 bins of 25 Hz is 15000 Hz below 7074000, giving 7059000; 0.001 of full power is -30 dB.
    ToneFrame tone(-600, 0.001, 7074000.0);  // 15000 Hz below the new centre, -30 dB
    live->process(tone.frame);
    EXPECT_EQ(ask(dir / "control", "RADIO METER"), "OK LEVELS\nOK STRONGEST 7059000 -30");
}

TEST(LiveAudioControl, RetuneIntoKnownChannelsWatchesTheirWindows)
{
    AnalysisSettings settings;
    settings.known_channels = true;
    // An empty path gives no socket; with known_channels set, the retune to 14069500 must add an
    // analysis window at that frequency.
    LiveAudio live(rate_hz, 1000000.0, rate_hz, "", {}, echo_hook(), false, settings, nullptr);
    live.prepare_retune(14069500.0)();
    // handle_command answers directly, with no socket in between.
    std::string const reply = live.handle_command("ANALYZE STATUS");
    EXPECT_NE(reply.find("\nid=psk20,frequency=14069500,"), std::string::npos) << reply;
}

// ---------------------------------------------------------------------------------------------
// Setting up and tearing down the socket.

TEST(LiveAudioControl, DestructionRemovesSocketAndReleasesLock)
{
    TempDir dir;
    fs::path const path = dir / "control";
    {
        auto live = make_live(path, echo_hook());
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        // The socket file is readable and writable by its owner only, and the lock is held for the
        // LiveAudio's whole life.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_FALSE(lock_is_free(dir / "control.lock"));
    }
    // Destruction removes the socket file but keeps the lock file, now unlocked.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::is_regular_file(dir / "control.lock"));
    EXPECT_TRUE(lock_is_free(dir / "control.lock"));
}

TEST(LiveAudioControl, SecondReceiverOnTheSamePathIsRefusedBeforeTouchingTheSocket)
{
    TempDir dir;
    auto first = make_live(dir / "control", echo_hook());
    // The lock refuses the second receiver, and the first still answers on the untouched socket.
    EXPECT_EQ(construction_error(dir / "control"), "Audio control socket is already owned by a receiver");
    EXPECT_EQ(ask(dir / "control", "RADIO STATUS"), "OK hook:RADIO STATUS");
}

TEST(LiveAudioControl, SocketLeftByADeadReceiverIsReplaced)
{
    TempDir dir;
    // A socket file with no listener is treated as stale and replaced by the new one.
    leave_dead_socket(dir / "control");
    auto live = make_live(dir / "control", echo_hook());
    EXPECT_EQ(ask(dir / "control", "RADIO STATUS"), "OK hook:RADIO STATUS");
}

TEST(LiveAudioControl, ActiveSocketOfAnotherServerIsLeftAlone)
{
    TempDir dir;
    UniqueFd const other = bound_unix_socket(dir / "control", SOCK_SEQPACKET);
    ASSERT_EQ(::listen(other.get(), 4), 0);
    // A listening socket is left in place, and the refusal releases the lock it took.
    EXPECT_EQ(construction_error(dir / "control"), "Existing audio control socket is active or inaccessible");
    EXPECT_TRUE(fs::is_socket(dir / "control"));
    EXPECT_TRUE(lock_is_free(dir / "control.lock"));
}

TEST(LiveAudioControl, OtherFilesAtThePathAreLeftAlone)
{
    TempDir dir;
    fs::path const file = dir.write_file("control", "precious");
    // A regular file is neither removed nor overwritten, and a symbolic link is not followed: its
    // missing target is never created.
    EXPECT_EQ(construction_error(file), "Unsafe existing audio control path");
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious");

    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_EQ(construction_error(dir / "link"), "Unsafe existing audio control path");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(LiveAudioControl, LockFileMustBeTheUsersOwnRegularFile)
{
    TempDir dir;
    // A lock path that is a symbolic link, or a directory, is refused as if another receiver held
    // it, and the link's target is never created.
    fs::create_symlink(dir / "target", dir / "control.lock");
    EXPECT_EQ(construction_error(dir / "control"), "Audio control socket is already owned by a receiver");
    EXPECT_FALSE(fs::exists(dir / "target"));
    fs::remove(dir / "control.lock");
    fs::create_directory(dir / "control.lock");
    EXPECT_EQ(construction_error(dir / "control"), "Audio control socket is already owned by a receiver");
}

TEST(LiveAudioControl, DirectoryMustBePrivate)
{
    TempDir dir;
    fs::create_directory(dir / "shared");
    // Group access alone is enough to refuse, and the refusal comes before any lock file is made;
    // missing directories are created with mode 0700.
    fs::permissions(dir / "shared", fs::perms(0750));
    EXPECT_EQ(construction_error(dir / "shared" / "control"), "Audio control directory must be private to this user");
    EXPECT_FALSE(fs::exists(dir / "shared" / "control.lock")) << "refused before the lock is made";

    fs::path const made = dir / "new" / "deeper" / "control";
    auto live = make_live(made, echo_hook());
    EXPECT_EQ(fs::status(made.parent_path()).permissions(), fs::perms(0700));
    EXPECT_EQ(ask(made, "RADIO STATUS"), "OK hook:RADIO STATUS");
}

TEST(LiveAudioControl, PathMustFitTheSocketAddress)
{
    TempDir dir;
    // On Linux sun_path holds 108 bytes including the terminating NUL, so 107 characters is the
    // longest usable path; base is the temporary directory plus a 60-character directory, and the
    // last name fills the rest.
    std::string base = (dir / "").string();
    fs::create_directory(base + std::string(60, 'd'));
    fs::permissions(base + std::string(60, 'd'), fs::perms(0700));
    base += std::string(60, 'd') + "/";
    std::string const longest = base + std::string(107 - base.size(), 'c');
    ASSERT_EQ(longest.size(), 107u);
    {
        auto live = make_live(longest, echo_hook());
        EXPECT_EQ(ask(longest, "RADIO STATUS"), "OK hook:RADIO STATUS");
    }
    EXPECT_EQ(construction_error(longest + "c"), "Audio control path is too long");
    // An empty path is refused by the address builder itself.
    EXPECT_THROW(make_control_address(""), std::runtime_error);
}

TEST(LiveAudioControl, NoPathMeansNoSocketButRequestsStillWork)
{
    auto live = std::make_unique<LiveAudio>(rate_hz, centre_hz, rate_hz, "", std::vector<AudioChannel> {},
                                            echo_hook(), false, AnalysisSettings {}, nullptr);
    EXPECT_EQ(live->handle_command("RADIO STATUS"), "OK hook:RADIO STATUS");
    EXPECT_EQ(live->handle_command("STATUS"), status);
}

TEST(LiveAudioControl, FailingStartUpChannelLeavesNothingBehind)
{
    TempDir dir;
    AudioChannel first;
    first.id = "a";
    first.frequency = centre_hz;
    first.wav = (dir / "first.wav").string();
    AudioChannel second = first;
    second.wav = (dir / "second.wav").string();
    // Two start-up channels with the same id: the second fails, and the whole construction fails
    // with it.
    EXPECT_EQ(construction_error(dir / "control", {first, second}),
              "Audio ID already exists; remove it before replacing it");

    AnalysisSettings settings;
    settings.channels.push_back(parse_analysis_channel("id=psk,frequency=14070000"));
    settings.channels.push_back(parse_analysis_channel("id=psk,frequency=14071000"));
    EXPECT_EQ(construction_error(dir / "control", {}, settings),
              "Analysis ID already exists; remove it before replacing it");

    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "control")));
    // The lock may or may not have been made, but it must not be left held.
    EXPECT_TRUE(lock_is_free(dir / "control.lock") || !fs::exists(dir / "control.lock"));
    // The first channel's recording heard nothing before the start failed: no file was made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "first.wav")));
    // The same path works afterwards, so the failed starts left nothing in the way.
    auto live = make_live(dir / "control", echo_hook());
    EXPECT_EQ(ask(dir / "control", "STATUS"), status);
}

// A reply longer than one packet of the client's would be cut by the kernel without a word: it is
// cut at a line instead, and says so.
TEST(LiveAudioControl, LongRepliesEndWithAnEllipsisLine)
{
    TempDir dir;
    // Four 250-character directories make each WAV path over 1000 characters, so 16 channels push
    // the full STATUS well past 16000 bytes.
    fs::path const deep = dir / std::string(250, 'w') / std::string(250, 'w') / std::string(250, 'w')
                          / std::string(250, 'w');
    fs::create_directories(deep);
    std::vector<AudioChannel> channels;
    for (int i = 0; i < 16; ++i) {
        AudioChannel channel;
        channel.id = "c" + std::to_string(i);
        channel.frequency = centre_hz;
        channel.wav = (deep / ("c" + std::to_string(i) + ".wav")).string();
        channels.push_back(channel);
    }
    auto live = make_live(dir / "control", echo_hook(), false, channels);
    std::string const reply = ask(dir / "control", "STATUS");
    // The socket reply is at most 16000 bytes and ends in "\n..."; the cut text matches the start
    // of the full reply, and the full reply has a newline exactly where the "..." line begins, so
    // the cut fell on a line boundary.
    EXPECT_LE(reply.size(), 16000u);
    EXPECT_EQ(reply.substr(reply.size() - 4), "\n...");
    std::string const full = live->handle_command("STATUS");
    ASSERT_GT(full.size(), 16000u);
    EXPECT_EQ(reply.substr(0, reply.size() - 3), full.substr(0, reply.size() - 3)) << "cut at a line";
    EXPECT_EQ(full[reply.size() - 4], '\n');
}

// The start-up channels are replayed as the records the option parser made: a spec whose text
// is longer than a control request may be still starts.
TEST(LiveAudioControl, StartUpChannelLongerThanARequestStarts)
{
    TempDir dir;
    // A name near the longest the system takes, in directories that exist.
    fs::path deep = dir.path();
    // Directory names are capped at 250 characters, within the usual 255-byte limit for a single
    // name, until the path reaches 3900 characters.
    while (deep.string().size() < 3900)
        deep /= std::string(std::min<std::size_t>(250, 3900 - deep.string().size()), 'd');
    fs::create_directories(deep);
    AudioChannel channel;
    channel.id = "long";
    channel.frequency = centre_hz;
    channel.wav = (deep / std::string(150, 'w')).string();
    // The formatted spec is over 4096 bytes, so it could never pass as a control request.
    ASSERT_GT(format_audio_channel(channel).size(), 4096u);
    // Captures stderr to show that starting and stopping with this channel logs nothing.
    testing::internal::CaptureStderr();
    {
        auto live = make_live(dir / "control", echo_hook(), false, {channel});
        EXPECT_NE(live->handle_command("STATUS").find("id=long,"), std::string::npos);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A relative control path lives in the current directory, which must then be private too.
TEST(LiveAudioControl, RelativePathIsTakenFromTheCurrentDirectory)
{
    TempDir dir;
    fs::path const before = fs::current_path();
    fs::create_directory(dir / "work");
    fs::permissions(dir / "work", fs::perms(0755));
    fs::current_path(dir / "work");
    // The current directory is 0755, so a bare relative name is refused for the same reason as an
    // open absolute directory.
    std::string const open_directory = construction_error("control");
    {
        auto live = make_live("private/control", echo_hook());
        // The socket remains at the path resolved at construction, and its removal at the end of
        // this block also uses that place and not the new current directory.
        fs::current_path(dir.path());  // the socket stays where it was made
        EXPECT_TRUE(fs::is_socket(dir / "work" / "private" / "control"));
        EXPECT_EQ(ask(dir / "work" / "private" / "control", "RADIO STATUS"), "OK hook:RADIO STATUS");
    }
    // The current directory is restored before the checks, so a failing expectation cannot leave
    // it changed for later tests.
    fs::current_path(before);
    EXPECT_EQ(open_directory, "Audio control directory must be private to this user");
    EXPECT_FALSE(fs::exists(dir / "work" / "private" / "control"));
}

// A client that leaves before its reply: one line says a reply was lost, and only once.
TEST(LiveAudioControl, LostReplyIsLoggedOnce)
{
    TempDir dir;
    std::mutex gate;
    // The test holds the gate, so the hook blocks until the client below has closed its end.
    gate.lock();
    auto live = make_live(dir / "control", [&gate](std::string const&) {
        std::scoped_lock wait(gate);  // until the client has gone
        return std::string("OK");
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        {
            Fd client(connect_control(dir / "control"));
            ASSERT_EQ(::send(client.fd, "RADIO X", 7, MSG_NOSIGNAL), 7);
        }  // gone before the hook may answer
        // Releasing the gate lets the blocked hook answer into a closed connection; the next ask
        // only gets its OK once the server has moved past that failure.
        gate.unlock();
        EXPECT_EQ(ask(dir / "control", "RADIO Y"), "OK");
        // Taken back after the reply, when the hook that used it has already returned.
        gate.lock();
    }
    gate.unlock();
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Audio control: a reply could not be sent: ", 0), 0u) << err;
    // Two replies were lost but stderr holds a single line, which starts with the lost-reply
    // message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
