/*
 * Keeps a bounded set of log files open and sends each line to the right one. files_ finds a file
 * by path and lru_ orders the same paths by last use; each entry holds its list position, so both
 * must change together. write_record drives the rest: it finds or opens the file, appends, and
 * closes and rotates once the size limit is reached.
 */
#include "file_logger/writer_state.hpp"

#include <cstdio>
#include <filesystem>

#include "file_logger/source_path.hpp"

namespace kavo::file_logger {

WriterLimits WriterLimits::from(const LoggerConfig& config) noexcept {
    return WriterLimits{
        .buffer_size = config.buffer_size,
        .max_open_files = config.max_open_files,
        .max_file_size = config.max_file_size,
        .max_rotated_files = config.max_rotated_files,
        .fsync = config.fsync,
    };
}

WriterState::~WriterState() { close_all(); }

std::error_code WriterState::open_file(const std::string& path, OpenFile*& out) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has no parent, and creating an empty path would fail.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return ec;

    LogFile file;
    // Returning before either container is touched keeps files_ and lru_ in step after a failed
    // open.
    if (auto open_ec = LogFile::open(path, limits_.buffer_size, file)) return open_ec;
    lru_.push_front(path);
    auto [it, inserted] = files_.emplace(path, OpenFile{std::move(file), lru_.begin()});
    out = &it->second;
    evict_above_limit();
    return {};
}

void WriterState::evict_above_limit() {
    // The file just opened is at the front; it is never the one closed, even with a limit of 0.
    while (files_.size() > limits_.max_open_files && files_.size() > 1) {
        // Copied because pop_back() destroys the string that the erase still needs.
        const std::string victim = lru_.back();
        lru_.pop_back();
        files_.erase(victim);  // LogFile flushes and closes
    }
}

std::error_code WriterState::write_record(const std::string& path, std::string_view line) {
    OpenFile* entry = nullptr;
    if (auto it = files_.find(path); it != files_.end()) {
        entry = &it->second;
        // splice moves the node without copying it, so the stored lru_pos stays valid.
        lru_.splice(lru_.begin(), lru_, entry->lru_pos);
    } else if (auto ec = open_file(path, entry)) {
        return ec;
    }

    if (auto ec = entry->file.append(line)) return ec;

    // Checked after the append, so lines are not split: at a limit of 100, a file of 90 takes a
    // line of 20 and is closed at 110.
    if (entry->file.size() >= limits_.max_file_size) {
        // The list position lives inside the entry, so it has to be used before the entry is
        // erased.
        lru_.erase(entry->lru_pos);
        files_.erase(path);  // flush and close
        if (limits_.max_rotated_files != 0) return rotate(path);
    }
    return {};
}

std::error_code WriterState::rotate(const std::string& path) {
    const std::uint32_t n = limits_.max_rotated_files;
    std::error_code ignored;
    std::filesystem::remove(rotated_path(path, n), ignored);
    for (std::uint32_t k = n - 1; k >= 1; --k) {
        const std::string from = rotated_path(path, k);
        if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, rotated_path(path, k + 1), ignored);
    }
    std::error_code ec;
    if (std::filesystem::exists(path, ignored)) std::filesystem::rename(path, rotated_path(path, 1), ec);
    return ec;
}

// Errors are dropped here, but the unwritten bytes stay buffered for the next flush.
void WriterState::flush_all() noexcept {
    for (auto& [path, entry] : files_) (void)entry.file.flush();
}

void WriterState::sync_all() noexcept {
    for (auto& [path, entry] : files_) (void)entry.file.sync();
}

void WriterState::close_all() noexcept {
    files_.clear();
    lru_.clear();
}

}  // namespace kavo::file_logger
