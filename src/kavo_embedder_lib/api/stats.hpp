#pragma once
#include <cstdint>
#include <string_view>

namespace kavo::api {

// Resident memory of this process in bytes (statm's second field times 4096);
// 0 when it cannot be read.
std::uint64_t get_process_memory() noexcept;

// The same computation over a statm text; exposed for tests.
std::uint64_t resident_bytes_from_statm(std::string_view statm) noexcept;

}  // namespace kavo::api
