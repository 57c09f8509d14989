/*
 * Runs the wideband survey on a worker thread of its own. push copies each IQ block into a ring on
 * the caller's thread. The worker takes up to 32768 samples at a time, decimates them when the
 * factor exceeds 1 and feeds them to the engine. It then reports new emitters and engine events as
 * SIG lines, journal records and in-band PSK Reporter spots. stop sets a flag; the worker empties
 * the ring, flushes the engine, reports once more and prints a last status line before being
 * joined. All output lines share one process-wide mutex.
 */
#include "sig/survey/survey_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_line.hpp"
#include "core/sig/channel_info.hpp"
#include "core/sig/event.hpp"
#include "sig/bounded_line.hpp"
#include "sig/journal_sink.hpp"
#include "sig/reporter_sink.hpp"
#include "sig/sig_line.hpp"
#include "sig/survey/emitter_report.hpp"
#include "sig/survey/ham_band.hpp"
#include "sig/survey/survey_decimator.hpp"
#include "sig/survey/survey_engine.hpp"
#include "sig/survey/survey_report_memory.hpp"
#include "sig/survey/survey_sample_ring.hpp"

namespace sig {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Upper bound on samples per pass; a report follows every pass, so this also bounds how many
// samples go by between reports.
constexpr std::size_t kPassSamples = 32768;
// Byte cap handed to bounded_line for each survey SIG line.
constexpr std::size_t kMaxLineBytes = 500;

// Every line the survey writes, so that its status and SIG lines never interleave with each
// other however many runners live in the process.
std::mutex& survey_output_mutex()
{
    // A function-local static is built once, thread-safely, on first use, so every runner in the
    // process locks the same mutex.
    static std::mutex mutex;
    return mutex;
}

void write_survey_line(const std::string& line)
{
    std::lock_guard<std::mutex> lock(survey_output_mutex());
    log_line(line);
}

// One second of capture, within bounds that keep a slow rate's ring useful and a fast one's
// memory modest.
std::size_t ring_samples(double capture_rate)
{
    double const second = capture_rate > 0.0 ? capture_rate : 0.0;
    // The cap is compared as a double before the cast, so a huge rate never converts out of size_t
    // range. For example, 2e6 gives 2000000, 20e6 gives 4194304, and 48000 is raised to 131072. A
    // zero, negative or NaN rate also gives 131072.
    auto const whole = second < 4194304.0 ? static_cast<std::size_t>(second) : std::size_t{4194304};
    return std::max<std::size_t>(whole, 131072);
}

std::string make_run_id()
{
    // Joins the process id and the steady clock's nanosecond count, giving for example
    // "4242-987654321".
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch());
    return std::to_string(::getpid()) + "-" + std::to_string(ns.count());
}

}  // namespace

// Members are initialised in declaration order, and the initialiser list relies on it: config
// comes before decimation, decimation before survey_rate and decimator.
struct SurveyRunner::Impl {
    explicit Impl(Config given);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void run();
    void pass(std::size_t count, double start_time);
    void report_block();
    void report_event(Event& event, std::uint64_t id, bool ham);
    void print_status();
    void report_error(const char* text);
    void stop();

    Config config;
    std::string run_id;
    std::int32_t decimation;
    double survey_rate;
    SurveySampleRing ring;
    SurveyDecimator decimator;
    std::unique_ptr<SurveyEngine> engine;
    ChannelInfo context;
    std::unique_ptr<JournalSink> journal;
    std::unique_ptr<ReporterSink> reporter_sink;
    SurveyReportMemory memory;
    SteadyClock::time_point last_status;
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> thread_running{false};
    // Atomic because push adds to it on the caller's thread while print_status reads it on the
    // worker.
    std::atomic<std::uint64_t> dropped{0};
    // Only the worker thread touches it, through report_error.
    bool error_reported = false;
    // Kept across passes: ring.take fills taken, and the decimator fills output when decimating.
    std::vector<std::complex<float>> taken;
    std::vector<std::complex<float>> output;
    // Set only when blocking. It returns whether the worker is still running, so a waiting push
    // gives up once the worker has ended.
    std::function<bool()> keep_waiting;
    std::thread thread;
};

// survey_rate is the capture rate divided by the factor; for example, a factor of 4 on 8e6
// samples/s gives 2e6.
SurveyRunner::Impl::Impl(Config given)
    : config(std::move(given)),
      run_id(make_run_id()),
      decimation(SurveyDecimator::factor_for(config.capture_rate, config.bandwidth)),
      survey_rate(config.capture_rate / decimation),
      ring(ring_samples(config.capture_rate), config.capture_rate),
      decimator(decimation)
{
    SurveyEngine::Config engine_config;
    engine_config.rate = survey_rate;
    engine_config.center_hz = config.center_hz;
    engine_config.min_snr_db = config.min_snr_db;
    engine_config.max_decoders = static_cast<std::int32_t>(config.max_decoders);
    engine_config.fft_size = 8192;
    engine_config.hop = 0;
    engine_config.confirm_hits = 5;
    engine_config.timeout_s = 2.0;
    engine_config.association_hz = 0.0;
    engine_config.image_dir = config.image_dir;
    engine = std::make_unique<SurveyEngine>(std::move(engine_config));

    context.channel = "survey";
    context.receiver = config.receiver;
    context.dial_hz = config.center_hz;
    context.usb = true;
    context.bandwidth_hz = 3000.0;
    if (!config.journal_path.empty()) {
        std::filesystem::path const parent = std::filesystem::path(config.journal_path).parent_path();
        // The error_code overload swallows a failure to create the parent directory instead of
        // throwing.
        std::error_code ignored;
        if (!parent.empty())
            std::filesystem::create_directories(parent, ignored);
        journal = std::make_unique<JournalSink>(config.journal_path, config.journal_refusal);
    }
    if (config.reporter)
        reporter_sink = std::make_unique<ReporterSink>(config.reporter);

    if (config.blocking)
        keep_waiting = [this] { return thread_running.load(std::memory_order_acquire); };
    last_status = SteadyClock::now();
    // Set before the thread exists so that a blocking push made right after construction waits
    // instead of dropping. If std::thread throws, the flag is cleared again so keep_waiting reads
    // false.
    thread_running.store(true, std::memory_order_release);
    try {
        thread = std::thread([this] { run(); });
    } catch (...) {
        thread_running.store(false, std::memory_order_release);
        throw;
    }
}

// stop can run twice: the second call finds the thread unjoinable and only resets pointers that
// are already null.
SurveyRunner::Impl::~Impl() { stop(); }

void SurveyRunner::Impl::stop()
{
    // The worker sees the flag only when the ring is empty, so everything pushed before this point
    // is still processed before the join returns.
    stop_flag.store(true, std::memory_order_release);
    if (thread.joinable())
        thread.join();
    // The reporter is shared with the decoder pool, which drains after the survey and stops it
    // then; stopping it here would throw away the pool's last spots.
    reporter_sink.reset();
    // Drops the runner's own share of the reporter as well, so the pool holds the last one.
    config.reporter.reset();
}

void SurveyRunner::Impl::report_error(const char* text)
{
    // Only the first error of a runner is printed; later ones pass silently.
    if (error_reported)
        return;
    error_reported = true;
    write_survey_line(std::string("survey: report error (") + text + ")");
}

void SurveyRunner::Impl::run()
{
    // Whatever ends this thread, a producer waiting for room must be let go.
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag.store(false, std::memory_order_release); }
    } running{thread_running};

    try {
        for (;;) {
            SurveySampleRing::Pass const next = ring.take(taken, kPassSamples);
            if (next.count == 0) {
                // With needs_mark set and nothing to take, the loop retries after 200 µs without
                // looking at the stop flag.
                if (next.needs_mark) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                // The flag first: samples pushed before stop was asked are then in sight.
                if (stop_flag.load(std::memory_order_acquire) && ring.available() == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // A failing pass is reported and skipped; the loop goes on with the next one.
            try {
                pass(next.count, next.start_time);
            } catch (const std::exception& error) {
                report_error(error.what());
            } catch (...) {
                report_error("unknown error");
            }
        }
        try {
            // The decoders' unfinished lines go out with the last report.
            engine->flush();
            report_block();
        } catch (const std::exception& error) {
            report_error(error.what());
        } catch (...) {
            report_error("unknown error");
        }
        // Resetting the clock here keeps the final status line from depending on when the last
        // periodic one was printed.
        last_status = SteadyClock::now();
        print_status();
    } catch (const std::exception& error) {
        report_error(error.what());
    } catch (...) {
        report_error("unknown error");
    }
}

void SurveyRunner::Impl::pass(std::size_t count, double start_time)
{
    const std::complex<float>* samples = taken.data();
    std::size_t n = count;
    // At factor 1 the engine reads the ring's samples directly and output stays untouched.
    if (decimation > 1) {
        decimator.process(taken.data(), count, output);
        samples = output.data();
        n = output.size();
    }
    // If decimation yields nothing, the engine is skipped but reporting still runs.
    if (n > 0)
        engine->process_block(samples, n, start_time);
    report_block();
    auto const now = SteadyClock::now();
    // Just under 10 s. The check runs only after a pass, so an idle ring prints no periodic
    // status.
    if (now - last_status > std::chrono::nanoseconds(9'999'999'999)) {
        last_status = now;
        print_status();
    }
}

void SurveyRunner::Impl::print_status()
{
    SurveyEngine::ReportCounts const counts = engine->report_counts();
    std::size_t ham = 0;
    std::size_t other = 0;
    for (const EmitterReport& report : engine->emitters())
        (report.category == 0 ? ham : other) += 1;
    char line[160];
    // snprintf returns the length it wanted, which can reach the buffer size on truncation; the
    // append below is skipped in that case.
    int used = std::snprintf(line, sizeof line, "SURVEY %s: %zu emitters (%zu ham / %zu other), %zu decoding",
                             config.receiver.empty() ? "-" : config.receiver.c_str(),
                             static_cast<std::size_t>(counts.reported), ham, other,
                             static_cast<std::size_t>(counts.decoding));
    std::uint64_t const lost = dropped.load(std::memory_order_relaxed);
    if (lost > 0 && used >= 0 && static_cast<std::size_t>(used) < sizeof line)
        std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                      ", %llu IQ samples dropped (survey behind)", static_cast<unsigned long long>(lost));
    write_survey_line(line);
}

void SurveyRunner::Impl::report_event(Event& event, std::uint64_t id, bool ham)
{
    // Keeps the low 32 bits of the id: 0x100000002 becomes 2.
    event.track = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
    write_survey_line(survey_sig_line(event, id, ham, run_id));
    if (journal)
        journal->on_event(context, event);
}

void SurveyRunner::Impl::report_block()
{
    // One snapshot serves both the memory update and nearest_emitter, so an event is matched
    // against the same emitter list that was just reported.
    std::vector<EmitterReport> const snapshot = engine->emitters();
    for (SurveyEmitterEvent& emitter : memory.update(snapshot))
        report_event(emitter.event, emitter.id, emitter.ham);
    for (Event& event : engine->take_events()) {
        bool const ham = in_ham_band(event.rf_hz);
        report_event(event, SurveyReportMemory::nearest_emitter(snapshot, event.rf_hz), ham);
        // Only call signs heard inside the amateur bands go to PSK Reporter.
        if (event.kind == EventKind::SPOT && ham && reporter_sink)
            reporter_sink->on_event(context, event);
    }
}

SurveyRunner::SurveyRunner(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

SurveyRunner::~SurveyRunner() = default;

void SurveyRunner::push(const std::complex<float>* samples, std::size_t n, double time)
{
    // An empty block changes nothing, not even the drop count.
    if (n == 0)
        return;
    std::size_t const accepted = impl_->ring.push(samples, n, time, impl_->keep_waiting);
    // Whatever the ring refused, for example 100 of 4096 samples, is added to dropped.
    if (accepted < n)
        impl_->dropped.fetch_add(n - accepted, std::memory_order_relaxed);
}

void SurveyRunner::stop() { impl_->stop(); }

// Stays true after the worker returns, until stop joins it.
bool SurveyRunner::running() const { return impl_->thread.joinable(); }

std::int32_t SurveyRunner::decimation() const { return impl_->decimation; }

double SurveyRunner::survey_rate() const { return impl_->survey_rate; }

std::uint64_t SurveyRunner::dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

const std::string& SurveyRunner::run_id() const { return impl_->run_id; }

std::string survey_sig_line(const Event& event, std::uint64_t id, bool ham, const std::string& run_id)
{
    // bounded_line calls the formatter with a possibly shortened text until the whole line fits in
    // kMaxLineBytes.
    return bounded_line(event.text, kMaxLineBytes,
                        [&](std::string_view text) { return format_survey_line(event, id, ham, text, run_id); });
}

std::string survey_banner(const SurveyRunner& runner, const SurveyRunner::Config& config, bool psk_reporter_on)
{
    std::ostringstream line;
    line << "Wideband survey: capture=" << config.capture_rate << " Hz -> survey=" << runner.survey_rate()
         << " Hz (decimation " << runner.decimation() << "), center=" << config.center_hz
         << " Hz, max-decoders=" << config.max_decoders << ", min-snr=" << config.min_snr_db
         << " dB, journal=" << (config.journal_path.empty() ? std::string("off") : config.journal_path);
    if (psk_reporter_on)
        line << ", PSK Reporter spots on";
    return line.str();
}

std::string survey_off_line(double capture_rate, double bandwidth)
{
    std::ostringstream line;
    // Rates are printed in millions; for example, 20e6 prints as "20 MS/s".
    line << "Wideband survey: off for this " << capture_rate / 1e6 << " MS/s capture (it examines about "
         << bandwidth / 1e6 << " MHz around the capture centre, which is not a ham band here)";
    return line.str();
}

}  // namespace sig
