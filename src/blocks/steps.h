#pragma once

#include <Python.h>

// What a block's __aenter__ or __aexit__ returns for `async with` to await,
// once it has entered or left: `result` (the result of __enter__ or
// __exit__, or null if that raised, then passed on) as an awaitable that is
// done at its first step. A result of None gives `done`, one step made with
// the type's tp_alloc and shared by every `async with`, which it never changes.
PyObject *done_step(PyTypeObject *type, PyObject *done, PyObject *result);

extern PyType_Spec step_layout;
