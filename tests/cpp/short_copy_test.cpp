#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/short_copy.h"

// Every count a title can have, at every alignment of the target: exactly the
// `count` bytes change. The source is a heap block of exactly `count` bytes,
// so a read past it is an error under AddressSanitizer.
TEST(ShortCopy, CopiesExactlyCountBytesAtEveryAlignment) {
    for (std::size_t count = 0; count <= 300; ++count) {
        std::vector<char> source(count);
        for (std::size_t i = 0; i < count; ++i) {
            source[i] = static_cast<char>('a' + (i * 7) % 26);
        }
        for (std::size_t shift = 0; shift < 8; ++shift) {
            std::string target(count + 16, '#');
            copy_short(target.data() + shift, source.data(), count);
            const std::string expected = std::string(shift, '#') +
                                         std::string(source.begin(), source.end()) +
                                         std::string(16 - shift, '#');
            ASSERT_EQ(target, expected) << "count " << count << ", shift " << shift;
        }
    }
}
