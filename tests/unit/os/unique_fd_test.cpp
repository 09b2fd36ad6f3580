#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "common/os/unique_fd.hpp"

namespace {

using kavo::os::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// Each descriptor is closed by exactly one owner, once: a number closed
// twice would, the second time, close whatever the system handed out under
// that number in between.
TEST(UniqueFd, ClosesItsDescriptorOnceWhicheverOwnerHoldsItLast) {
    int number = -1;
    {
        UniqueFd first(open_null());
        number = first.get();
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), number);
        {
            UniqueFd third;
            third = std::move(second);
            EXPECT_TRUE(is_open(number));
        }
        EXPECT_FALSE(is_open(number));
        // The number is free again and comes back for the next open; the
        // moved-from owners must leave it alone when they go.
        const int reused = open_null();
        ASSERT_EQ(reused, number);
    }
    EXPECT_TRUE(is_open(number));
    ::close(number);
}

TEST(UniqueFd, ResetClosesTheOldAndReleaseGivesUpWithoutClosing) {
    UniqueFd owner(open_null());
    const int old = owner.get();
    const int next = open_null();
    owner.reset(next);
    EXPECT_FALSE(is_open(old));
    EXPECT_EQ(owner.get(), next);

    const int taken = owner.release();
    EXPECT_EQ(taken, next);
    EXPECT_FALSE(owner);
    owner.reset();  // holds nothing: closes nothing
    EXPECT_TRUE(is_open(taken));
    ::close(taken);

    // Moving onto an owner closes what it held.
    UniqueFd target(open_null());
    const int replaced = target.get();
    target = UniqueFd(open_null());
    EXPECT_FALSE(is_open(replaced));
}

}  // namespace
