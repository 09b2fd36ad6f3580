#include <gtest/gtest.h>

#include <optional>

#include "common/os/usable_cpus.hpp"

namespace {

using kavo::os::cpus_of_quota;

TEST(CpuQuota, ReadsCgroupCpuMaxRoundingUp) {
    struct Case {
        const char* line;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},  // no quota
        {"200000 100000\n", 2u},         // two whole CPUs
        {"150000 100000", 2u},           // one and a half: the second is partly ours
        {"50000 100000\n", 1u},          // never below one
        {"0 100000", std::nullopt},      // nonsense
        {"abc 100000", std::nullopt},    // not a number
        {"100000", std::nullopt},        // no period
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(cpus_of_quota(c.line), c.cpus);
    }
}

}  // namespace
