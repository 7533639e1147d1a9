// Writer.write_stored: values already in the capture's wire type, copied bit
// for bit (the exact path of a conversion between captures of one type).
#include "wfm_module.h"

#define NO_IMPORT_ARRAY
#include "numpy_api.h"

#include <cstdint>

#include "writer_call.h"

namespace {

// Per wire type, indexed by its code: the NumPy type of one component, the
// complex type that holds a whole sample (-1: none), and what the error
// message names.  Kind and size come from the wire-type table.
constexpr int COMPONENT_TYPES[] = {NPY_FLOAT32, NPY_FLOAT64, NPY_INT32, NPY_INT16, NPY_INT8};
constexpr int COMPLEX_TYPES[] = {NPY_COMPLEX64, NPY_COMPLEX128, -1, -1, -1};
constexpr const char *ACCEPTED[] = {"float32 (n, 2) or complex64", "float64 (n, 2) or complex128",
                                    "int32 (n, 2)", "int16 (n, 2)", "int8 (n, 2)"};

// The native type the array is taken as for wire type st, or -1 with
// TypeError/ValueError set: components of the wire type in either byte
// order with a last dimension of 2 (I, Q), or a complex array of the
// float types.
int stored_type_of(PyArrayObject *a, int st)
{
    const char kind = PyArray_DESCR(a)->kind;
    const npy_intp size = PyArray_ITEMSIZE(a);
    const char component_kind = wfm::is_integer_type(st) ? 'i' : 'f';
    const npy_intp component_bytes = static_cast<npy_intp>(wfm::WIRE_TYPES[st].size);
    if (kind == component_kind && size == component_bytes) {
        const int nd = PyArray_NDIM(a);
        if (nd == 0 || PyArray_DIMS(a)[nd - 1] != 2) {
            PyErr_Format(PyExc_ValueError,
                         "write_stored: %s components need a last dimension of 2 (I, Q)",
                         wfm::WIRE_TYPES[st].name);
            return -1;
        }
        return COMPONENT_TYPES[st];
    }
    if (COMPLEX_TYPES[st] >= 0 && kind == 'c' && size == 2 * component_bytes) {
        return COMPLEX_TYPES[st];
    }
    PyErr_Format(PyExc_TypeError, "write_stored: a %s capture takes %s values, got %R",
                 wfm::WIRE_TYPES[st].name, ACCEPTED[st],
                 reinterpret_cast<PyObject *>(PyArray_DESCR(a)));
    return -1;
}

// Writes count samples of wire type st from data.  The slot is read again
// in the call: building the arrays can run Python code that closes this
// writer (it then reaches the writer as null) or opens another of a
// different type, which refuses the values.
PyObject *Writer_write_stored_impl(WriterObj *self, int st, const void *data,
                                   uint64_t count)
{
    bool changed = false;
    uint64_t written = 0;
    if (!writer_call(self, [&](WfmWriter *w) -> uint64_t {
            if (w != nullptr && wfm_writer_sample_type(w) != st) {
                changed = true;
                return 0;
            }
            return wfm_writer_write_stored(w, data, count);
        }, written)) {
        return nullptr;
    }
    if (changed) {
        PyErr_SetString(PyExc_TypeError, "write_stored: the capture changed while the values were converted");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(written);
}

} // namespace

PyObject *WriterObj_write_stored(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"values", nullptr};
    PyObject *values = nullptr;
    WriterObj *self = writer_args(op, args, kwds, "O:write_stored", kwlist, &values);
    if (self == nullptr) {
        return nullptr;
    }
    const int st = wfm_writer_sample_type(self->writer);
    PyObject *given = PyArray_FromAny(values, nullptr, 0, 0, 0, nullptr);
    if (given == nullptr) {
        return nullptr;
    }
    const int type = stored_type_of(reinterpret_cast<PyArrayObject *>(given), st);
    PyObject *arr = nullptr;
    if (type >= 0) {
        // Native order, contiguous and aligned; a byte-swapped array is
        // swapped into a copy, which keeps every bit of its values.
        arr = PyArray_FromAny(given, PyArray_DescrFromType(type), 0, 0,
                              NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
    }
    Py_DECREF(given);
    if (arr == nullptr) {
        return nullptr;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(arr);
    const uint64_t components = static_cast<uint64_t>(
        PyArray_MultiplyList(PyArray_DIMS(a), PyArray_NDIM(a)));
    const uint64_t count = type == COMPLEX_TYPES[st] ? components : components / 2;
    // arr is held until the call is over, so its data outlives the work.
    PyObject *result = Writer_write_stored_impl(self, st, PyArray_DATA(a), count);
    Py_DECREF(arr);
    return result;
}
