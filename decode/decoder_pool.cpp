/*
 * Runs the external decoder programs on DecodeJob intervals with a fixed number of worker threads,
 * each working in its own directory under a private temporary workspace. submit places jobs on a
 * bounded deque guarded by one mutex: an IQ-file replay waits for room, while live reception drops
 * the oldest queued job. A worker takes a job, writes its audio to a WAV file and runs the decoder
 * for the job's mode. It then merges duplicate output lines, appends ALL.TXT, passes spots to PSK
 * Reporter, WSPRnet and the history, and logs a summary line. The first error a worker throws
 * becomes the pool's failure: it closes the pool and is rethrown by later submit or
 * rethrow_failure calls.
 */
#include "decode/decoder_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/options.hpp"
#include "core/errno_error.hpp"
#include "core/log_line.hpp"
#include "core/run_file.hpp"
#include "core/unique_fd.hpp"
#include "decode/all_txt_file.hpp"
#include "decode/all_txt_line.hpp"
#include "decode/decoder_programs.hpp"
#include "decode/wspr_rejections.hpp"
#include "radio/audio_output.hpp"
#include "report/history_writer.hpp"
#include "report/make_psk_spot.hpp"
#include "report/psk_reporter.hpp"
#include "report/wspr_reporter.hpp"
#include "sig/sig_line.hpp"

namespace fs = std::filesystem;

namespace {

// Uses the classic locale so the decimal point is always '.', whatever the global locale is;
// fixed_text(14.074, 6) gives "14.074000".
std::string fixed_text(double value, int decimals)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

// What a failed decoder wrote, as the end of its failure line: the line ends that close its text
// dropped, and the rest written as the SIG lines write a text (control characters, line ends
// inside included, Unicode line breaks and bytes that are not UTF-8 as \xHH; '"' and '\\' after a
// backslash), so that the failure stays one line whatever the decoder printed.
std::string failure_text(std::string_view output)
{
    // Only trailing line ends are stripped, so "bad input\r\n" becomes "bad input"; line ends
    // inside the text stay and are escaped.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.remove_suffix(1);
    return sig::escape_text(output);
}

// Two output lines for the same transmission: a decoder may report one signal from two
// neighbouring frequency bins, or twice from two decoding passes.
bool same_decode(DecodedSpot const& a, DecodedSpot const& b)
{
    // Frequencies are cast to signed 64-bit before subtracting so the difference can go negative;
    // lines at 1500 and 1510 Hz match, but 1500 and 1511 Hz do not.
    return a.message == b.message && a.frame == b.frame && a.flags == b.flags &&
           std::abs(static_cast<std::int64_t>(a.audio_hz) - static_cast<std::int64_t>(b.audio_hz)) <= 10;
}

// The pool's private temporary directory, removed with everything in it when the pool goes.
class Workspace {
public:
    Workspace() = default;
    Workspace(Workspace const&) = delete;
    Workspace& operator=(Workspace const&) = delete;
    ~Workspace() { remove_directory_tree(path_); }

    void create(fs::path const& base)
    {
        // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the name of
        // the directory it created.
        std::string pattern = (base / "norvane-decode-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw errno_error("Create decoder workspace");
        path_ = pattern;
    }
    fs::path const& path() const { return path_; }

private:
    fs::path path_;
};

// The interval's WAV file exists only while its decoder runs: removed on the way out of the
// job whatever happens; remove() reports an error, the destructor (unwinding) cannot.
class WavFile {
public:
    explicit WavFile(fs::path path) : path_(std::move(path)) {}
    WavFile(WavFile const&) = delete;
    WavFile& operator=(WavFile const&) = delete;
    ~WavFile()
    {
        // remove() sets removed_ even when it throws, so the destructor never tries a second
        // removal.
        if (!removed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    // Creates the file (or empties the one of that name) for writing. The decoders run in the
    // same directory and could leave anything under the next interval's name: nothing but a
    // regular file is written to, no link is followed, and the open never blocks (a FIFO there
    // must not freeze the worker, nor with it the stop).
    UniqueFd create() const
    {
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (file.get() < 0)
            throw errno_error("Cannot open WAV output: " + path_.string());
        struct stat status {};
        // The check runs on the opened descriptor, not the name, so it tests exactly what was
        // opened.
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
            throw std::runtime_error("WAV output must be a regular file: " + path_.string());
        // The file is emptied only after the regular-file check, so a device or other non-regular
        // target is never truncated; O_TRUNC is left out of the open for that reason.
        if (::ftruncate(file.get(), 0) != 0)
            throw errno_error("Cannot open WAV output: " + path_.string());
        return file;
    }
    void remove()
    {
        removed_ = true;
        std::error_code error;
        fs::remove(path_, error);
        if (error)
            throw fs::filesystem_error("Remove decoder WAV file", path_, error);
    }
    fs::path const& path() const { return path_; }

private:
    fs::path path_;
    bool removed_ = false;
};

// Per-mode totals in per_mode_, indexed by the DigitalMode value and updated only under the queue
// mutex.
struct ModeCounters {
    std::uint64_t submitted = 0;
    std::uint64_t completed = 0;
    std::uint64_t spots = 0;
    std::uint64_t failures = 0;
    std::uint64_t backlog_drops = 0;
};

}  // namespace

class DecoderPool::Impl {
public:
    Impl(Options const& options, std::atomic<int> const* stop, std::shared_ptr<PskReporter> psk);
    ~Impl();
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    void submit(DecodeJob job);
    void close(bool drain, std::atomic<int> const* stop);
    void rethrow_failure();
    std::uint64_t failures() { return counter(failures_); }
    std::uint64_t backlog_drops() { return counter(backlog_drops_); }
    std::uint64_t cancelled() { return counter(cancelled_); }
    std::uint64_t abandoned() { return counter(abandoned_); }
    std::string status_line();
    void prepare_channels(std::vector<DecoderChannel> const& channels);

    // The thread body of one worker: takes jobs until the pool is closed and empty.
    void worker(fs::path const& directory);

private:
    // One of the counters the workers keep under the queue mutex.
    std::uint64_t counter(std::uint64_t const& value)
    {
        // Workers update the counters under this same mutex, so the value read here is consistent.
        std::scoped_lock lock(queue_mutex_);
        return value;
    }
    void run_job(fs::path const& directory, DecodeJob const& job, std::string const& program);
    void record_failure(std::string text);
    void cancel_queue();
    std::string& program_slot(DigitalMode mode);
    // A null stop pointer means no stop request is ever seen.
    static bool stop_set(std::atomic<int> const* stop) { return stop != nullptr && stop->load() != 0; }

    // Released in reverse order: the workers are gone (close) before anything they use.
    Options options_;
    std::unique_ptr<HistoryWriter> history_;
    // May be null; stop_set then always reports false.
    std::atomic<int> const* stop_ = nullptr;
    // The program paths start empty and are filled through program_slot the first time a mode
    // needs them.
    std::string jt9_path_;
    std::string js8_path_;
    std::string wsprd_path_;
    Workspace workspace_;
    std::unique_ptr<AllTxtFile> all_txt_;
    std::shared_ptr<PskReporter> psk_;
    std::unique_ptr<WsprReporter> wspr_;
    WsprRejections wspr_rejections_;
    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::deque<DecodeJob> queue_;
    std::vector<std::thread> threads_;
    // Passed to every decoder run and ALL.TXT append; the code only ever sets it to true, so once
    // set every later decoder run is told to stop.
    std::atomic<bool> cancel_{false};
    // Number of worker threads still inside worker(); close polls it until it reaches zero.
    std::atomic<std::uint32_t> active_{0};
    // When set, no job is accepted; workers return once the queue is empty.
    bool closed_ = false;
    // Set when close has finished, so any later close returns at once.
    bool shut_down_ = false;
    // Keeps only the first failure text; later ones are ignored.
    std::string failure_;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
    std::uint64_t spots_ = 0;
    std::uint64_t backlog_drops_ = 0;
    std::uint64_t failures_ = 0;
    std::uint64_t cancelled_ = 0;
    std::uint64_t abandoned_ = 0;
    // Queue limit: at least 2 and twice the decoder count, and raised by prepare_channels; for
    // example, 3 decoders give 6.
    std::uint64_t capacity_ = 2;
    std::array<ModeCounters, digital_mode_count> per_mode_{};
};

DecoderPool::Impl::Impl(Options const& options, std::atomic<int> const* stop, std::shared_ptr<PskReporter> psk)
    : options_(options)
{
    if (!options_.history_db.empty())
        history_ = std::make_unique<HistoryWriter>(options_.history_db, static_cast<int>(options_.history_days));
    stop_ = stop;
    capacity_ = std::max<std::uint64_t>(2, 2 * static_cast<std::uint64_t>(options_.decoders));

    // With no channel list, only the jt9 program for FT8 is looked up, under the name in
    // options_.decoder.
    if (options_.decoder_channels.empty()) {
        jt9_path_ = find_decoder_executable(options_.decoder, DigitalMode::FT8);
    } else {
        for (auto const& channel : options_.decoder_channels) {
            std::string& slot = program_slot(channel.mode);
            if (slot.empty())
                slot = find_decoder_executable(decoder_program_name(options_, channel.mode), channel.mode);
        }
    }

    // A relative work_dir is made absolute here, so the workspace path does not depend on the
    // current directory later.
    workspace_.create(options_.work_dir.empty() ? fs::temp_directory_path() : fs::absolute(options_.work_dir));

    // A new ALL.TXT opened while the run goes on may be no other file of the run, as at start.
    all_txt_ = std::make_unique<AllTxtFile>(options_.all_txt, run_files(options_));

    if (options_.pskreporter) {
        // The run builds the one client that the pool, the analysis sinks and the survey share.
        if (!psk)
            throw std::logic_error("Decoder pool needs the run's PSK Reporter client");
        psk_ = std::move(psk);
        log_line("PSK Reporter enabled: receiver=" + options_.callsign + ", grid=" + options_.grid +
                 "; batched live decoder reports");
    }
    if (options_.wsprnet) {
        wspr_ = std::make_unique<WsprReporter>(options_.callsign, options_.grid, WsprReporter::Upload{});
        log_line("WSPRnet enabled: receiver=" + options_.callsign + ", grid=" + options_.grid + "; live WSPR uploads");
    }

    // active_ is raised before the thread is created, so close never sees zero while a thread is
    // starting.
    threads_.reserve(options_.workers);
    for (std::uint32_t i = 1; i <= options_.workers; ++i) {
        bool counted = false;
        try {
            fs::path const directory = workspace_.path() / ("worker-" + std::to_string(i));
            fs::create_directory(directory);
            active_.fetch_add(1);
            counted = true;
            // The thread lowers active_ only after worker returns, which is what close waits for.
            threads_.emplace_back([this, directory] {
                worker(directory);
                active_.fetch_sub(1);
            });
        } catch (...) {
            // The count is undone only when the thread was never created; a thread that was
            // created lowers it itself.
            if (counted)
                active_.fetch_sub(1);
            // A throwing constructor never runs ~Impl, so the threads already started must be
            // stopped here before the exception propagates.
            close(false, nullptr);
            throw;
        }
    }
}

DecoderPool::Impl::~Impl() { close(false, nullptr); }

std::string& DecoderPool::Impl::program_slot(DigitalMode mode)
{
    // WSPR uses wsprd, JS8 modes use the js8 program, and every other mode uses jt9.
    if (mode == DigitalMode::WSPR)
        return wsprd_path_;
    if (is_js8_mode(mode))
        return js8_path_;
    return jt9_path_;
}

void DecoderPool::Impl::submit(DecodeJob job)
{
    std::unique_lock lock(queue_mutex_);
    if (!options_.iq_file.empty() && !closed_) {
        // Replay runs faster than real time; waiting for room keeps it lossless.
        while (queue_.size() >= capacity_ && !stop_set(stop_)) {
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            // If the pool closes while a submit waits, the wait ends; the closed check below then
            // throws.
            if (closed_)
                break;
        }
    }
    // A recorded worker failure is thrown to the submitter, and the job is not queued.
    if (!failure_.empty())
        throw std::runtime_error(failure_);
    // A stop request closes the pool and cancels everything queued; the rejected job is counted as
    // cancelled too.
    if (stop_set(stop_)) {
        closed_ = true;
        cancel_queue();
        ++cancelled_;  // this one too
        return;
    }
    if (closed_)
        throw std::runtime_error("Decoder pool is closed");
    if (queue_.size() >= capacity_) {
        // Live reception never waits for the decoders: the oldest interval is the least useful.
        auto const dropped_mode = static_cast<std::size_t>(queue_.front().mode);
        queue_.pop_front();
        // Modes outside the per-mode table are still counted in the totals.
        if (dropped_mode < digital_mode_count)
            ++per_mode_[dropped_mode].backlog_drops;
        ++backlog_drops_;
        log_line("Decoder backlog: discarded oldest queued channel interval");
    }
    auto const mode = static_cast<std::size_t>(job.mode);
    if (mode < digital_mode_count)
        ++per_mode_[mode].submitted;
    ++submitted_;
    queue_.push_back(std::move(job));
    // A single job needs only one idle worker.
    wake_.notify_one();
}

// With drain set, workers finish the queued jobs; without it, the queue is cleared and running
// decoders are cancelled.
void DecoderPool::Impl::close(bool drain, std::atomic<int> const* stop)
{
    {
        std::scoped_lock lock(queue_mutex_);
        if (shut_down_)
            return;
        closed_ = true;
        if (!drain)
            cancel_queue();
        wake_.notify_all();
    }
    // Polling instead of joining at once lets a stop raised during a drain still cancel the queue
    // and the running decoders.
    while (active_.load() != 0) {
        if (stop_set(stop)) {
            std::scoped_lock lock(queue_mutex_);
            cancel_queue();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    // The reporters are stopped only after every worker has returned, so no worker submits to a
    // stopped reporter.
    if (psk_)
        psk_->stop();
    if (wspr_)
        wspr_->stop();
    std::string const rejected = wspr_rejections_.summary();
    if (!rejected.empty())
        log_line(rejected);
    std::scoped_lock lock(queue_mutex_);
    shut_down_ = true;
}

void DecoderPool::Impl::rethrow_failure()
{
    std::scoped_lock lock(queue_mutex_);
    if (!failure_.empty())
        throw std::runtime_error(failure_);
}

// Under the queue mutex: abandons the queued intervals, counted, and kills the running decoders.
void DecoderPool::Impl::cancel_queue()
{
    cancel_.exchange(true);
    // Only queued jobs count as cancelled; running ones that stop are counted as abandoned in
    // run_job.
    cancelled_ += queue_.size();
    queue_.clear();
    wake_.notify_all();
}

// Closes the pool, so later submit calls throw the first failure text and the other workers return
// once the cleared queue is empty.
void DecoderPool::Impl::record_failure(std::string text)
{
    if (text.empty())
        text = "Decoder worker failed";
    std::scoped_lock lock(queue_mutex_);
    if (failure_.empty())
        failure_ = std::move(text);
    closed_ = true;
    cancel_queue();
}

void DecoderPool::Impl::prepare_channels(std::vector<DecoderChannel> const& channels)
{
    std::scoped_lock lock(queue_mutex_);
    // Capacity only grows: a capacity of 6 with 4 channels becomes max(6, 8) = 8.
    capacity_ = std::max<std::uint64_t>(capacity_, 2 * static_cast<std::uint64_t>(channels.size()));
    for (auto const& channel : channels) {
        std::string& slot = program_slot(channel.mode);
        if (slot.empty())
            slot = find_decoder_executable(decoder_program_name(options_, channel.mode), channel.mode);
    }
}

std::string DecoderPool::Impl::status_line()
{
    std::scoped_lock lock(queue_mutex_);
    std::string text = "Decoder jobs: submitted=" + std::to_string(submitted_) +
                       ", completed=" + std::to_string(completed_) + ", queued=" + std::to_string(queue_.size()) +
                       ", spots=" + std::to_string(spots_) + ", backlog drops=" + std::to_string(backlog_drops_) +
                       ", failures=" + std::to_string(failures_);
    // Modes with nothing submitted get no segment.
    for (DigitalMode mode : all_digital_modes) {
        ModeCounters const& counts = per_mode_[static_cast<std::size_t>(mode)];
        if (counts.submitted == 0)
            continue;
        text += "; " + std::string(digital_mode_name(mode)) + " submitted=" + std::to_string(counts.submitted) +
                ", completed=" + std::to_string(counts.completed) + ", spots=" + std::to_string(counts.spots) +
                ", backlog drops=" + std::to_string(counts.backlog_drops) +
                ", failures=" + std::to_string(counts.failures);
    }
    std::string wspr_segment;
    if (wspr_) {
        WsprReporterStats const stats = wspr_->stats();
        wspr_segment = "WSPRnet: queued=" + std::to_string(stats.queued) +
                       ", accepted=" + std::to_string(stats.accepted) + ", sent=" + std::to_string(stats.sent) +
                       ", failed=" + std::to_string(stats.failed) +
                       ", duplicates=" + std::to_string(stats.duplicates) +
                       ", dropped=" + std::to_string(stats.dropped);
    }
    if (psk_) {
        PskReporterStats const stats = psk_->stats();
        text += "; PSK Reporter: queued=" + std::to_string(stats.queued) + ", sent=" + std::to_string(stats.sent) +
                ", duplicates=" + std::to_string(stats.duplicates) + ", dropped=" + std::to_string(stats.dropped) +
                ", failures=" + std::to_string(stats.failures) + ", invalid=" + std::to_string(stats.invalid) +
                ", stale=" + std::to_string(stats.stale);
    }
    // The WSPRnet segment is built first but appended after the PSK Reporter segment.
    if (!wspr_segment.empty())
        text += "; " + wspr_segment;
    return text;
}

void DecoderPool::Impl::worker(fs::path const& directory)
{
    for (;;) {
        DecodeJob job;
        std::string program;
        {
            std::unique_lock lock(queue_mutex_);
            // After a draining close, the queue is still non-empty, so workers keep taking jobs
            // until it is empty.
            wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // Wakes a replay submit that is waiting for room, as well as the other workers.
            wake_.notify_all();
            // The path is copied under the lock because prepare_channels can write the program
            // slots at the same time.
            program = program_slot(job.mode);
        }
        try {
            run_job(directory, job, program);
        } catch (std::exception const& error) {
            // This worker stops; record_failure closes the pool and clears the queue, so the
            // others stop too.
            record_failure(error.what());
            return;
        } catch (...) {
            record_failure("");
            return;
        }
    }
}

void DecoderPool::Impl::run_job(fs::path const& directory, DecodeJob const& job, std::string const& program)
{
    std::string const mode(digital_mode_name_or_unknown(job.mode));
    bool const wspr = job.mode == DigitalMode::WSPR;
    // WSPR names use minutes only: a start at 12:34:00 ends its name in _1234, other modes in
    // _123400.
    std::time_t const start = utc_whole_seconds(job.start_utc);
    std::string const wav_name = format_utc(start, wspr ? "%y%m%d_%H%M" : "%y%m%d_%H%M%S") + ".wav";
    WavFile wav(directory / wav_name);
    {
        AudioOutput output(wav.create(), 12000);
        output.write(job.audio);
        output.finish();
    }

    // FT8 always searches up to at least 4000 Hz: a bandwidth of 3000 gives 4000, and 5000 stays
    // 5000.
    double const high = job.mode == DigitalMode::FT8 ? std::max(4000.0, options_.bandwidth) : options_.bandwidth;
    DecoderRun run;
    std::string runaway;
    try {
        run = run_decoder_process(program, directory, wav_name, job.mode, options_.decode_depth,
                                  static_cast<int>(high), cancel_, job.start_utc, job.dial_hz,
                                  wspr ? options_.wspr_timeout : options_.decoder_timeout);
    } catch (DecoderOutputTooLong const& error) {
        // A decoder gone wild spoils its own interval, not the station: a failed job.
        runaway = error.what();
    }
    // The file goes before any result is judged; a failed removal throws and fails the worker.
    wav.remove();
    // A run stopped by cancellation is counted as abandoned, not as a failure, and its output is
    // not used.
    if (run.stopped) {
        std::scoped_lock lock(queue_mutex_);
        ++abandoned_;
        return;
    }

    std::size_t const mode_index = static_cast<std::size_t>(job.mode);
    bool const counted_mode = mode_index < digital_mode_count;
    std::string const interval = format_utc(start, "%y%m%d_%H%M%S");
    // A decoder killed by a signal or exiting non-zero counts as failed.
    bool const exited_cleanly = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    if (!runaway.empty() || run.timed_out || !exited_cleanly) {
        {
            std::scoped_lock lock(queue_mutex_);
            ++failures_;
            if (counted_mode)
                ++per_mode_[mode_index].failures;
        }
        std::string line = mode + " decoder failed: " + interval + " " + fixed_text(job.dial_hz, 6) + " Hz";
        if (run.timed_out)
            line += " (timeout)";
        else
            line += " (process error): " + failure_text(runaway.empty() ? run.output.substr(0, 300) : runaway);
        log_line(line + '\n');
        return;
    }

    std::vector<DecodedSpot> kept;
    std::size_t begin = 0;
    // Each '\n'-separated line is parsed, including a final line without a newline; lines that do
    // not parse are skipped.
    while (begin < run.output.size()) {
        std::size_t end = run.output.find('\n', begin);
        if (end == std::string::npos)
            end = run.output.size();
        auto spot = parse_decoder_line(run.output.substr(begin, end - begin), job.mode, job.start_utc, job.dial_hz);
        begin = end + 1;
        if (!spot)
            continue;
        // Among duplicates, the one with the higher SNR is kept, in the place of the first one.
        auto const same = std::find_if(kept.begin(), kept.end(),
                                       [&](DecodedSpot const& earlier) { return same_decode(*spot, earlier); });
        if (same == kept.end())
            kept.push_back(std::move(*spot));
        else if (spot->snr > same->snr)
            *same = std::move(*spot);
    }
    // Stable, so lines at the same audio frequency keep the decoder's order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](DecodedSpot const& a, DecodedSpot const& b) { return a.audio_hz < b.audio_hz; });

    if (!kept.empty()) {
        std::string text;
        for (auto const& spot : kept)
            text += format_all_txt_line(spot, job.mode, job.start_utc, job.dial_hz);
        // The append gives up and returns false once a cancellation or stop is seen.
        bool const written = all_txt_->append(text, [this] { return cancel_.load() || stop_set(stop_); });
        // A program that keeps ALL.TXT locked must not hold the stop up; what it cost is said.
        if (!written)
            log_line("ALL.TXT still locked by another program at stop: " + std::to_string(kept.size()) +
                     " lines of " + mode + " " + interval + " " +
                     fixed_text(job.dial_hz / 1000000.0, 6) + " MHz not written");
    }

    std::set<std::string> calls;
    for (auto const& spot : kept) {
        auto const report = make_psk_spot(spot, job.mode, job.dial_hz, job.start_utc);
        // Spots that give no report still count in ALL.TXT and the spot totals, but not in reports
        // or the callsign list.
        if (!report)
            continue;
        calls.insert(report->sender_call);
        if (psk_)
            psk_->submit(*report);
        if (wspr_ && wspr)
            wspr_rejections_.guard([&] { wspr_->submit(job.start_utc, job.dial_hz, spot); });
    }

    {
        // Only jobs that reach this point count as completed; failed and abandoned jobs have
        // already returned.
        std::scoped_lock lock(queue_mutex_);
        ++completed_;
        spots_ += kept.size();
        if (counted_mode) {
            ++per_mode_[mode_index].completed;
            per_mode_[mode_index].spots += kept.size();
        }
    }

    if (history_)
        history_->record(HistoryObservation{options_.serial, mode, job.dial_hz, job.start_utc, kept.size()});

    // The set keeps the callsigns sorted and unique for the summary line.
    std::string line = mode + " " + interval + " " + fixed_text(job.dial_hz / 1000000.0, 6) +
                       " MHz: " + std::to_string(kept.size()) + " spots; callsigns=";
    bool first = true;
    for (auto const& call : calls) {
        if (!first)
            line += ",";
        line += call;
        first = false;
    }
    log_line(line);
}

DecoderPool::DecoderPool(Options const& options, std::atomic<int> const* stop, std::shared_ptr<PskReporter> psk)
    : impl_(std::make_unique<Impl>(options, stop, std::move(psk)))
{
}

// Destroying Impl closes the pool without draining.
DecoderPool::~DecoderPool() = default;

void DecoderPool::submit(DecodeJob job) { impl_->submit(std::move(job)); }

void DecoderPool::close(bool drain, std::atomic<int> const* stop) { impl_->close(drain, stop); }

void DecoderPool::rethrow_failure() const { impl_->rethrow_failure(); }

std::uint64_t DecoderPool::failures() const { return impl_->failures(); }

std::uint64_t DecoderPool::backlog_drops() const { return impl_->backlog_drops(); }

std::uint64_t DecoderPool::cancelled() const { return impl_->cancelled(); }

std::uint64_t DecoderPool::abandoned() const { return impl_->abandoned(); }

std::string DecoderPool::status_line() const { return impl_->status_line(); }

void DecoderPool::prepare_channels(std::vector<DecoderChannel> const& channels)
{
    impl_->prepare_channels(channels);
}
