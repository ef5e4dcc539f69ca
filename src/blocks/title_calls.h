#pragma once

#include <Python.h>

#include <cstddef>

#include "common/title_size.h"
#include "module/title_api.h"

// How a registry reads and writes its title: the process title or the
// calling thread's name, through the extension's own store and hooks.
struct TitleCalls {
    const TitleApi *api = nullptr;
    bool thread = false;  // the calling thread's name
    // Borrowed from the module state: the extension's setter (setzentrave or
    // setthreadtitle), which raises its own exception for a title it refuses.
    PyObject *setter = nullptr;
};

// A title as read: terminated, `length` bytes.
struct TitleText {
    char text[TITLE_BUFFER_SIZE] = {};
    std::size_t length = 0;
};

// The UTF-8 text of a block's title, which the str `title` keeps. A title
// the setter would refuse (not a str, a NUL in it, a lone surrogate) raises
// what the setter raises for it.
int title_text(const TitleCalls &calls, PyObject *title, const char *&text, std::size_t &length);

// Reads the current title. Raises when it could not be set again, as the
// getter or the setter would: bytes that are not UTF-8 (a command line, or a
// name given by other code).
int title_read(const TitleCalls &calls, TitleText &out);

// Sets the terminated `text`, cut as the title store or the thread's name
// keeps it.
void title_write(const TitleCalls &calls, const char *text, std::size_t length);

// Has the extension find the first title, once, before the first process
// block takes its lock: finding it may run Python code (an import, io.open,
// audit hooks), which could run a block of its own.
void find_first_title(const TitleApi &api);

// Whether `now`, as read, is `text` as title_write keeps it.
bool title_reads_as(const TitleCalls &calls, const TitleText &now, const char *text,
                    std::size_t length);
