/*
 * Works out how many CPUs this process can really use. The count starts from the scheduler's
 * affinity mask, falls back to the hardware count, and is then lowered to the cgroup quota if
 * there is one. The result is at least 1.
 */
#include "common/os/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace kavo::os {

std::optional<unsigned> cpus_of_quota(std::string_view cpu_max) {
    // "max 100000" (no quota) or "<quota> <period>" in microseconds.
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos || cpu_max.substr(0, space) == "max") return std::nullopt;
    std::uint64_t quota = 0, period = 0;
    const std::string_view q = cpu_max.substr(0, space);
    std::string_view p = cpu_max.substr(space + 1);
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.remove_suffix(1);
    // Parsing must reach the end of the field, so trailing characters reject the line.
    if (std::from_chars(q.data(), q.data() + q.size(), quota).ptr != q.data() + q.size()) return std::nullopt;
    if (std::from_chars(p.data(), p.data() + p.size(), period).ptr != p.data() + p.size()) return std::nullopt;
    // Also catches an empty or overflowing number, which leaves its variable at 0.
    if (quota == 0 || period == 0) return std::nullopt;
    // Rounded up: 150000 over 100000 gives 2 CPUs, 50000 over 100000 gives 1.
    return static_cast<unsigned>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

unsigned usable_cpus() {
    unsigned n = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(std::max(CPU_COUNT(&set), 0));
    if (n == 0) n = std::max(std::thread::hardware_concurrency(), 1u);
    // A container's CPU quota (cgroup v2) caps the time we get, whatever the mask says.
    std::ifstream cpu_max("/sys/fs/cgroup/cpu.max");
    std::string line;
    // Without a readable file the count stands as it is.
    if (cpu_max && std::getline(cpu_max, line)) {
        if (auto quota = cpus_of_quota(line)) n = std::min(n, *quota);
    }
    return n;
}

}  // namespace kavo::os
