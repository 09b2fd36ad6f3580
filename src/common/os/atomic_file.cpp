/*
 * Replaces a file in one step by filling a temporary neighbour and renaming it into place. Both
 * names are resolved against the same directory descriptor, so the rename stays within one
 * directory. Creating, writing, flushing, closing and renaming must happen in that order.
 */
#include "common/os/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/os/unique_fd.hpp"

namespace kavo::os {

std::string random_suffix() {
    std::uint64_t r = 0;
    // A short read counts as failure too.
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        // Without the system's randomness the name still must not exist yet
        // (O_EXCL, mkdir), which is what keeps links out.
        static std::atomic<std::uint64_t> counter{0};
        // The counter sets apart calls within one process, the pid those of different processes.
        r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return fmt::format("{:016x}", r);
}

Result<void, FileStepError> write_file_atomically(int dir_fd, const std::string& name, std::string_view content,
                                                  mode_t mode) {
    const std::string tmp = name + ".tmp-" + random_suffix();
    const auto failed = [&](const char* what, int err) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return std::unexpected(FileStepError{what, tmp, err});
    };
    {
        const UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // Nothing is unlinked here: with EEXIST the file at that name is not ours.
        if (!fd) return std::unexpected(FileStepError{"Cannot create", tmp, errno});
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            if (n <= 0) return failed("Cannot write", n < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(n);
        }
        // Flushed before the rename, or a crash could leave the name on incomplete content.
        if (::fsync(fd.get()) != 0) return failed("Cannot flush", errno);
    }
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
        // Saved first, because unlinkat may overwrite errno.
        const int err = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return std::unexpected(FileStepError{"Cannot rename to", name, err});
    }
    return {};
}

}  // namespace kavo::os
