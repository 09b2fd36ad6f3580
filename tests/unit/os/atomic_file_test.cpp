/*
 * Checks that write_file_atomically replaces a file as a whole or leaves the directory as it was.
 * Each test opens the directory, passes its descriptor with a bare file name, and then compares
 * the full listing, so a leftover temporary file shows up. The failure test forces errors at three
 * stages, renaming, writing and creating, and checks which step and which file name the error
 * reports.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "common/os/atomic_file.hpp"
#include "common/os/unique_fd.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kavo::os::UniqueFd;
using kavo::os::write_file_atomically;

// A set, because directory iteration has no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A failed open gives an empty UniqueFd, which the callers check before use.
UniqueFd open_dir(const fs::path& dir) { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNothingElse) {
    kavo_test::TempDir dir;
    const UniqueFd dir_fd = open_dir(dir.path());
    ASSERT_TRUE(dir_fd);
    // Longer than the new text, so an overwrite in place without truncation would leave a visible
    // tail.
    kavo_test::write_file(dir.path() / "record", "old content that is longer than the new");
    ASSERT_TRUE(write_file_atomically(dir_fd.get(), "record", "new", 0444));
    EXPECT_EQ(kavo_test::read_file(dir.path() / "record"), "new");
    EXPECT_EQ(fs::status(dir.path() / "record").permissions(), fs::perms(0444));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});
}

// Each failing step: the error names it, and no temporary file is left.
TEST(AtomicFile, AFailedWriteLeavesNoDebris) {
    kavo_test::TempDir dir;
    const UniqueFd dir_fd = open_dir(dir.path());
    ASSERT_TRUE(dir_fd);
    const std::regex temporary_name(R"(record\.tmp-[0-9a-f]{16})");
    {
        SCOPED_TRACE("rename over a directory");
        // A file cannot be renamed over a directory, so the write succeeds and only the last step
        // fails. The error then names the target, not the temporary file.
        fs::create_directories(dir.path() / "record" / "inside");
        auto written = write_file_atomically(dir_fd.get(), "record", "new", 0644);
        ASSERT_FALSE(written);
        EXPECT_STREQ(written.error().what, "Cannot rename to");
        EXPECT_EQ(written.error().name, "record");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});
        EXPECT_TRUE(fs::is_directory(dir.path() / "record" / "inside"));
        // Cleared because the next block expects an empty directory.
        fs::remove_all(dir.path() / "record");
    }
    {
        SCOPED_TRACE("write beyond the file size limit");
        // The limit makes write() fail with EFBIG instead of raising SIGXFSZ
        // while that is ignored; both are put back below.
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
        // without privileges. The 4096 bytes written below exceed it.
        small.rlim_cur = 1024;
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto written = write_file_atomically(dir_fd.get(), "record", std::string(4096, 'x'), 0644);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &previous, nullptr);
        // The checks come after the limit and the signal handler are restored, since a failed
        // ASSERT returns at once.
        ASSERT_FALSE(written);
        EXPECT_STREQ(written.error().what, "Cannot write");
        EXPECT_EQ(written.error().err, EFBIG);
        EXPECT_TRUE(std::regex_match(written.error().name, temporary_name)) << written.error().name;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    }
    {
        SCOPED_TRACE("no directory to create it in");
        // With -1 as the directory a relative name cannot be resolved, which gives EBADF. The
        // error still carries a temporary name, as that is what was to be created.
        auto written = write_file_atomically(-1, "record", "new", 0644);
        ASSERT_FALSE(written);
        EXPECT_STREQ(written.error().what, "Cannot create");
        EXPECT_EQ(written.error().err, EBADF);
        EXPECT_TRUE(std::regex_match(written.error().name, temporary_name)) << written.error().name;
    }
}

}  // namespace
