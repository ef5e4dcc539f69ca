/*
 * Gives an awaitable that is finished at its first step. Awaiting it returns the step itself; a
 * send hands back its result as PYGEN_RETURN, and iteration ends with StopIteration carrying that
 * result. take_result hands the held result over once, then gives None. done_step passes a null
 * result on as an error, turns None into the shared done step, and wraps any other result in a new
 * step that owns it.
 */
#include "blocks/steps.h"

namespace {

struct Step {
    PyObject_HEAD
    // What awaiting it gives once; null for None, as in the one step that
    // every `async with` of the module's own types shares, never written.
    PyObject *result;
};

PyObject *take_result(Step *self) {
    PyObject *result = self->result;
    if (result == nullptr) {
        return Py_NewRef(Py_None);
    }
    self->result = nullptr;
    return result;
}

PySendResult step_send(PyObject *object, PyObject * /*value*/, PyObject **result) {
    *result = take_result(reinterpret_cast<Step *>(object));
    return PYGEN_RETURN;
}

PyObject *step_next(PyObject *object) {
    PyObject *result = take_result(reinterpret_cast<Step *>(object));
    // A non-None result travels as StopIteration's value; for None, returning null with no
    // exception set is enough.
    if (result != Py_None) {
        PyErr_SetObject(PyExc_StopIteration, result);
    }
    Py_DECREF(result);
    return nullptr;  // no exception set: StopIteration with the value None
}

PyObject *step_await(PyObject *object) { return Py_NewRef(object); }

void step_dealloc(PyObject *object) {
    PyTypeObject *type = Py_TYPE(object);
    // The result is still held if the step was never awaited.
    Py_XDECREF(reinterpret_cast<Step *>(object)->result);
    type->tp_free(object);
    Py_DECREF(type);
}

PyType_Slot step_slots[] = {
    {Py_am_send, reinterpret_cast<void *>(step_send)},
    {Py_am_await, reinterpret_cast<void *>(step_await)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(step_next)},
    {Py_tp_dealloc, reinterpret_cast<void *>(step_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec step_layout = {
    "setzentrave._blocks._Step",
    sizeof(Step),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    step_slots,
};

PyObject *done_step(PyTypeObject *type, PyObject *done, PyObject *result) {
    if (result == nullptr) {
        return nullptr;
    }
    if (result == Py_None) {
        Py_DECREF(result);
        return Py_NewRef(done);
    }
    // The new step takes over the caller's reference to result, and on failure that reference is
    // released here.
    PyObject *object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    reinterpret_cast<Step *>(object)->result = result;
    return object;
}
