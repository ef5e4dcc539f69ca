// Each thread's registry of `thread_titled` blocks: only its own thread
// reads or changes it, so it needs no lock.

#include <new>

#include "blocks/state.h"

namespace {

struct ThreadBlocks {
    PyObject_HEAD
    Registry registry;
};

// When the thread ends, its dictionary goes, and with it any block left
// running (a thread that ended inside one).
void thread_blocks_dealloc(PyObject *object) {
    auto *self = reinterpret_cast<ThreadBlocks *>(object);
    PyTypeObject *type = Py_TYPE(object);
    registry_clear(self->registry);
    self->registry.~Registry();
    type->tp_free(object);
    Py_DECREF(type);
}

PyType_Slot thread_blocks_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(thread_blocks_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec thread_blocks_layout = {
    "setzentrave._blocks._ThreadBlocks",
    sizeof(ThreadBlocks),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    thread_blocks_slots,
};

Registry *thread_registry(BlocksState &state, PyObject *&holder) {
    PyObject *dict = PyThreadState_GetDict();
    if (dict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "this thread has no thread state dictionary");
        return nullptr;
    }
    if (PyDict_GetItemRef(dict, state.thread_key, &holder) < 0) {
        return nullptr;
    }
    if (holder == nullptr) {
        holder = state.thread_blocks->tp_alloc(state.thread_blocks, 0);
        if (holder == nullptr) {
            return nullptr;
        }
        auto *made = new (&reinterpret_cast<ThreadBlocks *>(holder)->registry) Registry{};
        made->calls = {state.title_api, true, state.setthreadtitle};
        if (PyDict_SetItem(dict, state.thread_key, holder) < 0) {
            Py_CLEAR(holder);
            return nullptr;
        }
    }
    return &reinterpret_cast<ThreadBlocks *>(holder)->registry;
}
