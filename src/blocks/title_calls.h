#pragma once

#include <Python.h>

// How a registry reads and writes its title: through the extension's own
// getter and setter (getzentrave and setzentrave, or the thread-title pair),
// called in C. The blocks so share the one title store the extension keeps,
// and no Python code runs in a call.
struct TitleCalls {
    PyObject *get = nullptr;  // borrowed from the module state, which owns them
    PyObject *set = nullptr;
};

// Checks that the extension's function `name` is the C function it must be,
// taking no arguments (a getter) or a title (a setter), and returns it; raises
// otherwise.
PyObject *title_function(PyObject *extension, const char *name, bool takes_title);

// The current title, as a str that can be set again; raises when it cannot
// (bytes that are not UTF-8: a command line or a name given by other code).
PyObject *title_read(const TitleCalls &calls);

// Sets the title in `args`, a 1-tuple, raising what the setter raises for it.
int title_write(const TitleCalls &calls, PyObject *args);
