/*
 * Reads this process's resident memory from /proc/self/statm. Parsing works on plain text, apart
 * from the file access, and a failed open, an exception or a malformed field gives 0.
 */
#include "kavo_embedder_lib/api/stats.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace kavo::api {

// For "1200 350 90" the loop stops after "1200" and "350", and the result is 350 * 4096 = 1433600.
std::uint64_t resident_bytes_from_statm(std::string_view statm) noexcept {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view fields[2];
    std::size_t found = 0, i = 0;
    while (found < 2 && i < statm.size()) {
        while (i < statm.size() && is_space(statm[i])) ++i;
        std::size_t start = i;
        while (i < statm.size() && !is_space(statm[i])) ++i;
        if (i > start) fields[found++] = statm.substr(start, i - start);
    }
    if (found < 2) return 0;
    std::string_view rss = fields[1];
    // from_chars accepts no plus sign, so one is dropped here; a lone "+" then ends as 0.
    if (!rss.empty() && rss.front() == '+') rss.remove_prefix(1);
    std::uint64_t pages = 0;
    auto [end, ec] = std::from_chars(rss.data(), rss.data() + rss.size(), pages);
    if (ec != std::errc() || end != rss.data() + rss.size() || rss.empty()) return 0;
    return pages * 4096;  // the page size is taken as 4096, not asked from the system
}

std::uint64_t get_process_memory() noexcept {
    // Building the string may throw, which would terminate the process if it left this noexcept
    // function.
    try {
        std::ifstream in("/proc/self/statm");
        if (!in) return 0;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return resident_bytes_from_statm(text);
    } catch (...) {
        return 0;
    }
}

}  // namespace kavo::api
