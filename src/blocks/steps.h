#pragma once

#include <Python.h>

// The awaitable that `async with` gets from a block's __aenter__ (when
// `exc_info` is null) or __aexit__ (with its three arguments): awaited, it
// calls the block's __enter__ or __exit__ and is done, never suspending.
PyObject *make_step(PyTypeObject *type, PyObject *block, PyObject *exc_info);

extern PyType_Spec step_spec;
