// Two files of a run compared while one of them appears: an audio channel's recording is created
// by its delivery thread, the picture directory by the first picture, at any moment between the
// lookups of a comparison. The lookups here make that moment come where the case says.
#include "core/run_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using Change = std::function<void()>;

Change make_file(fs::path path)
{
    return [path] {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    };
}

Change make_directory(fs::path path)
{
    return [path] { ASSERT_TRUE(fs::create_directory(path)) << path; };
}

Change remove_file(fs::path path)
{
    return [path] { ASSERT_TRUE(fs::remove(path)) << path; };
}

Change make_link(fs::path target, fs::path link)
{
    return [target, link] { fs::create_symlink(target, link); };
}

// A change made just before the `nth` lookup of `path` (spelled exactly so) that comes after the
// previous step's change.
struct Step {
    std::string path;
    int nth;
    Change change;
};

// file_identity, with the steps' changes made in between, in order.
class InterleavedLookup {
public:
    explicit InterleavedLookup(std::vector<Step> steps) : steps_(std::move(steps)) {}

    std::optional<FileIdentity> operator()(fs::path const& path)
    {
        if (made_ < steps_.size() && path == steps_[made_].path && ++seen_ == steps_[made_].nth) {
            steps_[made_].change();
            ++made_;
            seen_ = 0;
        }
        return file_identity(path);
    }
    std::size_t made() const { return made_; }

private:
    std::vector<Step> steps_;
    std::size_t made_ = 0;
    int seen_ = 0;
};

RunFile channel_wav(char const* id, std::string path)
{
    return {RunFile::Kind::channel_wav, std::string("the WAV file of audio channel ") + id, std::move(path)};
}

RunFile pictures(std::string path) { return {RunFile::Kind::pictures, "--wefax-images", std::move(path)}; }

std::string const same_wav =
    "The WAV file of audio channel a and the WAV file of audio channel b refer to the same file";
std::string const in_pictures =
    "The WAV file of audio channel b lies in --wefax-images, where the program saves its pictures; choose another "
    "directory";

struct RaceCase {
    char const* name;
    std::vector<Change> before;  // what exists before the comparison
    RunFile first;
    RunFile second;
    std::vector<Step> steps;
    std::string refusal;  // empty: no clash
};

void PrintTo(RaceCase const& c, std::ostream* out) { *out << c.name; }

// Runs in a directory of its own, so that the paths can be spelled relative to it.
class RunFilesClashRace : public testing::TestWithParam<RaceCase> {
protected:
    RunFilesClashRace() : old_(fs::current_path()) { fs::current_path(dir.path()); }
    ~RunFilesClashRace() override { fs::current_path(old_); }

    TempDir dir;
    fs::path old_;
};

TEST_P(RunFilesClashRace, IsFoundWhateverAppearsBetweenTheLookups)
{
    RaceCase const& c = GetParam();
    for (Change const& change : c.before)
        change();
    InterleavedLookup lookup(c.steps);
    std::optional<std::string> const clash =
        run_files_clash(c.first, c.second, [&lookup](fs::path const& path) { return lookup(path); });
    EXPECT_EQ(clash.value_or(""), c.refusal);
    EXPECT_EQ(lookup.made(), c.steps.size()) << "every change came between two lookups";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFilesClashRace,
    testing::Values(
        // The ADD of a second channel on the recording of the first, as its thread creates it.
        RaceCase{"recording_appears", {}, channel_wav("a", "a.wav"), channel_wav("b", "a.wav"),
                 {{"a.wav", 2, make_file("a.wav")}}, same_wav},
        RaceCase{"recording_appears_other_spelling", {}, channel_wav("a", "a.wav"), channel_wav("b", "./x/../a.wav"),
                 {{"./x/../a.wav", 1, make_file("a.wav")}}, same_wav},
        RaceCase{"recording_appears_behind_a_link", {make_link("a.wav", "link.wav")}, channel_wav("a", "a.wav"),
                 channel_wav("b", "link.wav"), {{"link.wav", 1, make_file("a.wav")}}, same_wav},
        RaceCase{"link_to_a_recording_that_appears", {make_link("b.wav", "link.wav")}, channel_wav("a", "link.wav"),
                 channel_wav("b", "b.wav"), {{"b.wav", 1, make_file("b.wav")}}, same_wav},
        RaceCase{"recording_removed", {make_file("a.wav")}, channel_wav("a", "a.wav"), channel_wav("b", "./a.wav"),
                 {{"./a.wav", 1, remove_file("a.wav")}}, same_wav},
        // Its directory first, then the file, each between other lookups.
        RaceCase{"directory_then_recording_appear", {}, channel_wav("a", "new/a.wav"), channel_wav("b", "./new/a.wav"),
                 {{"./new/a.wav", 1, make_directory("new")}, {"new/a.wav", 1, make_file("new/a.wav")}}, same_wav},
        RaceCase{"another_recording_appears", {}, channel_wav("a", "a.wav"), channel_wav("b", "b.wav"),
                 {{"b.wav", 1, make_file("a.wav")}}, ""},
        RaceCase{"another_directory_appears", {}, channel_wav("a", "new/a.wav"), channel_wav("b", "new/b.wav"),
                 {{"new/b.wav", 1, make_directory("new")}}, ""},
        // The picture directory, made level by level for the first picture.
        RaceCase{"picture_directory_appears", {}, pictures("pics"), channel_wav("b", "./pics/b.wav"),
                 {{"./pics", 1, make_directory("pics")}}, in_pictures},
        RaceCase{"picture_directory_appears_level_by_level", {}, pictures("img/fax"),
                 channel_wav("b", "./img/fax/b.wav"),
                 {{"./img/fax", 1, make_directory("img")}, {"img/fax", 1, make_directory("img/fax")}}, in_pictures},
        RaceCase{"another_picture_directory_appears", {}, pictures("pics"), channel_wav("b", "./other/b.wav"),
                 {{"./other", 1, make_directory("pics")}}, ""}),
    [](testing::TestParamInfo<RaceCase> const& info) { return info.param.name; });

// A channel added while the run goes on, whose WAV path is a link to a file of the run that is
// not made yet (a journal before its first record, a database before its first write): opening
// through the link would make that file.
TEST(SameFileRefusal, FollowsALinkToAFileNotMadeYet)
{
    TempDir dir;
    fs::create_directory(dir / "logs");
    fs::create_symlink("../events.jsonl", dir / "logs/journal.wav");
    fs::create_symlink("h.db-wal", dir / "wal.wav");
    fs::create_symlink("logs/free.wav", dir / "free.wav");
    std::vector<RunFile> const files = {
        {RunFile::Kind::signal_journal, "--signal-journal", (dir / "events.jsonl").string()},
        {RunFile::Kind::history, "--history-db", (dir / "h.db").string()},
        {RunFile::Kind::database_side_file, "the side file h.db-wal of --history-db", (dir / "h.db-wal").string()}};

    EXPECT_EQ(same_file_refusal(files, channel_wav("j", (dir / "logs/journal.wav").string())).value_or(""),
              "--signal-journal and the WAV file of audio channel j refer to the same file");
    EXPECT_EQ(same_file_refusal(files, channel_wav("w", (dir / "wal.wav").string())).value_or(""),
              "The side file h.db-wal of --history-db and the WAV file of audio channel w refer to the same file");
    EXPECT_EQ(same_file_refusal(files, channel_wav("f", (dir / "free.wav").string())), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "events.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "h.db-wal"));
}

}  // namespace
