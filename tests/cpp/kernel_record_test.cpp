// The record of this test process itself, read once and then kept.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "own_kernel_bounds.h"
#include "platform/linux/kernel_record.h"

TEST(KernelRecord, IsReadOnceAndKept) {
    const auto expected = own_kernel_bounds();
    ASSERT_TRUE(expected);
    const KernelRecord first = kernel_record();
    ASSERT_TRUE(first.bounds);
    EXPECT_EQ(first.bounds->arg_start, expected->arg_start);
    EXPECT_EQ(first.bounds->env_end, expected->env_end);

    // No file can be opened now: a second read of /proc/self/stat would fail.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const KernelRecord again = kernel_record();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(again.bounds) << again.missing;
    EXPECT_EQ(again.bounds->arg_start, first.bounds->arg_start);
    EXPECT_EQ(again.bounds->arg_end, first.bounds->arg_end);
    EXPECT_EQ(again.bounds->env_start, first.bounds->env_start);
    EXPECT_EQ(again.bounds->env_end, first.bounds->env_end);
}
