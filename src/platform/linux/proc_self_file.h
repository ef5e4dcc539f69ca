#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

// Reads up to `size` bytes of the file /proc/self/`name` into `buffer` with
// plain system calls (the interpreter may not be usable under the title lock).
// Returns what was read, or null with errno set when the file cannot be opened
// or read.
std::optional<std::string_view> read_proc_self(const char *name, char *buffer,
                                               std::size_t size);

// read(2)'s shape: read_proc_self passes the system call, unit tests one of
// their own.
using ReadCall = ssize_t (*)(int fd, void *buffer, std::size_t size);

// Reads `fd` through `read` until its end or until `size` bytes are in
// `buffer`, again where a signal cut a read off. Null with errno set when a
// read fails.
std::optional<std::string_view> read_to_end(int fd, char *buffer, std::size_t size,
                                            ReadCall read);
