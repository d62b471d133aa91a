#include "Talkweft/Log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "TestSupport.hpp"

namespace talkweft {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(LogTests, LineIsUTCTimestampBlankTextAndLineFeed) {
    auto when = parseISO8601("2026-12-09T08:55:47Z");
    ASSERT_TRUE(when);
    EXPECT_EQ(Log::formatLine(*when + std::chrono::milliseconds(900), "hotkeys: release recovered by poll"),
              "2026-12-09T08:55:47Z hotkeys: release recovered by poll\n");
    EXPECT_EQ(Log::formatLine(*when, "a\nb"), "2026-12-09T08:55:47Z a\nb\n");  // nothing escaped
}

TEST(LogTests, WritesFromManyThreadsLandWholeInTheLogFile) {
    EXPECT_EQ(Log::url(), testing::testRoot() / "log" / "talkweft.log");
    EXPECT_TRUE(fs::is_directory(Log::url().parent_path()));
    testing::LogMark mark;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) Log::write("test: thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = mark.since();
    int lines = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 100);
    // Every line: ISO 8601 UTC time in whole seconds, one blank, the text.
    const std::regex form(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ test: thread \d line \d+\n){100})");
    EXPECT_TRUE(std::regex_match(text, form)) << text.substr(0, 200);
    EXPECT_NE(text.find("Z test: thread 3 line 24\n"), std::string::npos);
    // Per thread, lines keep their order.
    EXPECT_LT(text.find("thread 1 line 3\n"), text.find("thread 1 line 4\n"));
}

TEST(LogTests, FirstLineCreatesAPrivateFile) {
    TempDir dir;
    LogFile log(dir.path() / "talkweft.log");
    log.append("first\n");
    log.append("second\n");
    EXPECT_EQ(readFile(log.file()), "first\nsecond\n");
    struct stat st {};
    ASSERT_EQ(stat(log.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogTests, FirstLineRotatesOnlyAFileLargerThanTheLimit) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    for (const Case& c : {Case{1'999'999, false}, Case{2'000'000, false}, Case{2'000'001, true}, Case{2'500'000, true}}) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const fs::path file = dir.path() / "talkweft.log";
        const fs::path older = dir.path() / "talkweft.1.log";
        writeFile(file, "");
        fs::resize_file(file, c.size);
        writeFile(older, "ancient\n");
        LogFile log(file);
        log.append("fresh\n");
        if (c.rotates) {
            EXPECT_EQ(readFile(file), "fresh\n");
            EXPECT_EQ(fs::file_size(older), c.size);  // the old generation was replaced
        } else {
            EXPECT_EQ(fs::file_size(file), c.size + 6);
            EXPECT_EQ(readFile(older), "ancient\n");
        }
    }
}

// The size is checked before the first line and then before every 200th: a file that grew past
// the limit in between is rotated at the next check, not at the next line.
TEST(LogTests, TheSizeIsCheckedEveryTwoHundredLines) {
    TempDir dir;
    const fs::path file = dir.path() / "talkweft.log";
    LogFile log(file);
    log.append("first\n");  // line 0: checked, nothing to rotate yet
    fs::resize_file(file, LogFile::ROTATE_ABOVE + 1);
    for (int line = 1; line < 200; ++line) log.append("ab\n");
    EXPECT_FALSE(fs::exists(LogFile::rotatedPath(file))) << "lines 1 to 199 do not check the size";
    EXPECT_EQ(fs::file_size(file), LogFile::ROTATE_ABOVE + 1 + 199 * 3);
    log.append("next\n");  // line 200: checked and rotated first
    EXPECT_EQ(readFile(file), "next\n");
    EXPECT_EQ(fs::file_size(LogFile::rotatedPath(file)), LogFile::ROTATE_ABOVE + 1 + 199 * 3);

    // Exactly the limit at a check stays.
    fs::resize_file(file, LogFile::ROTATE_ABOVE - 199 * 2);
    for (int line = 201; line <= 400; ++line) log.append("x\n");
    EXPECT_EQ(fs::file_size(file), LogFile::ROTATE_ABOVE + 2) << "line 400 met exactly the limit";
}

TEST(LogTests, ALongTextIsWrittenWhole) {
    testing::LogMark mark;
    const std::string text = "test: " + std::string(100'000, 'z') + "\nsecond line";
    Log::write(text);
    EXPECT_NE(mark.since().find("Z " + text + "\n"), std::string::npos) << mark.since().size();
}

// A text from outside (a probe of a 30 MB field, a window's 4 MB class) keeps its start within
// the bound, never split inside a character, and says how much was cut.
TEST(LogTests, ATextBeyondTheBoundKeepsItsStartAndSaysHowMuchWasCut) {
    auto when = parseISO8601("2026-12-09T08:55:47Z");
    ASSERT_TRUE(when);
    const std::string stamp = "2026-12-09T08:55:47Z ";
    const std::size_t MAX = Log::MAX_TEXT_BYTES;
    const std::string atBound(MAX, 'z');
    const std::string huge = "probe subject=x\n" + std::string(30 << 20, 'f');
    const std::string straddling = std::string(MAX - 1, 'a') + "\xC3\xA9" + "b";
    const struct {
        std::string text, expected;
    } cases[] = {
        {atBound, stamp + atBound + "\n"},
        {huge, stamp + huge.substr(0, MAX) + "[\u2026 " + std::to_string(huge.size() - MAX) + " bytes cut]\n"},
        {straddling, stamp + std::string(MAX - 1, 'a') + "[\u2026 3 bytes cut]\n"},
    };
    for (const auto& c : cases) EXPECT_TRUE(Log::formatLine(*when, c.text) == c.expected) << c.text.size();

    testing::LogMark mark;
    Log::write(huge);
    const std::string written = mark.since();
    EXPECT_LT(written.size(), MAX + 100);
    EXPECT_NE(written.find(" bytes cut]\n"), std::string::npos) << written.substr(written.size() - 50);
}

TEST(LogTests, UnwritableFolderLosesTheLineWithoutLeavingAnything) {
    // The log's folder is a plain file: nothing can be created in it.
    TempDir dir;
    const fs::path blocker = dir.path() / "logs";
    writeFile(blocker, "not a folder\n");
    LogFile log(blocker / "talkweft.log");
    EXPECT_NO_THROW(log.append("lost\n"));
    EXPECT_EQ(readFile(blocker), "not a folder\n");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
    // Once the folder can be written, the next line starts the file; the lost one stays lost.
    fs::remove(blocker);
    fs::create_directory(blocker);
    log.append("kept\n");
    EXPECT_EQ(readFile(blocker / "talkweft.log"), "kept\n");
}

}  // namespace
}  // namespace talkweft
