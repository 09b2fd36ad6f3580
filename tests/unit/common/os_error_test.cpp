/*
 * Checks that an error number and a system or generic error code all give the system's message
 * followed by the number, while a code of another category gives its message alone. The expected
 * numbers and wording are those of Linux.
 */
#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/os_error.hpp"

namespace {

TEST(OsError, OperatingSystemCodesCarryTheirNumber) {
    EXPECT_EQ(kavo::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(kavo::os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
    EXPECT_EQ(kavo::os_error_text(std::make_error_code(std::errc::io_error)), "Input/output error (os error 5)");
    // A code of another category has no operating-system number to show.
    const auto broken = std::make_error_code(std::future_errc::broken_promise);
    EXPECT_EQ(kavo::os_error_text(broken), broken.message());
    EXPECT_EQ(kavo::os_error_text(broken).find("os error"), std::string::npos);
}

}  // namespace
