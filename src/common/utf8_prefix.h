#pragma once

#include <cstddef>
#include <cstring>

// The length of the prefix of `text`, longer than `limit` bytes, that
// utf8_prefix_within keeps.
std::size_t utf8_cut(const char *text, std::size_t limit);

// The length of the longest prefix of the terminated string `text`, `length`
// bytes long, that is at most `limit` bytes long and does not end inside a
// well-formed UTF-8 character. When the cut at `limit` falls inside such a
// character, the prefix stops before it; when the bytes there are not
// well-formed UTF-8, the cut stays at `limit`. Reads at most `limit + 3` bytes
// and never past the terminator. Inline: every title is cut here, and most
// need no cut.
inline std::size_t utf8_prefix_of(const char *text, std::size_t length, std::size_t limit) {
    return length <= limit ? length : utf8_cut(text, limit);
}

// The same for a text whose length is not known: it is measured up to
// `limit + 1` bytes.
inline std::size_t utf8_prefix_within(const char *text, std::size_t limit) {
    return utf8_prefix_of(text, strnlen(text, limit + 1), limit);
}
