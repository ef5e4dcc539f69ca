// setzentrave._blocks: the blocks that title the process (`titled`) or the
// calling thread (`thread_titled`) while they run. They keep which blocks run
// and change the title in one call each, through the extension's own store
// (module/title_api.h), so that nothing Python runs (a signal handler, a
// finalizer) can come between.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>

#include "blocks/decorated.h"
#include "blocks/fork_hooks.h"
#include "blocks/state.h"
#include "blocks/steps.h"
#include "blocks/title_calls.h"
#include "blocks/titling.h"
#include "raii/py_mutex_guard.h"
#include "raii/py_ref.h"

namespace {

BlocksState &state_of(PyObject *module) {
    return *static_cast<BlocksState *>(PyModule_GetState(module));
}

int add_type(PyObject *module, PyType_Spec &layout, PyTypeObject *&type, bool exported) {
    type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &layout, nullptr));
    if (type == nullptr) {
        return -1;
    }
    return exported ? PyModule_AddType(module, type) : 0;
}

const TitleApi *title_api() {
    PyObject *interpreter = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *capsule = nullptr;
    if (interpreter == nullptr ||
        PyDict_GetItemStringRef(interpreter, TITLE_API_KEY, &capsule) < 0) {
        return nullptr;
    }
    PyRef held{capsule};
    if (capsule == nullptr) {
        PyErr_SetString(PyExc_ImportError, "_setzentrave offers no title store to the blocks");
        return nullptr;
    }
    return static_cast<const TitleApi *>(PyCapsule_GetPointer(capsule, TITLE_API_KEY));
}

// The extension's setter `name`, which must be its own C function.
PyObject *setter(PyObject *extension, const char *name) {
    PyRef function{PyObject_GetAttrString(extension, name)};
    if (!function) {
        return nullptr;
    }
    if (!PyCFunction_Check(function.get()) ||
        PyCFunction_GET_FLAGS(function.get()) != (METH_VARARGS | METH_KEYWORDS)) {
        PyErr_Format(PyExc_ImportError, "_setzentrave.%s is not the extension's own function",
                     name);
        return nullptr;
    }
    return function.release();
}

int blocks_exec(PyObject *module) {
    BlocksState &state = *new (PyModule_GetState(module)) BlocksState{};
    // Importing the extension offers its store (module/title_api.h).
    PyRef extension{PyImport_ImportModule("_setzentrave")};
    if (!extension) {
        return -1;
    }
    state.title_api = title_api();
    state.setzentrave = setter(extension.get(), "setzentrave");
    state.setthreadtitle = setter(extension.get(), "setthreadtitle");
    if (state.title_api == nullptr || state.setzentrave == nullptr ||
        state.setthreadtitle == nullptr) {
        return -1;
    }
    state.process.registry.calls = {state.title_api, false, state.setzentrave};
    state.entered = PyContextVar_New("setzentrave_entered", Py_None);
    state.thread_key = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (state.entered == nullptr || state.thread_key == nullptr) {
        return -1;
    }
    if (add_type(module, titled_layout, state.titled, true) < 0 ||
        add_type(module, thread_titled_layout, state.thread_titled, true) < 0 ||
        add_type(module, decorated_layout, state.decorated, false) < 0 ||
        add_type(module, step_layout, state.step, false) < 0 ||
        add_type(module, thread_blocks_layout, state.thread_blocks, false) < 0) {
        return -1;
    }
    state.done = state.step->tp_alloc(state.step, 0);
    if (state.done == nullptr) {
        return -1;
    }
    construct_by_vectorcall(state.titled);
    construct_by_vectorcall(state.thread_titled);
    return watch_forks_for_blocks(module);
}

int blocks_traverse(PyObject *module, visitproc visit, void *arg) {
    BlocksState &state = state_of(module);
    Py_VISIT(state.titled);
    Py_VISIT(state.thread_titled);
    Py_VISIT(state.decorated);
    Py_VISIT(state.step);
    Py_VISIT(state.done);
    Py_VISIT(state.thread_blocks);
    return 0;
}

int blocks_clear(PyObject *module) {
    BlocksState &state = state_of(module);
    Py_CLEAR(state.titled);
    Py_CLEAR(state.thread_titled);
    Py_CLEAR(state.decorated);
    Py_CLEAR(state.step);
    Py_CLEAR(state.done);
    Py_CLEAR(state.thread_blocks);
    return 0;
}

// Once the module goes (its interpreter ends), so do the blocks still
// running, which every thread left unended.
void blocks_free(void *module) {
    BlocksState &state = state_of(static_cast<PyObject *>(module));
    blocks_clear(static_cast<PyObject *>(module));
    registry_clear(state.process.registry);
    Py_CLEAR(state.setzentrave);
    Py_CLEAR(state.setthreadtitle);
    Py_CLEAR(state.entered);
    Py_CLEAR(state.thread_key);
}

PyModuleDef_Slot blocks_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(blocks_exec)},
    // The registry is per interpreter and under its own lock.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

PyModuleDef blocks_module = {
    PyModuleDef_HEAD_INIT,
    "setzentrave._blocks",
    "Blocks that carry a title while they run, the process's or the calling thread's.",
    sizeof(BlocksState),
    nullptr,
    blocks_slots,
    blocks_traverse,
    blocks_clear,
    blocks_free,
};

namespace {

// Interpreters that import the module for the first time at once would each
// find the definition uninitialised (PyModuleDef_Init reads and writes it
// unlocked): one at a time.
PyMutex definition_lock = {};

}  // namespace

PyMODINIT_FUNC PyInit__blocks() {
    PyMutexGuard guard(definition_lock);
    return PyModuleDef_Init(&blocks_module);
}
