/*
 * Appends analysis events to a signal journal, one JSON object per line. format_journal_record
 * builds the line from the channel and event, escaping each string with json_escape.
 * JournalSink::on_event holds its mutex while it opens the file afresh for the record, takes an
 * exclusive flock, appends the whole line and unlocks. A failure drops the record and counts it,
 * and one lock timeout stops later records from waiting. The next successful write logs the
 * dropped count and resets that state.
 */
#include "sig/journal_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/append_whole.hpp"
#include "core/log_line.hpp"
#include "core/output_file.hpp"
#include "core/sig/mode.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8_text.hpp"
#include "sig/event_time.hpp"
#include "sig/sig_line.hpp"

namespace sig {
namespace {

// "2024-05-01T12:00:00.250Z"; a time outside years 0..9999 is written like a missing one, as
// 1970-01-01T00:00:00.000Z.
std::string record_time(double t) {
    std::int64_t seconds = 0;
    long millis = 0;
    if (is_calendar_time(t)) {
        const double whole = std::floor(t);
        seconds = static_cast<std::int64_t>(whole);
        // Rounding can reach 1000 ms: 12.9996 gives 1000, which is carried over as 13.000.
        millis = std::lround((t - whole) * 1000.0);
        if (millis >= 1000) {
            seconds += 1;
            millis -= 1000;
        }
        // The second is checked again after the carry, so rounding past the last second of year
        // 9999 also falls back to zero.
        if (!is_calendar_second(seconds)) {
            seconds = 0;
            millis = 0;
        }
    }
    // Zero seconds prints as 1970-01-01T00:00:00.000Z.
    const std::tm f = utc_fields(seconds);
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", f.tm_year + 1900, f.tm_mon + 1,
                  f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, millis);
    return buffer;
}

void add_key(std::string& record, const char* key) {
    // Every field written this way starts with a comma, so the record must already hold its first
    // field, t.
    record += ",\"";
    record += key;
    record += "\":";
}

void add_string(std::string& record, const char* key, std::string_view value) {
    add_key(record, key);
    record += json_escape(value);
}

void add_number(std::string& record, const char* key, const std::string& value) {
    add_key(record, key);
    // The value goes in unquoted, so callers pass text that is already a JSON number.
    record += value;
}

// Kinds 0..8 have words; any other value is written as "unknown".
bool is_known_kind(EventKind kind) { return static_cast<std::uint32_t>(kind) <= 8; }

// Why a record was not written, and whether it was the wait for another writer that ran out.
struct Failure {
    std::string text;
    bool lock_timed_out = false;
};

// Takes the exclusive lock, waiting at most kLockWait for another writer, or not at all when
// `wait` is false; the failure otherwise.
std::optional<Failure> lock_journal(int fd, bool wait) {
    // Polls a non-blocking flock every 2 ms instead of blocking, so the wait can end at the
    // deadline; EINTR retries at once.
    const auto deadline = std::chrono::steady_clock::now() + JournalSink::kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Failure{std::string("lock: ") + std::strerror(errno)};
        // Marked as a timeout, so a record dropped without waiting keeps the sink in its no-wait
        // state.
        if (!wait) return Failure{"lock: another writer holds the journal", true};
        if (std::chrono::steady_clock::now() >= deadline)
            return Failure{"lock: another writer held the journal for more than " +
                               std::to_string(JournalSink::kLockWait.count()) +
                               " ms; records are dropped without waiting until it lets go",
                           true};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string dropped_text(std::uint64_t records) { return std::to_string(records) + " record(s) dropped"; }

}  // namespace

void check_journal_path(const std::string& path) {
    // Any status other than open is refused with the problem text that inspect_output_file
    // reports.
    const OutputFile file = inspect_output_file(path, true);
    if (file.status != OutputFileStatus::open)
        throw std::runtime_error("Signal journal " + path + ": " + output_file_problem(file));
}

std::string json_escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 32 || c == 127) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        } else if (c >= 128) {
            const std::size_t length = utf8_character_length(bytes, i);
            if (length == 0) {
                out += "\\uFFFD";
                ++i;
                continue;
            }
            // JSON allows these raw, but a reader that splits the journal at Unicode's line
            // breaks would cut the record in two, and a direction override shows the keys after
            // it reordered: they go escaped (all are two or three bytes long).
            if (unicode_layout_control_at(bytes, i) > 0) {
                const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]) & 0x3Fu; };
                const unsigned code = length == 2 ? (byte(0) & 0x1Fu) << 6 | byte(1)
                                                  : (byte(0) & 0x0Fu) << 12 | byte(1) << 6 | byte(2);
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04X", code);
                out += buffer;
            } else {
                out.append(bytes.substr(i, length));
            }
            i += length;
            continue;
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string format_journal_record(const ChannelInfo& channel, const Event& event) {
    // Keys come in a fixed order: the common fields, then those of the event's kind. TEXT always
    // carries a calls array, even an empty one. SPOT takes grid and evidence from its first call
    // only.
    std::string record = "{\"t\":";
    // The time goes through json_escape, so it is written quoted.
    record += json_escape(record_time(event.t));
    add_string(record, "receiver", channel.receiver);
    add_string(record, "channel", channel.channel);
    add_string(record, "mode", mode_name(event.mode));
    if (!event.variant.empty()) add_string(record, "variant", event.variant);
    add_number(record, "rf_hz", format_number(event.rf_hz, "%.0f"));
    add_number(record, "audio_hz", format_number(event.audio_hz, "%.1f"));
    add_number(record, "bw_hz", format_number(event.bw_hz, "%.0f"));
    add_number(record, "track", std::to_string(event.track));
    add_string(record, "kind", is_known_kind(event.kind) ? event_kind_word(event.kind) : "unknown");
    add_number(record, "snr", format_number(event.snr, "%.1f"));
    switch (event.kind) {
    case EventKind::TEXT:
        add_string(record, "text", event.text);
        add_key(record, "calls");
        record += '[';
        for (std::size_t k = 0; k < event.calls.size(); ++k) {
            const CallEvidence& call = event.calls[k];
            if (k > 0) record += ',';
            record += "{\"call\":" + json_escape(call.call);
            add_string(record, "grid", call.grid);
            add_number(record, "conf", format_number(call.conf, "%.2f"));
            add_string(record, "evidence", call.evidence);
            record += '}';
        }
        record += ']';
        break;
    case EventKind::SPOT:
        add_string(record, "call", event.call);
        add_number(record, "conf", format_number(event.conf, "%.2f"));
        if (!event.calls.empty()) {
            add_string(record, "grid", event.calls.front().grid);
            add_string(record, "evidence", event.calls.front().evidence);
        }
        break;
    case EventKind::WEFAX_START:
        add_number(record, "lpm", std::to_string(event.lpm));
        add_number(record, "ioc", std::to_string(event.ioc));
        break;
    case EventKind::WEFAX_PROGRESS:
    case EventKind::WEFAX_STOP: add_number(record, "lines", std::to_string(event.lines)); break;
    case EventKind::WEFAX_IMAGE:
        add_number(record, "lines", std::to_string(event.lines));
        add_string(record, "path", event.text);
        break;
    default: break;
    }
    record += '}';
    return record;
}

JournalSink::JournalSink(std::string path, OpenRefusal refusal)
    : path_(std::move(path)), refusal_(std::move(refusal)) {}

JournalSink::~JournalSink() {
    // Logs the records dropped since the last successful write that were never reported as
    // recovered.
    if (dropped_ > 0) log_line("Signal journal " + path_ + ": " + dropped_text(dropped_));
}

std::uint64_t JournalSink::lock_timeouts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lock_timeouts_;
}

void JournalSink::on_event(const ChannelInfo& channel, const Event& event) {
    // The record is built before the mutex is taken; only the file work is serialized.
    const std::string record = format_journal_record(channel, event) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);

    std::optional<Failure> failure;
    // Non-blocking and no links: a FIFO, a terminal or a planted link must not stall or redirect
    // the analyzers that share this sink.
    UniqueFd fd;
    try {
        fd = checked_open(path_, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644, false,
                          {"", "not a regular file"}, refusal_);
    } catch (const std::runtime_error& error) {
        // An open refusal becomes an ordinary failure: the record is dropped and counted, and
        // nothing is thrown to the caller.
        failure = Failure{error.what()};
    }
    if (!failure) {
        // After a lock timeout, later records try the lock once and are dropped at once while it
        // is held, until a write succeeds.
        failure = lock_journal(fd.get(), !lock_given_up_);
        if (!failure) {
            // A record cut short by a full disk is taken back off: the next one must not be glued
            // to its fragment.
            if (const int error = append_whole(fd.get(), record); error != 0)
                failure = Failure{std::string("write: ") + std::strerror(error)};
            ::flock(fd.get(), LOCK_UN);
        }
    }
    if (!failure) {
        // Recovery is logged only when something was dropped; a success clears all three failure
        // flags.
        if (dropped_ > 0) log_line("Signal journal " + path_ + ": writing again; " + dropped_text(dropped_));
        dropped_ = 0;
        error_reported_ = false;
        lock_given_up_ = false;
        return;
    }
    ++dropped_;
    // lock_timeouts_ counts entries into the no-wait state, not every record dropped while in it.
    if (failure->lock_timed_out && !lock_given_up_) {
        lock_given_up_ = true;
        ++lock_timeouts_;
    }
    // Only the first failure after a success is logged; dropped_ keeps counting the rest silently.
    if (error_reported_) return;
    error_reported_ = true;
    log_line("Signal journal " + path_ + ": " + failure->text);
}

}  // namespace sig
