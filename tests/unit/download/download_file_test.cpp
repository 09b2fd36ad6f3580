/*
 * Runs download_file against a fake curl and checks the returned result, the files left on disk,
 * the published progress and the descriptors the child inherits. A test serves content for URL
 * through the fixture, adjusts the fake curl through FAKE_CURL_ variables, calls download_file and
 * then looks at dest and its ".download" neighbour. FAST_POLL points the downloader at PROGRESS,
 * which outlives the individual tests, so a snapshot taken before a download starts can still show
 * the previous test's values.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "download_test_support.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/download/progress.hpp"

namespace download_test {
namespace {

using kavo::download::download_file;
using kavo::download::DownloadOptions;

// What the health document would read.
kavo::Guarded<kavo::download::DownloadProgress> PROGRESS;
// The 10 ms poll keeps the tests short and gives the progress test many samples. Calls made with
// these options publish into the one PROGRESS above.
const DownloadOptions FAST_POLL = [] {
    DownloadOptions options;
    options.poll_interval = std::chrono::milliseconds(10);
    options.progress = &PROGRESS;
    return options;
}();
const std::string URL = "https://models.test/org/repo/resolve/main/onnx/model.onnx";

class DownloadFileTest : public FakeCurlTest {
protected:
    // No test creates out/bge-small itself, so a successful download also relies on the missing
    // parent directories being made along the way. The last two path parts are what progress
    // reports as the current file.
    std::string dest() const { return (dir() / "out/bge-small/model.onnx").string(); }
};

TEST_F(DownloadFileTest, WritesThroughTheTemporaryFileAndReturnsTheDestination) {
    const std::string content(200000, 'm');
    serve(URL, content);
    // 200000 bytes in pieces of 32768 make six full pieces and a last one of 3392, so the
    // temporary file grows in steps.
    env_.set("FAKE_CURL_CHUNK", "32768");

    const auto result = download_file(URL, dest(), FAST_POLL);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, dest());
    EXPECT_EQ(read_file(dest()), content);
    // The temporary file is renamed to the destination, not copied, so nothing may remain under
    // the ".download" name.
    EXPECT_FALSE(fs::exists(dest() + ".download"));
    const auto p = PROGRESS.snapshot();
    EXPECT_EQ(p.current_file, "bge-small/model.onnx");
    // The final count has to be the full size even if curl ends between two polls.
    EXPECT_EQ(p.bytes_downloaded, content.size());
}

struct FailureCase {
    const char* name;
    // Sets up the case; `env` is undone when the case ends.
    std::function<void(DownloadFileTest&, ScopedEnv& env, const std::string& dest)> arrange;
    std::string expected_message;
    // Whether dest + ".download" still exists after the failure. It is true just for the rename
    // case, where curl had already succeeded.
    bool temporary_file_left;
};

TEST_F(DownloadFileTest, FailuresNameTheirCauseAndCleanUp) {
    // Order matters here: the HTTP error case needs URL to be unserved, and a later case's serve()
    // leaves its file under root() for the rest of the test. Keep that case first.
    const std::vector<FailureCase> cases = {
        {"http error", [](DownloadFileTest&, ScopedEnv&, const std::string&) {},  // nothing served: 404
         "Download failed for URL: " + URL, false},
        {"killed by a signal",
         [](DownloadFileTest& t, ScopedEnv& env, const std::string&) {
             t.serve(URL, std::string(100000, 'k'));
             env.set("FAKE_CURL_CHUNK", "1000");
             env.set("FAKE_CURL_KILL_SELF", "1");
         },
         "Download failed for URL: " + URL, false},
        {"destination is a directory",
         [](DownloadFileTest& t, ScopedEnv&, const std::string& dest) {
             t.serve(URL, "graph");
             // Writing a file below dest turns dest into a non-empty directory. Curl can still
             // write its output beside it, and the failure comes only at the rename.
             write_file(fs::path(dest) / "occupied", "x");
         },
         "Failed to rename temp file: Is a directory (os error 21)", true},
        {"no curl on PATH",
         [](DownloadFileTest& t, ScopedEnv& env, const std::string&) {
             // PATH is replaced, not extended, so neither the fake curl nor one installed on the
             // machine can be found.
             fs::create_directories(t.dir() / "empty_bin");
             env.set("PATH", (t.dir() / "empty_bin").string());
         },
         "curl execution failed: No such file or directory (os error 2)", false},
        {"curl not executable",
         [](DownloadFileTest& t, ScopedEnv& env, const std::string&) {
             write_file(t.dir() / "bad_bin/curl", "#!/bin/sh\nexit 0\n");
             // The script is valid but has no execute bit, so starting it fails with error 13
             // instead of the error 2 of a missing program.
             fs::permissions(t.dir() / "bad_bin/curl", fs::perms::owner_read | fs::perms::owner_write);
             env.set("PATH", (t.dir() / "bad_bin").string());
         },
         "curl execution failed: Permission denied (os error 13)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that a changed PATH or FAKE_CURL_ variable is put back
        // before the next case starts.
        ScopedEnv case_env;
        // A directory per case keeps leftovers apart. The case names contain spaces, so these
        // paths do too.
        const std::string dest = (dir() / c.name / "model.onnx").string();
        c.arrange(*this, case_env, dest);

        const auto result = download_file(URL, dest, FAST_POLL);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.expected_message);
        EXPECT_EQ(fs::exists(dest + ".download"), c.temporary_file_left);
        // A plain existence check would not do, because in one case dest is a directory on
        // purpose.
        EXPECT_FALSE(fs::is_regular_file(dest));
    }
}

TEST_F(DownloadFileTest, ProgressFollowsTheTemporaryFileWhileCurlRuns) {
    const std::string content(64 * 1024, 'p');
    serve(URL, content);
    env_.set("FAKE_CURL_CHUNK", "4096");
    // 64 KiB in pieces of 4096 bytes makes 16 pieces. The delay stretches the transfer so that the
    // 10 ms poll and the 5 ms loop below can catch sizes in between.
    env_.set("FAKE_CURL_DELAY", "0.05");

    std::atomic<bool> done{false};
    std::thread downloader([&] {
        // EXPECT rather than ASSERT, so that done is set even when the download fails; otherwise
        // the loop below would never end.
        EXPECT_TRUE(download_file(URL, dest(), FAST_POLL));
        done = true;
    });
    std::set<std::uint64_t> seen;
    std::string file_seen;
    while (!done) {
        const auto p = PROGRESS.snapshot();
        seen.insert(p.bytes_downloaded);
        if (p.bytes_downloaded > 0) file_seen = p.current_file;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    downloader.join();

    EXPECT_EQ(file_seen, "bge-small/model.onnx");
    // The set holds distinct sizes. Zero and the full size prove nothing about sampling, and the
    // upper bound also drops a larger size left in PROGRESS by an earlier test, such as 200000.
    const auto partial =
        std::count_if(seen.begin(), seen.end(), [&](std::uint64_t b) { return b > 0 && b < content.size(); });
    EXPECT_GE(partial, 2) << "the size should have been sampled while curl was still writing";
    EXPECT_EQ(PROGRESS.snapshot().bytes_downloaded, content.size());
}

TEST_F(DownloadFileTest, CurlGetsOnlyStandardDescriptors) {
    // Descriptors opened without close-on-exec, like a listening socket that a
    // library created: curl must not hold them.
    const int plain_file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain_file, 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the kernel picks a free one and parallel test
    // runs do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    serve(URL, "data");
    env_.set("FAKE_CURL_FD_LOG", (dir() / "fds.log").string());

    const auto result = download_file(URL, dest(), FAST_POLL);
    ::close(plain_file);
    ::close(listener);

    // Both descriptors are closed before this point, because a failing ASSERT returns from the
    // test at once and would leak them.
    ASSERT_TRUE(result) << result.error().message();
    std::istringstream lines(read_file(dir() / "fds.log"));
    std::set<int> fds;
    std::string stderr_target;
    for (std::string line; std::getline(lines, line);) {
        // A line such as "2 -> pipe:[123]" gives 2, since stoi stops at the first character that
        // is not a digit. The target is the text after the arrow, "pipe:[123]".
        const int fd = std::stoi(line);
        fds.insert(fd);
        if (fd == 2) stderr_target = line.substr(line.find("-> ") + 3);
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << read_file(dir() / "fds.log");
    // Curl's stderr must lead into a pipe and not to the descriptor the test process itself has as
    // stderr.
    EXPECT_TRUE(stderr_target.starts_with("pipe:")) << stderr_target;
}

}  // namespace
}  // namespace download_test
