#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>

// The title argument of a setter, by position or as title=: a str without a
// NUL character, as its terminated UTF-8 text and that text's length. Raises
// what the "s" format would, on the same input: TypeError, UnicodeEncodeError
// for a lone surrogate, ValueError for a NUL. Unlike "s", it keeps the length
// the interpreter already knows, so the title is not measured a second time.
// The benchmarks' floor parses with it too.
inline bool parse_title(PyObject *args, PyObject *kwargs, const char *const *keywords,
                        const char *&text, std::size_t &length) {
    PyObject *title = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U", keywords, &title)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(title, &size);
    if (utf8 == nullptr) {
        return false;
    }
    // The same check "s" makes: a NUL would end the C string early.
    if (std::strlen(utf8) != static_cast<std::size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    text = utf8;
    length = static_cast<std::size_t>(size);
    return true;
}
