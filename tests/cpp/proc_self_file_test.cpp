#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/proc_self_file.h"

namespace {

// A file read in these pieces, "" for a read a signal cut off (EINTR); then
// its end, or a read failing with `end_errno`. A read after that is a fault
// of the reader's, failed with EBADF so that it cannot go on for ever.
std::vector<std::string> pieces;
std::size_t next = 0;
int end_errno = 0;

ssize_t fake_read(int /*fd*/, void *buffer, std::size_t size) {
    const std::size_t at = next++;
    if (at < pieces.size() && pieces[at].empty()) {
        errno = EINTR;
        return -1;
    }
    if (at < pieces.size()) {  // errno left as it was
        const std::size_t n = std::min(pieces[at].size(), size);
        std::memcpy(buffer, pieces[at].data(), n);
        return static_cast<ssize_t>(n);
    }
    errno = at > pieces.size() ? EBADF : end_errno;
    return at > pieces.size() || end_errno != 0 ? -1 : 0;
}

std::optional<std::string> read_file(std::vector<std::string> file, int error = 0) {
    pieces = std::move(file);
    next = 0;
    end_errno = error;
    errno = EINTR;  // stale, from earlier code
    char buffer[64];
    const auto read = read_to_end(3, buffer, sizeof buffer, fake_read);
    return read ? std::optional<std::string>(*read) : std::nullopt;
}

}  // namespace

TEST(ProcSelfFile, ReadsOnWhereASignalCutAReadOff) {
    EXPECT_EQ(read_file({"12 (py", "thon) R 1"}), "12 (python) R 1");
    EXPECT_EQ(read_file({"", "12 (py", "", "", "thon) R 1", ""}), "12 (python) R 1");
    EXPECT_EQ(read_file({"", ""}), "");  // an empty file, read as one
    EXPECT_EQ(read_file({std::string(40, 'a'), std::string(40, 'b')}),
              std::string(40, 'a') + std::string(24, 'b'));  // as much as the buffer holds
    EXPECT_EQ(read_file({"12 (py", ""}, EIO), std::nullopt);
    EXPECT_EQ(errno, EIO);
}
