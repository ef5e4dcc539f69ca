// The window Linux describes for this test process itself.

#include <gtest/gtest.h>

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>

#include "own_kernel_bounds.h"
#include "platform/initial_stack.h"

TEST(InitialStack, HoldsThisProcessesStringsAsTheKernelRecordsThem) {
    const auto bounds = own_kernel_bounds();
    ASSERT_TRUE(bounds);
    const auto stack = znv_platform_initial_stack();
    ASSERT_TRUE(stack);
    // From the argument area's first byte to the executable's name above
    // the environment strings.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(stack->floor) + 1, bounds->arg_start);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(stack->top), getauxval(AT_EXECFN));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(stack->environment), bounds->env_start);
    EXPECT_LE(bounds->env_end, getauxval(AT_EXECFN));
}
