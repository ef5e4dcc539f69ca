#pragma once

#include <Python.h>

// Registers, with os.register_at_fork, the handlers that hold the process
// blocks' lock across fork() and keep the rule in the child. Where the
// system has no fork() (os has no register_at_fork), registers nothing.
int watch_forks_for_blocks(PyObject *module);
