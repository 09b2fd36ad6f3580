/*
 * Checks that resident memory is the second statm field times the page size (512 * 4096 =
 * 2097152), and 0 when that field is missing or malformed.
 */
#include <string>

#include <gtest/gtest.h>

#include "kavo_embedder_lib/api/stats.hpp"

using kavo::api::resident_bytes_from_statm;

TEST(ProcessMemory, SecondStatmFieldTimesPageSize) {
    EXPECT_EQ(resident_bytes_from_statm("1000 512 30 1 0 200 0\n"), 2097152u);
    EXPECT_EQ(resident_bytes_from_statm("1000 +512 30"), 2097152u);
    EXPECT_EQ(resident_bytes_from_statm("1000"), 0u);
    EXPECT_EQ(resident_bytes_from_statm(""), 0u);
    EXPECT_EQ(resident_bytes_from_statm("1000 12x 3"), 0u);
    EXPECT_EQ(resident_bytes_from_statm("1000 -5 3"), 0u);
    // Reads the live process, so only a nonzero result can be expected.
    EXPECT_GT(kavo::api::get_process_memory(), 0u);
}
