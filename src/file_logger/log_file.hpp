#pragma once
// One open log file with its write buffer and its size as far as the writer knows.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo::file_logger {

class LogFile {
public:
    // Opens `path` for appending (created with mode 0666 before the umask).
    static std::error_code open(const std::string& path, std::size_t buffer_size, LogFile& out);

    LogFile() = default;
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();  // flushes what is buffered, then closes

    // Buffer `data`, writing through when the buffer would overflow.
    std::error_code append(std::string_view data);
    // Write out the buffer. On failure the unwritten bytes stay buffered.
    std::error_code flush();
    std::error_code sync();
    void close() noexcept;

    std::uint64_t size() const noexcept { return size_; }
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    std::error_code write_all(const char* data, std::size_t len, std::size_t& written);

    int fd_ = -1;
    std::string buffer_;
    std::size_t capacity_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace kavo::file_logger
