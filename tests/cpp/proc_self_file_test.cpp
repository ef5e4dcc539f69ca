#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/proc_self_file.h"

namespace {

// A file read in the pieces listed, "" for a signal cutting the read off
// (EINTR); past them the file ends, unless `then_errno` makes the next read
// fail. Any read after the end or the failure is a fault of the reader.
std::vector<std::string> pieces;
std::size_t next = 0;
int then_errno = 0;
int reads_after_the_end = 0;

ssize_t fake_read(int /*fd*/, void *buffer, std::size_t size) {
    if (next < pieces.size()) {
        const std::string &piece = pieces[next++];
        if (piece.empty()) {
            errno = EINTR;
            return -1;
        }
        const std::size_t n = std::min(piece.size(), size);
        std::memcpy(buffer, piece.data(), n);
        return static_cast<ssize_t>(n);  // errno left as it was
    }
    if (next++ > pieces.size()) {
        ++reads_after_the_end;
        errno = EBADF;  // stops a reader that would go on for ever
        return -1;
    }
    if (then_errno != 0) {
        errno = then_errno;
        return -1;
    }
    return 0;
}

std::optional<std::string> read_file(std::vector<std::string> file, int error = 0) {
    pieces = std::move(file);
    next = 0;
    then_errno = error;
    reads_after_the_end = 0;
    errno = EINTR;  // stale, from earlier code
    char buffer[64];
    const auto read = read_to_end(3, buffer, sizeof buffer, fake_read);
    EXPECT_EQ(reads_after_the_end, 0);
    return read ? std::optional<std::string>(*read) : std::nullopt;
}

}  // namespace

TEST(ProcSelfFile, ReadsOnWhereASignalCutAReadOff) {
    EXPECT_EQ(read_file({"12 (py", "thon) R 1"}), "12 (python) R 1");
    EXPECT_EQ(read_file({"", "12 (py", "", "", "thon) R 1", ""}), "12 (python) R 1");
    EXPECT_EQ(read_file({"", ""}), "");  // an empty file, read as one
    EXPECT_EQ(read_file({std::string(40, 'a'), std::string(40, 'b')}),
              std::string(40, 'a') + std::string(24, 'b'));  // as much as the buffer holds
}

TEST(ProcSelfFile, AFailedReadFailsWithItsErrno) {
    EXPECT_EQ(read_file({"12 (py", ""}, EIO), std::nullopt);
    EXPECT_EQ(errno, EIO);
}
