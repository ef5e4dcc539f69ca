#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

// Reads the decimal number at the head of `text`, as the kernel writes
// numbers in /proc and its release, and drops it from `text`. Null, with
// `text` as it was, when no number of that type starts there.
template <class Number>
std::optional<Number> take_decimal(std::string_view &text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}
