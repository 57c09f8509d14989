/*
 * Tests the signal journal: JSON string escaping, the one-line record written for each event kind,
 * and a sink that appends records to a file under an exclusive flock. Records are checked byte for
 * byte against expected text and are also decoded by a separate Python interpreter, so an
 * independent JSON parser judges the format. The sink tests run on real files in a temporary
 * directory and cause failures from outside: locks held by another descriptor or process, a file
 * size limit, missing directories, files that are not regular, and a hard link to a locked PID
 * file. Standard error is captured to check that each outage is reported once and that the dropped
 * records are counted when writing resumes or the sink is destroyed.
 */
#include "sig/journal_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/run_file.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/lock_owner.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unwritable_names.hpp"
#include "tests/support/error_of.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's interpreter: the first python3 on PATH may be another one.
constexpr char kPython[] = "/usr/bin/python3";

// The channel named in every record here; receiver and channel come out as the "receiver" and
// "channel" keys right after the time.
sig::ChannelInfo channel() {
    sig::ChannelInfo c;
    c.channel = "psk20";
    c.receiver = "rsp1a";
    c.dial_hz = 14069500.0;
    return c;
}

sig::Event event(sig::EventKind kind, double t = 1714564800.25) {
    sig::Event e;
    e.kind = kind;
    e.t = t;
    e.mode = sig::Mode::PSK31;
    e.rf_hz = 14071500.4;
    e.audio_hz = 2000.04;
    e.bw_hz = 62.5;
    e.snr = 12.34;
    e.track = 3;
    return e;
}

// --- JSON string literals ------------------------------------------------------------------------

struct EscapeCase {
    // Used both as the gtest instance name and by PrintTo.
    const char* name;
    // A std::string, so embedded NUL bytes survive; other_controls is built with an explicit
    // length of 4 for this reason.
    std::string bytes;
    // The expected output, surrounding quotes included.
    const char* literal;
};

// gtest finds this by argument-dependent lookup and prints a case by its name, not by its raw
// bytes, in failure messages.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

// The whole literal is compared, quotes included, so an escape that is missing or extra fails the
// case.
TEST_P(JsonEscape, WritesValidStringLiterals) { EXPECT_EQ(sig::json_escape(GetParam().bytes), GetParam().literal); }

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(
        EscapeCase{"plain", "CQ de Q1ABC", "\"CQ de Q1ABC\""},
        EscapeCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"named_controls", "\t\n\r", "\"\\t\\n\\r\""},
        EscapeCase{"other_controls", std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
        EscapeCase{"valid_sequences_unchanged", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBB \xED\x9F\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
                   "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBB \xED\x9F\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF\""},
        EscapeCase{"lone_lead_at_the_end", "ab\xC3", "\"ab\\uFFFD\""},
        EscapeCase{"stray_continuation", "\x80x", "\"\\uFFFDx\""},
        EscapeCase{"cut_sequence", "\xE2\x82z", "\"\\uFFFD\\uFFFDz\""},
        EscapeCase{"overlong_two_bytes", "\xC0\xAF\xC1\xBF", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},
        EscapeCase{"overlong_three_bytes", "\xE0\x80\xAF", "\"\\uFFFD\\uFFFD\\uFFFD\""},
        EscapeCase{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},
        EscapeCase{"surrogate", "\xED\xA0\x80", "\"\\uFFFD\\uFFFD\\uFFFD\""},
        EscapeCase{"beyond_U10FFFF", "\xF4\x90\x80\x80", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},
        EscapeCase{"never_a_lead", "\xF5\xFF", "\"\\uFFFD\\uFFFD\""},
        EscapeCase{"lead_then_ascii", "\xC3" "A", "\"\\uFFFDA\""},
        // Raw, a reader splitting the journal with Unicode's line rules would cut the record in
        // two, and one showing it would show the keys after an override reordered.
        EscapeCase{"line_breaks", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d",
                   "\"a\\u0085b\\u2028c\\u2029d\""},
        EscapeCase{"direction_controls", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
                                         "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                   "\"\\u202A\\u202B\\u202C\\u202D\\u202E\\u2066\\u2067\\u2068\\u2069\""},
        EscapeCase{"their_neighbours_unchanged", "\xC2\x84\xC2\x86\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
                   "\"\xC2\x84\xC2\x86\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// --- Records --------------------------------------------------------------------------------------

TEST(JournalRecord, KeysInOrderForEachKind) {
    // Every kind shares a fixed key order: t, receiver, channel, mode, variant when set, rf_hz,
    // audio_hz, bw_hz, track, kind and snr. The kind's own keys follow. conf has two decimals, so
    // 0.3f is written as 0.30.
    sig::Event text = event(sig::EventKind::TEXT);
    text.variant = "x";
    text.text = "CQ DE Q1ABC";
    // A call with an empty grid still writes "grid":"", and the calls keep the order they were
    // given in.
    text.calls = {{"Q1ABC", "FN42", 0.95f, "DE"}, {"Q2XYZ", "", 0.3f, "BARE"}};
    EXPECT_EQ(sig::format_journal_record(channel(), text),
              "{\"t\":\"2024-05-01T12:00:00.250Z\",\"receiver\":\"rsp1a\",\"channel\":\"psk20\",\"mode\":\"PSK31\","
              "\"variant\":\"x\",\"rf_hz\":14071500,\"audio_hz\":2000.0,\"bw_hz\":62,\"track\":3,\"kind\":\"text\","
              "\"snr\":12.3,\"text\":\"CQ DE Q1ABC\",\"calls\":[{\"call\":\"Q1ABC\",\"grid\":\"FN42\",\"conf\":0.95,"
              "\"evidence\":\"DE\"},{\"call\":\"Q2XYZ\",\"grid\":\"\",\"conf\":0.30,\"evidence\":\"BARE\"}]}");

    // The default event has no variant, so the shared prefix goes straight from mode to rf_hz;
    // compare the first record, where variant "x" sits between them.
    const std::string common = "{\"t\":\"2024-05-01T12:00:00.250Z\",\"receiver\":\"rsp1a\",\"channel\":\"psk20\","
                               "\"mode\":\"PSK31\",\"rf_hz\":14071500,\"audio_hz\":2000.0,\"bw_hz\":62,\"track\":3,";
    sig::Event bare = event(sig::EventKind::TEXT);
    // A text event with neither text nor calls still writes both keys, as "" and [].
    EXPECT_EQ(sig::format_journal_record(channel(), bare), common + "\"kind\":\"text\",\"snr\":12.3,\"text\":\"\",\"calls\":[]}");

    // A spot writes call and conf, followed by grid and evidence taken from its calls entry. With
    // calls empty, those two keys are left out (next check).
    sig::Event spot = event(sig::EventKind::SPOT);
    spot.call = "Q1ABC";
    spot.conf = 0.9f;
    spot.calls = {{"Q1ABC", "", 0.9f, "CQ"}};
    EXPECT_EQ(sig::format_journal_record(channel(), spot),
              common + "\"kind\":\"spot\",\"snr\":12.3,\"call\":\"Q1ABC\",\"conf\":0.90,\"grid\":\"\",\"evidence\":\"CQ\"}");
    spot.calls.clear();
    EXPECT_EQ(sig::format_journal_record(channel(), spot),
              common + "\"kind\":\"spot\",\"snr\":12.3,\"call\":\"Q1ABC\",\"conf\":0.90}");

    sig::Event start = event(sig::EventKind::WEFAX_START);
    // wefax-start writes lpm and a signed ioc as integers.
    start.lpm = 120;
    start.ioc = -576;
    EXPECT_EQ(sig::format_journal_record(channel(), start),
              common + "\"kind\":\"wefax-start\",\"snr\":12.3,\"lpm\":120,\"ioc\":-576}");
    sig::Event progress = event(sig::EventKind::WEFAX_PROGRESS);
    progress.lines = 50;
    EXPECT_EQ(sig::format_journal_record(channel(), progress),
              common + "\"kind\":\"wefax-progress\",\"snr\":12.3,\"lines\":50}");
    sig::Event image = event(sig::EventKind::WEFAX_IMAGE);
    image.lines = 800;
    // A wefax image writes its text under the key "path", escaped like any other string.
    image.text = "/w/\"a\".png";
    EXPECT_EQ(sig::format_journal_record(channel(), image),
              common + "\"kind\":\"wefax-image\",\"snr\":12.3,\"lines\":800,\"path\":\"/w/\\\"a\\\".png\"}");
    sig::Event lost = event(sig::EventKind::LOST);
    EXPECT_EQ(sig::format_journal_record(channel(), lost), common + "\"kind\":\"lost\",\"snr\":12.3}");
    // A kind value outside the enum is written as "unknown" with no kind-specific keys, so its
    // text never appears.
    sig::Event odd = event(static_cast<sig::EventKind>(9));
    odd.text = "never written";
    EXPECT_EQ(sig::format_journal_record(channel(), odd), common + "\"kind\":\"unknown\",\"snr\":12.3}");
}

// Times are rounded to whole milliseconds before being split into fields: 1.9996 becomes
// 00:00:02.000, and -0.25 becomes 23:59:59.750 of 1969. NaN, the infinities, and anything outside
// years 0000 to 9999 fall back to the epoch. 253402300799.9996 counts as outside, because rounding
// carries it into year 10000.
TEST(JournalRecord, TimesOutsideTheCalendarAreWrittenAsTheEpoch) {
    struct Case {
        double t;
        const char* stamp;
    };
    const Case cases[] = {
        {1.9996, "1970-01-01T00:00:02.000Z"},
        {0.25, "1970-01-01T00:00:00.250Z"},
        {-0.25, "1969-12-31T23:59:59.750Z"},
        {std::numeric_limits<double>::quiet_NaN(), "1970-01-01T00:00:00.000Z"},
        {-std::numeric_limits<double>::infinity(), "1970-01-01T00:00:00.000Z"},
        {1e30, "1970-01-01T00:00:00.000Z"},
        {-1e30, "1970-01-01T00:00:00.000Z"},
        {-62167219200.0, "0000-01-01T00:00:00.000Z"},
        {253402300799.25, "9999-12-31T23:59:59.250Z"},
        {253402300799.9996, "1970-01-01T00:00:00.000Z"},  // rounds into year 10000
    };
    for (const Case& c : cases) {
        sig::Event e = event(sig::EventKind::LOST, c.t);
        const std::string record = sig::format_journal_record(channel(), e);
        // 32 characters is the 6 of {"t":" plus the 24-character stamp plus the 2 of ",.
        EXPECT_EQ(record.substr(0, 32), std::string("{\"t\":\"") + c.stamp + "\",") << c.t;
    }
}

// A non-finite number keeps its usual precision but is written as zero: 0 for the integer rf_hz,
// 0.0 for one-decimal fields, 0.00 for conf.
TEST(JournalRecord, NumbersThatAreNotFiniteAreWrittenAsZero) {
    sig::Event e = event(sig::EventKind::SPOT);
    e.rf_hz = std::numeric_limits<double>::quiet_NaN();
    e.audio_hz = std::numeric_limits<double>::infinity();
    e.snr = -std::numeric_limits<double>::infinity();
    e.conf = std::numeric_limits<float>::quiet_NaN();
    const std::string record = sig::format_journal_record(channel(), e);
    EXPECT_NE(record.find("\"rf_hz\":0,\"audio_hz\":0.0,"), std::string::npos) << record;
    // A spot with no call set still writes "call":"".
    EXPECT_NE(record.find("\"snr\":0.0,\"call\":\"\",\"conf\":0.00}"), std::string::npos) << record;
}

// --- The sink on real files ----------------------------------------------------------------------

// Every record of the file, decoded by Python's json module and printed back one per line as
// "key=value|key=value..." in the file's key order (values as json.dumps writes them).
std::vector<std::string> decode_with_python(const fs::path& journal) {
    // The script decodes the whole file as strict UTF-8, so one invalid byte anywhere makes it
    // fail with a nonzero exit. It splits only on '\n', skipping the empty piece after the final
    // newline, and json.loads rejects any line that is not exactly one record.
    const std::string script =
        "import json, sys\n"
        "for n, line in enumerate(open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')):\n"
        "    if not line: continue\n"
        "    record = json.loads(line)\n"
        "    print('|'.join(k + '=' + json.dumps(v, ensure_ascii=False) for k, v in record.items()))\n";
    const ProcessResult result = run_process({kPython, "-c", script, journal.string()});
    // A failed decode is reported here, but its partial output is still returned so the caller's
    // comparison shows how far it got.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Three records of different kinds go through a real sink. An independent parser must read back
// the same keys, in order, with the same values.
TEST(JournalSink, RecordsReadBackByAnIndependentParser) {
    TempDir dir;
    sig::JournalSink sink((dir / "journal.jsonl").string());
    std::vector<sig::Event> events;
    sig::Event text = event(sig::EventKind::TEXT);
    text.text = "caf\xC3\xA9 \"x\" \\ \x01 \xC3";
    text.calls = {{"Q1ABC", "FN42", 0.95f, "DE"}};
    events.push_back(text);
    // The time 1e30 is outside the calendar, so the second record's stamp is the epoch.
    sig::Event spot = event(sig::EventKind::SPOT, 1e30);
    spot.variant = "45.45/170";
    spot.mode = sig::Mode::RTTY;
    spot.call = "Q1ABC";
    spot.conf = 0.95f;
    spot.calls = {{"Q1ABC", "FN42", 0.95f, "DE"}};
    events.push_back(spot);
    sig::Event image = event(sig::EventKind::WEFAX_IMAGE);
    image.mode = sig::Mode::WEFAX;
    image.lines = 1200;
    image.text = "/tmp/fax.png";
    events.push_back(image);
    for (const sig::Event& e : events) sink.on_event(channel(), e);

    const std::string head = "t=\"2024-05-01T12:00:00.250Z\"|receiver=\"rsp1a\"|channel=\"psk20\"|";
    const std::string place = "rf_hz=14071500|audio_hz=2000.0|bw_hz=62|track=3|";
    // json.dumps writes the nested calls list with ", " and ": " separators, which is why those
    // spaces appear here and not in the journal.
    EXPECT_EQ(decode_with_python(dir / "journal.jsonl"),
              (std::vector<std::string>{
                  head + "mode=\"PSK31\"|" + place +
                      "kind=\"text\"|snr=12.3|text=\"café \\\"x\\\" \\\\ \\u0001 \xEF\xBF\xBD\"|calls=[{\"call\": "
                      "\"Q1ABC\", \"grid\": \"FN42\", \"conf\": 0.95, \"evidence\": \"DE\"}]",
                  "t=\"1970-01-01T00:00:00.000Z\"|receiver=\"rsp1a\"|channel=\"psk20\"|mode=\"RTTY\"|variant=\"45.45/"
                  "170\"|" + place + "kind=\"spot\"|snr=12.3|call=\"Q1ABC\"|conf=0.95|grid=\"FN42\"|evidence=\"DE\"",
                  head + "mode=\"WEFAX\"|" + place + "kind=\"wefax-image\"|snr=12.3|lines=1200|path=\"/tmp/fax.png\"",
              }));
}

// Text a JTTY decoder printed, from whatever a transmitter sent: a reader that splits the file
// with Unicode's line rules (Python's str.splitlines()) still finds one record a line, and each
// gives the text back whole.
TEST(JournalSink, DecodedTextWithUnicodeLineBreaksStaysOneRecordALine) {
    TempDir dir;
    sig::JournalSink sink((dir / "journal.jsonl").string());
    // Each text carries code points that Unicode line splitting treats as line breaks, or
    // direction controls; the sink must escape all of them.
    const std::string texts[] = {"CQ\xC2\x85" "DE Q1ABC", "CQ\xE2\x80\xA8\xE2\x80\xA9" "DE Q2XYZ",
                                 "CQ \xE2\x80\xAE" "CBA1Q ED\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9"};
    for (const std::string& text : texts) {
        sig::Event e = event(sig::EventKind::TEXT);
        e.mode = sig::Mode::JTTY;
        e.text = text;
        sink.on_event(channel(), e);
    }
    // splitlines() cuts at U+0085, U+2028 and U+2029, so an unescaped one would split a record and
    // make json.loads fail. Each text is printed as hex so the bytes compare exactly.
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines():\n"
        "    print(json.loads(line)['text'].encode('utf-8').hex())\n";
    const ProcessResult result = run_process({kPython, "-c", script, (dir / "journal.jsonl").string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The expected output is built from the same strings: two lowercase hex digits per byte and
    // one line per record.
    std::string expected;
    for (const std::string& text : texts) {
        for (const char c : text) {
            char hex[3];
            // The cast through unsigned char stops bytes of 0x80 and above from sign-extending
            // into ffffffxx.
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            expected += hex;
        }
        expected += '\n';
    }
    EXPECT_EQ(result.out, expected);
}

// The Python writer sends 50 records of over 3000 bytes, each in 700-byte writes with sleeps in
// between, while holding LOCK_EX. A sink write that ignored the lock would land between those
// pieces and break a line.
TEST(JournalSink, RecordsNeverMixWithAnotherProcessWritingUnderTheLock) {
    TempDir dir;
    const fs::path journal = dir / "journal.jsonl";
    // Another process appends its own records to the same file, each in pieces, under the
    // exclusive lock, pausing inside it, while two sinks of ours write all along.
    const std::string writer =
        "import fcntl, json, sys, os, time\n"
        "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)\n"
        "for n in range(50):\n"
        "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "    data = (json.dumps({'other': n, 'pad': 'y' * 3000}) + '\\n').encode()\n"
        "    for k in range(0, len(data), 700):\n"
        "        os.write(fd, data[k:k + 700])\n"
        "        time.sleep(0.001)\n"
        "    fcntl.flock(fd, fcntl.LOCK_UN)\n";
    // Set once the outside process has exited; the writer threads keep going until then.
    std::atomic<bool> other_done{false};
    ProcessResult other;
    std::thread process([&] {
        other = run_process({kPython, "-c", writer, journal.string()});
        other_done = true;
    });

    sig::JournalSink first(journal.string());
    sig::JournalSink second(journal.string());
    std::atomic<std::uint32_t> written[2] = {0, 0};
    auto write = [&](sig::JournalSink& sink, std::uint32_t base, std::atomic<std::uint32_t>& count) {
        // Each thread writes at least 200 records and keeps writing until the other process is
        // done, so our writes overlap its whole run.
        while (!other_done.load() || count < 200) {
            sig::Event e = event(sig::EventKind::TEXT);
            // track encodes the writing sink (base 0 or 1000000) and its sequence number. The
            // check can then find every record of each sink, with none lost or duplicated.
            e.track = base + count;
            e.text = std::string(300, 'x');
            sink.on_event(channel(), e);
            ++count;
        }
    };
    std::thread a([&] { write(first, 0, written[0]); });
    std::thread b([&] { write(second, 1000000, written[1]); });
    a.join();
    b.join();
    process.join();
    ASSERT_EQ(other.exit_status, 0) << other.err;

    // Splitting on '\n' and dropping the last, empty piece leaves exactly the records. Every line
    // must parse, each sink's tracks must form 0..n-1, and the other process's records must come
    // in order 0..49.
    const std::string script =
        "import json, sys\n"
        "tracks, others = [], []\n"
        "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "    r = json.loads(line)\n"
        "    if 'other' in r: others.append(r['other'])\n"
        "    else: assert r['text'] == 'x' * 300; tracks.append(r['track'])\n"
        "a = sorted(t for t in tracks if t < 1000000)\n"
        "b = sorted(t - 1000000 for t in tracks if t >= 1000000)\n"
        "print(a == list(range(len(a))), b == list(range(len(b))), len(a), len(b), others == list(range(50)))\n";
    const ProcessResult check = run_process({kPython, "-c", script, journal.string()});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    // The counts Python found must equal the counts each thread kept.
    EXPECT_EQ(check.out, "True True " + std::to_string(written[0].load()) + " " + std::to_string(written[1].load()) +
                             " True\n");
}

// The journal locked by another holder (another open file description, as another process
// would have it) for as long as this object lives.
class ForeignLock {
public:
    // A separate open() gives a separate open file description, so this flock conflicts with the
    // sink's as another process's would. O_CREAT makes the file if it is absent, and the flock
    // call blocks until the lock is granted. The constructor throws if either step fails.
    explicit ForeignLock(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    }
    ~ForeignLock() { release(); }
    // Closing the descriptor drops the flock. Resetting to -1 makes a second call, such as the
    // destructor after an explicit release, do nothing.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST(JournalSink, WaitsForAnotherWritersLock) {
    TempDir dir;
    const fs::path journal = dir / "journal.jsonl";
    // The sink is built before the file exists; ForeignLock's O_CREAT then makes it.
    sig::JournalSink sink(journal.string());
    ForeignLock lock(journal);
    const auto start = std::chrono::steady_clock::now();
    // on_event blocks on the lock in this thread while the helper thread lets go after 300 ms.
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        lock.release();
    });
    testing::internal::CaptureStderr();
    sink.on_event(channel(), event(sig::EventKind::LOST));
    const auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    // A wait shorter than the sink's lock limit is not a failure, so nothing is printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 250 ms rather than 300 allows for clock and thread-start slack, since start is taken before
    // the helper thread runs.
    EXPECT_GE(waited, 250ms);  // it did wait for the lock
    EXPECT_EQ(file_text(journal), sig::format_journal_record(channel(), event(sig::EventKind::LOST)) + "\n");
}

// A full disk (a file size limit: the write that reaches it is cut short, like one that fills
// the disk): the record cut short is taken back off, so every line stays a whole record, and
// the failure is said once. Once there is room again the journal says what it dropped, and
// the next run appends after the whole records.
TEST(JournalSink, AFullDiskLeavesOnlyWholeRecords) {
    TempDir dir;
    const fs::path journal = dir / "journal.jsonl";
    sig::Event text = event(sig::EventKind::TEXT);
    text.text = std::string(200, 'x');
    // The exact size of one record, newline included, sets the file size limit below.
    const std::string record = sig::format_journal_record(channel(), text) + "\n";
    // A temporary sink writes one record first, standing in for an earlier run.
    sig::JournalSink(journal.string()).on_event(channel(), text);  // an earlier run's record

    sig::JournalSink sink(journal.string());
    testing::internal::CaptureStderr();
    {
        // Room for one more record and half of the next.
        const FileSizeLimit full(2 * record.size() + record.size() / 2);
        // The limit is 2.5 records. The earlier record and one more fit; the third write is cut
        // after half a record and taken back off. The two events after it are refused too, so the
        // first failed record plus the two before the limit goes, together with the one failing
        // inside the loop, give 4 dropped.
        for (int n = 0; n < 5; ++n) sink.on_event(channel(), text);
    }
    // Four failed records, one message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Signal journal " + journal.string() + ": write: File too large\n");
    EXPECT_EQ(file_text(journal), record + record);
    EXPECT_EQ(decode_with_python(journal).size(), 2u);

    testing::internal::CaptureStderr();
    // The limit ended with its scope, so this record is written and the dropped count is reported
    // with it.
    sink.on_event(channel(), text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Signal journal " + journal.string() + ": writing again; 4 record(s) dropped\n");
    // A new sink appends after the whole records: 2 + 1 + 2 gives the 5 records checked below.
    sig::JournalSink next_run(journal.string());
    for (int n = 0; n < 2; ++n) next_run.on_event(channel(), text);
    EXPECT_EQ(decode_with_python(journal).size(), 5u);
    EXPECT_EQ(file_text(journal), record + record + record + record + record);
}

// The journal locked by another process until it is stopped.
class LockingProcess {
public:
    // The child opens the journal, takes LOCK_EX, prints "locked" to stderr and sleeps. The
    // constructor waits up to 30 s for that text, so the test only starts once the lock is really
    // held, and throws if it never appears.
    explicit LockingProcess(const fs::path& journal)
        : process_({kPython, "-c",
                    "import fcntl, os, sys, time\n"
                    "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)\n"
                    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                    "sys.stderr.write('locked\\n')\n"
                    "sys.stderr.flush()\n"
                    "time.sleep(3600)\n",
                    journal.string()},
                   environment_with({}), "/dev/null") {
        if (!process_.wait_for_error_text("locked\n", 30s))
            throw std::runtime_error("the locking process did not lock: " + process_.errors());
    }
    // SIGTERM ends the child; its lock goes when the kernel closes its descriptor.
    void release() { process_.stop(SIGTERM); }

private:
    BackgroundProcess process_;
};

// Another process holds the journal for as long as it likes: one event waits for it, the
// events after it do not (analysis keeps its pace), and once it lets go the journal takes
// records again and says what it dropped. A later hold is a new outage: waited for once and
// said once more.
TEST(JournalSink, ALockHeldForEverCostsOneWaitNotOnePerEvent) {
    TempDir dir;
    const fs::path journal = dir / "journal.jsonl";
    // The message names the sink's lock limit of 1000 ms.
    const std::string held = "Signal journal " + journal.string() +
                             ": lock: another writer held the journal for more than 1000 ms; records are dropped "
                             "without waiting until it lets go\n";
    auto sink = std::make_unique<sig::JournalSink>(journal.string());
    {
        LockingProcess other(journal);
        testing::internal::CaptureStderr();
        // Only the first of the 12 events waits out the limit and times out; the other 11 are
        // dropped at once. All 12 are counted, lock_timeouts is 1 and the message is printed once.
        for (int n = 0; n < 12; ++n) sink->on_event(channel(), event(sig::EventKind::LOST));
        EXPECT_EQ(sink->lock_timeouts(), 1u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), held);
        other.release();
    }
    testing::internal::CaptureStderr();
    // The first record after the lock goes reports all 12 dropped. The file holds only this
    // record, since none of the LOST events reached it.
    sink->on_event(channel(), event(sig::EventKind::TEXT));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Signal journal " + journal.string() + ": writing again; 12 record(s) dropped\n");
    EXPECT_EQ(file_text(journal), sig::format_journal_record(channel(), event(sig::EventKind::TEXT)) + "\n");

    {
        // A second hold is a new outage: it costs one more wait, lock_timeouts reaches 2 and the
        // message is printed again.
        LockingProcess other(journal);
        testing::internal::CaptureStderr();
        for (int n = 0; n < 3; ++n) sink->on_event(channel(), event(sig::EventKind::LOST));
        EXPECT_EQ(sink->lock_timeouts(), 2u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), held);
        other.release();
    }
    // Records still dropped when the sink goes are said then.
    testing::internal::CaptureStderr();
    // Destroying the sink reports the records still dropped, without "writing again".
    sink.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Signal journal " + journal.string() + ": 3 record(s) dropped\n");
}

// Said once, then counted: the failure when it starts, the records it cost when the journal
// takes records again (or when the sink goes).
TEST(JournalSink, AFailureIsPrintedOnceUntilARecordIsWrittenAgain) {
    TempDir dir;
    // The directory "later" does not exist yet, so opening fails with ENOENT; the sink does not
    // make the directory.
    const fs::path journal = dir / "later" / "journal.jsonl";
    auto sink = std::make_unique<sig::JournalSink>(journal.string());
    const std::string said = "Signal journal " + journal.string() + ": ";
    const std::string failure = said + "No such file or directory\n";

    testing::internal::CaptureStderr();
    for (int n = 0; n < 3; ++n) sink->on_event(channel(), event(sig::EventKind::LOST));
    // Three failed records, one message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failure);

    fs::create_directory(dir / "later");
    testing::internal::CaptureStderr();
    sink->on_event(channel(), event(sig::EventKind::DETECTED));
    // After recovery a second write prints nothing more.
    sink->on_event(channel(), event(sig::EventKind::DETECTED));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "writing again; 3 record(s) dropped\n");
    EXPECT_EQ(file_text(journal), sig::format_journal_record(channel(), event(sig::EventKind::DETECTED)) + "\n" +
                                      sig::format_journal_record(channel(), event(sig::EventKind::DETECTED)) + "\n");

    // Removing the directory starts a new outage. Its failure is printed once more, and its two
    // lost records are reported when the sink is destroyed.
    fs::remove_all(dir / "later");
    testing::internal::CaptureStderr();
    sink->on_event(channel(), event(sig::EventKind::LOST));
    sink->on_event(channel(), event(sig::EventKind::LOST));
    sink.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failure + said + "2 record(s) dropped\n");
}

// Failure state belongs to each sink. Although the two fail alternately three times, each prints
// its own single line.
TEST(JournalSink, EachSinkReportsItsOwnFailure) {
    TempDir dir;
    sig::JournalSink one((dir / "a" / "j").string());
    sig::JournalSink two((dir / "b" / "j").string());
    testing::internal::CaptureStderr();
    for (int n = 0; n < 3; ++n) {
        one.on_event(channel(), event(sig::EventKind::LOST));
        two.on_event(channel(), event(sig::EventKind::LOST));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Signal journal " + (dir / "a" / "j").string() + ": No such file or directory\n" +
                  "Signal journal " + (dir / "b" / "j").string() + ": No such file or directory\n");
}

TEST(JournalSink, WritesOnlyIntoARegularFile) {
    TempDir dir;
    const fs::path target = dir / "target.jsonl";
    { std::ofstream(target) << "kept\n"; }
    // The link points at a real file. "Too many levels of symbolic links" is ELOOP's text, which
    // opening with O_NOFOLLOW gives when the name is a link.
    fs::create_symlink(target, dir / "link.jsonl");
    fs::create_directory(dir / "directory");
    // Two FIFOs cover both cases. With no reader, a plain open for writing would block. With a
    // reader, the open would succeed and bytes would reach the reader.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "read-fifo").c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open without a writer present.
    const int reader = ::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    struct Case {
        fs::path path;
        std::string failure;
    };
    const Case cases[] = {
        {dir / "link.jsonl", "Too many levels of symbolic links"},  // a planted link is not followed
        {dir / "directory", "Is a directory"},
        {dir / "fifo", "not a regular file"},       // no reader: refused before it is opened, no wait
        {dir / "read-fifo", "not a regular file"},    // a reader: refused before a byte is written
        {"/dev/null", "not a regular file"},
    };
    for (const Case& c : cases) {
        sig::JournalSink sink(c.path.string());
        testing::internal::CaptureStderr();
        std::promise<void> returned;
        std::future<void> done = returned.get_future();
        // on_event runs in its own thread, so a blocked open shows up as a timeout rather than
        // hanging the test.
        std::thread writer([&] {
            sink.on_event(channel(), event(sig::EventKind::LOST));
            returned.set_value();
        });
        // A blocked open never returns by itself; the limit only has to outlast a loaded machine.
        if (done.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "writing to " << c.path << " blocked";
            // A blocked open of a FIFO returns once a reader comes.
            const int unblock = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (unblock >= 0) ::close(unblock);
        } else {
            writer.join();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Signal journal " + c.path.string() + ": " + c.failure + "\n");
    }
    char byte;
    // A non-blocking read gives 0 with no writer and -1 with no data; either means no byte reached
    // the reader.
    EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing reached the FIFO's reader
    ::close(reader);
    // The file behind the link keeps its text.
    EXPECT_EQ(file_text(target), "kept\n");
}

// The journal's name made, for a while, a hard link to the PID file, locked as a daemon locks it:
// each record is refused without the file being opened, so the PID file keeps its text and its
// lock, and the records are counted until the name leads to a journal again.
TEST(JournalSink, AnotherFileOfTheRunAtItsNameIsRefusedWithoutBeingOpened) {
    TempDir dir;
    const fs::path journal = dir / "events.jsonl";
    const fs::path pid_file = dir.write_file("norvane.pid", "norvane 1\n");
    // The run's files by kind and option name. reopened_file_check builds from them the check the
    // sink makes before each write.
    const std::vector<RunFile> files = {{RunFile::Kind::pid_file, "--pid-file", pid_file.string()},
                                        {RunFile::Kind::signal_journal, "--signal-journal", journal.string()}};
    // This process holds the PID file's lock as a daemon would; lock_owner later confirms it is
    // still held.
    const UniqueFd pid = lock_as_a_daemon(pid_file);
    ASSERT_GE(pid.get(), 0);
    sig::JournalSink sink(journal.string(),
                          reopened_file_check(files, RunFile::Kind::signal_journal, "--signal-journal", journal.string()));
    const std::string said = "Signal journal " + journal.string() + ": ";

    // The hard link makes the journal's name lead to the PID file's inode.
    fs::create_hard_link(pid_file, journal);
    testing::internal::CaptureStderr();
    sink.on_event(channel(), event(sig::EventKind::LOST));
    sink.on_event(channel(), event(sig::EventKind::LOST));
    // Two refused records, one message naming both options.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "--pid-file and --signal-journal refer to the same file\n");
    EXPECT_EQ(lock_owner(pid_file), ::getpid());

    // Once the link is removed, the next record makes a new journal and reports the 2 records
    // refused before.
    fs::remove(journal);
    testing::internal::CaptureStderr();
    sink.on_event(channel(), event(sig::EventKind::DETECTED));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "writing again; 2 record(s) dropped\n");
    EXPECT_EQ(file_text(journal), sig::format_journal_record(channel(), event(sig::EventKind::DETECTED)) + "\n");
    EXPECT_EQ(lock_owner(pid_file), ::getpid());
    // The PID file was never written: its text and its lock are unchanged.
    EXPECT_EQ(file_text(pid_file), "norvane 1\n");
}

// A journal no record could reach is refused in the journal's own words, before the run writes
// anything; what the refused name leads to is left alone, and nothing is made.
TEST(JournalPath, RefusedInTheJournalsOwnWordsWithoutTouchingAnything) {
    TempDir dir;
    // UnwritableNames supplies a link, a dangling link, a FIFO, the link's target and a name that
    // must stay absent.
    const UnwritableNames names(dir.path(), ".jsonl");
    const fs::path kept = dir.write_file("kept.jsonl", "{\"an\":\"earlier record\"}\n");
    struct Case {
        fs::path path;
        std::string why;  // empty: accepted
    };
    // check_journal_path throws with the message shown, and error_of returns that message, or an
    // empty string when nothing is thrown. A dangling link is refused like a live one, a path
    // under /proc is refused as a kernel file system, and an existing journal or a path under
    // directories not yet made is accepted.
    for (const Case& c : {
             Case{names.link, "Too many levels of symbolic links"},
             Case{names.dangling, "Too many levels of symbolic links"},
             Case{names.fifo, "not a regular file"},
             Case{"/proc/norvane-events.jsonl", "on a kernel file system, which holds no files"},
             Case{kept, ""},
             Case{dir / "state" / "norvane" / "events.jsonl", ""},
         }) {
        const std::string expected = c.why.empty() ? "" : "Signal journal " + c.path.string() + ": " + c.why;
        EXPECT_EQ(error_of([&] { sig::check_journal_path(c.path.string()); }), expected);
    }
    // Checking changes nothing: the target keeps its text, no file is made, the earlier journal is
    // untouched and no missing directory is created.
    EXPECT_EQ(file_text(names.target), UnwritableNames::target_text);
    EXPECT_FALSE(fs::exists(names.nowhere));
    EXPECT_EQ(file_text(kept), "{\"an\":\"earlier record\"}\n");
    EXPECT_FALSE(fs::exists(dir / "state"));
}

}  // namespace
