#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "kavo_embedder_lib/download/stderr_relay.hpp"

namespace {

using kavo::download::relay_lines;

// Feed `input` through a pipe and collect what is relayed.
std::vector<std::string> relayed(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([fd = fds[1], &input] {
        // Small writes, so lines arrive split across reads.
        for (std::size_t i = 0; i < input.size(); i += 3) {
            const std::size_t n = std::min<std::size_t>(3, input.size() - i);
            EXPECT_EQ(::write(fd, input.data() + i, n), static_cast<ssize_t>(n));
        }
        ::close(fd);
    });
    std::vector<std::string> lines;
    relay_lines(fds[0], [&](std::string_view line) { lines.emplace_back(line); });
    writer.join();
    ::close(fds[0]);
    return lines;
}

TEST(StderrRelay, SplitsTrimsAndStopsAtInvalidUtf8) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"progress redraws arrive as one line",
         "\r### 10%\r###### 20%\r#########100.0%\n",
         {"### 10%\r###### 20%\r#########100.0%"}},
        {"CRLF, blank lines and padding", "  first \r\n\r\n \t \nsecond\n", {"first", "second"}},
        {"last line without LF", "curl: (22) error\npartial tail", {"curl: (22) error", "partial tail"}},
        {"unicode spaces trimmed, inner kept", "\u3000a\u00a0b\u2003\n", {"a\u00a0b"}},
        {"stops at the first invalid line", "ok\nbad \xff byte\nnever\n", {"ok"}},
        {"overlong encoding is invalid", "ok\n\xc0\xaf\nnever\n", {"ok"}},
        {"invalid unterminated tail", "ok\n\xe2\x82", {"ok"}},
        {"nothing at all", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relayed(c.input), c.expected);
    }
}

TEST(StderrRelay, KeepsDrainingAfterItStopsRelaying) {
    // A writer that goes on after an invalid line must not meet a closed pipe
    // (curl would die of SIGPIPE): 1 MiB is far more than a pipe buffers.
    std::signal(SIGPIPE, SIG_IGN);  // a failed write shows up as EPIPE below
    std::string input = "\xff\n";
    input += std::string(1 << 20, 'x');
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    bool all_written = false;
    std::thread writer([fd = fds[1], &input, &all_written] {
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        all_written = off == input.size();
        ::close(fd);
    });
    std::size_t count = 0;
    relay_lines(fds[0], [&](std::string_view) { ++count; });
    ::close(fds[0]);
    writer.join();
    EXPECT_TRUE(all_written);
    EXPECT_EQ(count, 0u);
}

}  // namespace
