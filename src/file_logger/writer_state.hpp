#pragma once
// Everything the writer thread owns: the open files, most recently used first,
// and the limits that govern them. Only the writer thread touches it.
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "file_logger/config.hpp"
#include "file_logger/log_file.hpp"

namespace kavo::file_logger {

struct WriterLimits {
    std::size_t buffer_size;
    std::size_t max_open_files;
    std::uint64_t max_file_size;
    std::uint32_t max_rotated_files;
    bool fsync;

    static WriterLimits from(const LoggerConfig& config) noexcept;
};

class WriterState {
public:
    explicit WriterState(const WriterLimits& limits) : limits_(limits) {}
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;
    ~WriterState();  // flushes and closes every file

    // Append one line to `path`, opening (and creating) it on first use, closing the
    // least recently used file above the open-file limit and rotating at the size limit.
    std::error_code write_record(const std::string& path, std::string_view line);

    void flush_all() noexcept;
    void sync_all() noexcept;
    void close_all() noexcept;

    std::size_t open_files() const noexcept { return files_.size(); }
    bool is_open(const std::string& path) const { return files_.contains(path); }
    // Paths from most to least recently used.
    const std::list<std::string>& recently_used() const noexcept { return lru_; }

private:
    struct OpenFile {
        LogFile file;
        std::list<std::string>::iterator lru_pos;
    };

    std::error_code open_file(const std::string& path, OpenFile*& out);
    void evict_above_limit();
    std::error_code rotate(const std::string& path);

    const WriterLimits limits_;
    std::unordered_map<std::string, OpenFile> files_;
    std::list<std::string> lru_;
};

}  // namespace kavo::file_logger
