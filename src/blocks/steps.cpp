#include "blocks/steps.h"

#include "raii/py_ref.h"

namespace {

struct Step {
    PyObject_HEAD
    PyObject *block;     // null once done
    PyObject *exc_info;  // null for entering
};

// Through the methods, as a subclass may have its own.
PyObject *run(Step *self) {
    PyRef block{self->block};
    PyRef exc_info{self->exc_info};
    self->block = self->exc_info = nullptr;
    if (!exc_info) {
        return PyObject_CallMethod(block.get(), "__enter__", nullptr);
    }
    return PyObject_CallMethod(block.get(), "__exit__", "OOO", PyTuple_GET_ITEM(exc_info.get(), 0),
                               PyTuple_GET_ITEM(exc_info.get(), 1),
                               PyTuple_GET_ITEM(exc_info.get(), 2));
}

PySendResult step_send(PyObject *object, PyObject * /*value*/, PyObject **result) {
    auto *self = reinterpret_cast<Step *>(object);
    if (self->block == nullptr) {
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    *result = run(self);
    return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

// Done at the first step: no exception set means StopIteration with the
// value None.
PyObject *step_next(PyObject *object) {
    auto *self = reinterpret_cast<Step *>(object);
    if (self->block != nullptr) {
        Py_XDECREF(run(self));
    }
    return nullptr;
}

PyObject *step_await(PyObject *object) { return Py_NewRef(object); }

void step_dealloc(PyObject *object) {
    auto *self = reinterpret_cast<Step *>(object);
    PyTypeObject *type = Py_TYPE(object);
    Py_XDECREF(self->block);
    Py_XDECREF(self->exc_info);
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

PyType_Spec step_spec = {
    "setzentrave._blocks._Step",
    sizeof(Step),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    step_slots,
};

PyObject *make_step(PyTypeObject *type, PyObject *block, PyObject *exc_info) {
    PyObject *object = type->tp_alloc(type, 0);
    if (object != nullptr) {
        auto *self = reinterpret_cast<Step *>(object);
        self->block = Py_NewRef(block);
        self->exc_info = Py_XNewRef(exc_info);
    }
    return object;
}
