#pragma once
// How many CPUs this process may keep busy: what sizes the I/O threads, the
// inference threads and the runtime's shared thread pool.
#include <optional>
#include <string_view>

namespace kavo::os {

// CPUs this process may use: its affinity mask, capped by a cgroup CPU quota;
// at least 1.
unsigned usable_cpus();
// The CPUs a cgroup "cpu.max" line allows, rounded up; nothing when unlimited
// or unreadable.
std::optional<unsigned> cpus_of_quota(std::string_view cpu_max);

}  // namespace kavo::os
