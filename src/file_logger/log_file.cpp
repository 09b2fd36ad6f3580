/*
 * Collects appended data in a buffer in front of a file descriptor. append() fills the buffer and
 * flush() empties it through write_all(), which copes with short writes. A negative fd_ means no
 * file is held, and size_ counts buffered bytes as well as written ones.
 */
#include "file_logger/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kavo::file_logger {

std::error_code LogFile::open(const std::string& path, std::size_t buffer_size, LogFile& out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno, std::system_category()};
    LogFile f;
    f.fd_ = fd;
    f.capacity_ = buffer_size;
    f.buffer_.reserve(buffer_size);
    struct stat st {};
    // An existing file is appended to, so the count starts at its present length, or at 0 if fstat
    // fails.
    f.size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out = std::move(f);
    return {};
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), capacity_(other.capacity_), size_(other.size_) {
    // Otherwise both objects would close the same descriptor.
    other.fd_ = -1;
    other.buffer_.clear();
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        // Flushes and closes the file held so far before its descriptor is overwritten.
        close();
        fd_ = other.fd_;
        buffer_ = std::move(other.buffer_);
        capacity_ = other.capacity_;
        size_ = other.size_;
        other.fd_ = -1;
        other.buffer_.clear();
    }
    return *this;
}

LogFile::~LogFile() { close(); }

void LogFile::close() noexcept {
    if (fd_ < 0) return;
    (void)flush();  // closing cannot report; what did not reach the file is lost either way
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

std::error_code LogFile::write_all(const char* data, std::size_t len, std::size_t& written) {
    written = 0;
    while (written < len) {
        const ssize_t n = ::write(fd_, data + written, len - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        // Retrying on 0 could loop forever, so it counts as an I/O error.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code LogFile::flush() {
    if (buffer_.empty() || fd_ < 0) return {};
    std::size_t written = 0;
    const std::error_code ec = write_all(buffer_.data(), buffer_.size(), written);
    // After a failure the unwritten tail stays buffered for the next flush.
    buffer_.erase(0, written);
    return ec;
}

// Reaches only data already written; call flush() first to include the buffer.
std::error_code LogFile::sync() {
    if (fd_ < 0) return {};
    return ::fsync(fd_) == 0 ? std::error_code{} : std::error_code{errno, std::system_category()};
}

// With capacity 100 and 80 bytes buffered, 30 more flush the 80 and are then buffered; 150 would
// be written directly after the flush, which keeps the order. If the flush fails, the new data is
// not taken.
std::error_code LogFile::append(std::string_view data) {
    if (buffer_.size() + data.size() > capacity_) {
        if (auto ec = flush()) return ec;
    }
    if (data.size() >= capacity_) {
        std::size_t written = 0;
        const std::error_code ec = write_all(data.data(), data.size(), written);
        // Counts what reached the file even when the write failed partway.
        size_ += written;
        return ec;
    }
    buffer_.append(data);
    size_ += data.size();
    return {};
}

}  // namespace kavo::file_logger
