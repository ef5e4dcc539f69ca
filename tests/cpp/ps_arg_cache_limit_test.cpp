#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/trace.h"
#include "platform/freebsd/ps_arg_cache_limit.h"
#include "platform/freebsd/title_room.h"

namespace {

// A kernel whose limit is `kernel_width` bytes wide (0: the read fails). Like
// FreeBSD's, it refuses a buffer narrower than its value with ENOMEM.
std::uint64_t kernel_limit = 0;
std::size_t kernel_width = 0;

int fake_sysctlbyname(const char *name, void *value, std::size_t *size, const void *new_value,
                      std::size_t /*new_size*/) {
    if (std::strcmp(name, "kern.ps_arg_cache_limit") != 0 || new_value != nullptr ||
        kernel_width == 0) {
        errno = ENOENT;
        return -1;
    }
    if (*size < kernel_width) {
        errno = ENOMEM;
        return -1;
    }
    unsigned char bytes[16] = {};
    if (kernel_width == sizeof(std::uint32_t)) {
        const auto narrow = static_cast<std::uint32_t>(kernel_limit);
        std::memcpy(bytes, &narrow, sizeof narrow);
    } else {
        std::memcpy(bytes, &kernel_limit, sizeof kernel_limit);
    }
    std::memcpy(value, bytes, kernel_width);
    *size = kernel_width;
    return 0;
}

struct Read {
    std::size_t limit;
    std::string trace;
};

Read read_limit(std::uint64_t limit, std::size_t width) {
    kernel_limit = limit;
    kernel_width = width;
    testing::internal::CaptureStderr();
    const std::size_t read = read_ps_arg_cache_limit(fake_sysctlbyname, std::strlen("python3.13"));
    std::fflush(stderr);
    return {read, testing::internal::GetCapturedStderr()};
}

const std::string FALLBACK =
    "[ZNV]: can't read kern.ps_arg_cache_limit: titles are cut to fit 256 bytes\n";

}  // namespace

TEST(PsArgCacheLimit, IsReadAtTheKernelsWidth) {
    for (const std::uint64_t limit : {128u, 256u, 1024u}) {
        EXPECT_EQ(read_limit(limit, 8).limit, limit);
        EXPECT_EQ(read_limit(limit, 4).limit, limit);
    }
    // All eight bytes are the value's, not four of them.
    EXPECT_EQ(read_limit(0x1'0000'0080u, 8).limit, 0x1'0000'0080u);
    // The trace says the limit read and the room it leaves beside the name
    // (on unless ZNV_DEBUG was set, or an earlier test in this process decided).
    setenv("ZNV_DEBUG", "1", 0);
    const std::string line =
        "[ZNV]: kern.ps_arg_cache_limit is 128 bytes: titles are cut to fit 103 bytes beside "
        "the program name\n";
    EXPECT_EQ(read_limit(128, 4).trace, znv_tracing() ? line : "");
}

TEST(PsArgCacheLimit, AFailedReadKeepsTheDefaultAndSaysSo) {
    for (const std::size_t width : {0u, 2u, 16u}) {
        const Read read = read_limit(1024, width);
        EXPECT_EQ(read.limit, DEFAULT_PS_ARG_CACHE_LIMIT) << width;
        EXPECT_EQ(read.trace, znv_tracing() ? FALLBACK : "") << width;
    }
}

TEST(PsArgCacheLimit, TitlesAreCutToTheLimitRead) {
    const std::string title(255, 'a');
    const std::size_t name = std::strlen("python3.13");
    // Lowered: `python3.13: ` and the title's first 103 bytes fill the 116
    // bytes the kernel keeps.
    EXPECT_EQ(title_cut(title.c_str(), read_limit(128, 8).limit, name), 103u);
    EXPECT_EQ(title_cut(title.c_str(), read_limit(128, 4).limit, name), 103u);
    // Raised: the longest title is handed over whole.
    EXPECT_EQ(title_cut(title.c_str(), read_limit(1024, 8).limit, name), 255u);
}
