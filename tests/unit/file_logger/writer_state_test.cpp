/*
 * Drives WriterState directly against real files in a temporary directory, without a queue or a
 * clock. write_record returns a value that tests false on success, and its bytes may stay in
 * memory for a while. The tests therefore read a file after flush_all or after something has
 * closed it: eviction at the open-file limit, rotation at the size limit, or destruction of the
 * state. The remaining reads expect an empty file, to show that bytes are still buffered.
 */
#include "file_logger/writer_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "file_logger/source_path.hpp"
#include "test_support.hpp"

namespace kavo::file_logger {
namespace {

using logtest::read_file;
using logtest::TempDir;

// The 4096-byte buffer is far larger than what these tests write, so bytes reach a file only by a
// flush or a close, not because the buffer filled up.
WriterLimits limits(std::size_t max_open, std::uint64_t max_size, std::uint32_t generations) {
    return WriterLimits{.buffer_size = 4096,
                        .max_open_files = max_open,
                        .max_file_size = max_size,
                        .max_rotated_files = generations,
                        .fsync = false};
}

TEST(WriterState, CreatesMissingDirectoriesAndBuffersUntilFlushed) {
    TempDir dir;
    WriterState state(limits(4, 1 << 20, 8));
    const std::string path = (dir.path() / "a/b/c/12-14.log").string();
    ASSERT_FALSE(state.write_record(path, "one\n"));
    // The file is created when it is opened for the first record, before any of its bytes are
    // written.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path), "");  // still in the write buffer
    state.flush_all();
    EXPECT_EQ(read_file(path), "one\n");
}

TEST(WriterState, AppendsToAnExistingFile) {
    TempDir dir;
    const std::string path = (dir.path() / "12-14.log").string();
    {
        WriterState state(limits(4, 1 << 20, 8));
        ASSERT_FALSE(state.write_record(path, "first\n"));
    }  // closing flushes
    // A new state knows nothing of the earlier one, so keeping "first" depends on opening the file
    // for append rather than truncating it.
    WriterState state(limits(4, 1 << 20, 8));
    ASSERT_FALSE(state.write_record(path, "second\n"));
    state.flush_all();
    EXPECT_EQ(read_file(path), "first\nsecond\n");
}

TEST(WriterState, OpeningAboveTheLimitClosesTheLeastRecentlyUsedAfterFlushingIt) {
    TempDir dir;
    WriterState state(limits(3, 1 << 20, 8));
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ASSERT_FALSE(state.write_record(p("a.log"), "a1\n"));
    ASSERT_FALSE(state.write_record(p("b.log"), "b1\n"));
    ASSERT_FALSE(state.write_record(p("c.log"), "c1\n"));
    // A write to a file that is already open must also move it to the front; otherwise a, opened
    // first, would be the one closed for d.
    ASSERT_FALSE(state.write_record(p("a.log"), "a2\n"));  // a is now the most recent, b the least
    EXPECT_EQ(state.open_files(), 3u);

    ASSERT_FALSE(state.write_record(p("d.log"), "d1\n"));
    EXPECT_EQ(state.open_files(), 3u);
    EXPECT_FALSE(state.is_open(p("b.log")));
    EXPECT_EQ(read_file(p("b.log")), "b1\n");  // flushed when closed
    EXPECT_EQ(read_file(p("a.log")), "");      // still buffered
    // Most recent first, so the next file to be closed is at the back.
    EXPECT_EQ(state.recently_used(), (std::list<std::string>{p("d.log"), p("a.log"), p("c.log")}));

    // Writing to the closed file again reopens it and appends.
    ASSERT_FALSE(state.write_record(p("b.log"), "b2\n"));
    // Reopening b needs a place too, and c was at the back of the list.
    EXPECT_FALSE(state.is_open(p("c.log")));
    state.flush_all();
    EXPECT_EQ(read_file(p("b.log")), "b1\nb2\n");
}

TEST(WriterState, OpenFileLimitOfZeroStillWritesEachRecord) {
    TempDir dir;
    WriterState state(limits(0, 1 << 20, 8));
    const std::string a = (dir.path() / "a.log").string();
    const std::string b = (dir.path() / "b.log").string();
    ASSERT_FALSE(state.write_record(a, "a\n"));
    ASSERT_FALSE(state.write_record(b, "b\n"));
    // The file being written has to be open, so a limit of 0 acts like 1: opening b closes a.
    EXPECT_EQ(state.open_files(), 1u);
    state.flush_all();
    EXPECT_EQ(read_file(a), "a\n");
    EXPECT_EQ(read_file(b), "b\n");
}

TEST(WriterState, ReachingTheSizeLimitRotatesGenerationsAndDropsTheOldest) {
    TempDir dir;
    constexpr std::uint32_t GENERATIONS = 3;
    const std::string path = (dir.path() / "s/12-14.log").string();
    // The size limit is 10 bytes and each line has 5, so lines l1, l3, l5 and l7 each trigger a
    // rotation: four in all, one more than the generations kept.
    WriterState state(limits(4, 10, GENERATIONS));

    // Each 5-byte line; the second one of a file brings it to 10 bytes and rotates it.
    for (int i = 0; i < 8; ++i) {
        ASSERT_FALSE(state.write_record(path, "l" + std::to_string(i) + "-x\n"));
    }
    // Files: l6,l7 -> .1; l4,l5 -> .2; l2,l3 -> .3; l0,l1 deleted when .3 was pushed out.
    EXPECT_FALSE(std::filesystem::exists(path));
    // Rotation follows the write that reaches the limit instead of waiting for the next record, so
    // after l7 there is neither an open file nor one under the plain name.
    EXPECT_FALSE(state.is_open(path));
    EXPECT_EQ(read_file(rotated_path(path, 1)), "l6-x\nl7-x\n");
    EXPECT_EQ(read_file(rotated_path(path, 2)), "l4-x\nl5-x\n");
    EXPECT_EQ(read_file(rotated_path(path, 3)), "l2-x\nl3-x\n");
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 4)));

    // The next record starts a fresh file.
    ASSERT_FALSE(state.write_record(path, "new\n"));
    state.flush_all();
    EXPECT_EQ(read_file(path), "new\n");
}

TEST(WriterState, SizeCountsWhatTheFileAlreadyHeld) {
    TempDir dir;
    const std::string path = (dir.path() / "12-14.log").string();
    { std::ofstream(path) << "123456789"; }
    WriterState state(limits(4, 10, 1));
    // The 9 bytes already there plus 1 make 10, which reaches the limit. Counting only the bytes
    // written by this state would give 1 and no rotation.
    ASSERT_FALSE(state.write_record(path, "x"));
    // Read without flush_all: rotating closes the file, and that writes out the buffered "x".
    EXPECT_EQ(read_file(rotated_path(path, 1)), "123456789x");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriterState, NoGenerationsKeptMeansTheFileIsOnlyClosed) {
    TempDir dir;
    const std::string path = (dir.path() / "12-14.log").string();
    WriterState state(limits(4, 4, 0));
    // Four bytes reach the limit of 4. With no generation to move the file to, it keeps its name
    // and content, and only the handle goes.
    ASSERT_FALSE(state.write_record(path, "abcd"));
    EXPECT_FALSE(state.is_open(path));
    EXPECT_EQ(read_file(path), "abcd");
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 1)));
}

TEST(WriterState, FailureToCreateTheDirectoryIsAnErrorAndLaterRecordsStillWork) {
    TempDir dir;
    // A regular file where a directory level should be (this also binds root).
    { std::ofstream(dir.path() / "blocker") << "file"; }
    WriterState state(limits(4, 1 << 20, 8));
    // True means an error came back. The state must stay usable after it, which the next record
    // checks.
    EXPECT_TRUE(state.write_record((dir.path() / "blocker/x/12-14.log").string(), "lost\n"));
    const std::string ok = (dir.path() / "ok/12-14.log").string();
    EXPECT_FALSE(state.write_record(ok, "kept\n"));
    state.flush_all();
    EXPECT_EQ(read_file(ok), "kept\n");
}

}  // namespace
}  // namespace kavo::file_logger
