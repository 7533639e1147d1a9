// Writer.add_keyword: a Python text, number or sequence of numbers becomes
// the typed element array of one BLUE header keyword.
#include "wfm_module.h"

#include <cstdint>
#include <limits>

#include "writer_call.h"

static_assert(std::numeric_limits<float>::is_iec559,
              "F elements rely on IEEE rounding of double to float, "
              "overflowing to infinity");

namespace {

// Element width of a keyword type code, or 0 for any other character: the
// codec's own table.
std::size_t element_width(int code)
{
    return static_cast<std::size_t>(wfm_kw_elem_size(code));
}

// Converts one number and stores it at dst in host order.  An integer must
// fit the element's bits read as signed or unsigned (B takes -128 to 255),
// or ValueError is raised; F rounds to nearest.  Returns -1 with the
// interpreter's exception set.
int store_element(PyObject *item, int code, unsigned char *dst)
{
    if (code == 'F' || code == 'D') {
        double d = PyFloat_AsDouble(item);
        if (d == -1.0 && PyErr_Occurred()) {
            return -1;
        }
        if (code == 'F') {
            float f = static_cast<float>(d);
            std::memcpy(dst, &f, sizeof f);
        } else {
            std::memcpy(dst, &d, sizeof d);
        }
        return 0;
    }
    long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) {
        return -1;
    }
    const std::size_t width = element_width(code);
    if (width < sizeof v) {
        const long long lo = -(1LL << (8 * width - 1));
        const long long hi = (1LL << (8 * width)) - 1;
        if (v < lo || v > hi) {
            PyErr_Format(PyExc_ValueError,
                         "value %lld does not fit keyword type '%c' (%lld to %lld)",
                         v, code, lo, hi);
            return -1;
        }
    }
    // The element's two's complement bits, in host order.
    const uint64_t bits = static_cast<uint64_t>(v);
    switch (width) {
    case 1: {
        uint8_t e = static_cast<uint8_t>(bits);
        std::memcpy(dst, &e, sizeof e);
        break;
    }
    case 2: {
        uint16_t e = static_cast<uint16_t>(bits);
        std::memcpy(dst, &e, sizeof e);
        break;
    }
    case 4: {
        uint32_t e = static_cast<uint32_t>(bits);
        std::memcpy(dst, &e, sizeof e);
        break;
    }
    default:
        std::memcpy(dst, &bits, sizeof bits);
        break;
    }
    return 0;
}

// The implementation: files count elements of type code at data (the text
// bytes for 'A').  The slot is read only now: the conversions can run Python
// code that releases this writer, and a released writer refuses the keyword.
PyObject *Writer_add_keyword_impl(WriterObj *self, const char *tag, int code,
                                  const void *data, uint64_t count)
{
    int rc = 0;
    if (!writer_call(self, [&](WfmWriter *w) {
            return wfm_writer_add_keyword(w, tag, code, data, count);
        }, rc)) {
        return nullptr;
    }
    if (rc != 0) {
        wfm_raise(WfmCall::add_keyword, rc);
        const int ft = self->file_type;
        if (ft >= 0 && ft != WFM_BLUE) {
            wfm_note("a %s capture holds no keywords: only file_type=\"blue\" "
                     "takes them", FILE_TYPE_NAMES[ft]);
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Numeric codes.  value is one number, or a sequence of numbers for
// anything that passes the sequence test and is not a str.
PyObject *add_numeric_keyword(WriterObj *self, const char *tag, int code,
                              PyObject *value)
{
    const std::size_t width = element_width(code);
    PyObject *items = nullptr;
    unsigned char *buf = nullptr;
    PyObject *result = nullptr;
    Py_ssize_t count = 1;

    if (PySequence_Check(value) && !PyUnicode_Check(value)) {
        items = PySequence_Fast(value, "value must be a number or a sequence");
        if (items == nullptr) {
            goto done;
        }
        // A caller's list comes back as itself, and converting an element
        // can run Python code that resizes it: convert a snapshot instead.
        if (items == value && PyList_Check(items)) {
            PyObject *snapshot = PyList_AsTuple(items);
            Py_DECREF(items);
            items = snapshot;
            if (items == nullptr) {
                goto done;
            }
        }
        count = PySequence_Fast_GET_SIZE(items);
        if (count == 0) {
            PyErr_SetString(PyExc_ValueError, "value sequence is empty");
            goto done;
        }
    }

    buf = static_cast<unsigned char *>(
        PyMem_Malloc(static_cast<std::size_t>(count) * width));
    if (buf == nullptr) {
        PyErr_NoMemory();
        goto done;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = items != nullptr ? PySequence_Fast_GET_ITEM(items, i)
                                          : value;
        if (store_element(item, code, buf + static_cast<std::size_t>(i) * width) < 0) {
            goto done;
        }
    }
    result = Writer_add_keyword_impl(self, tag, code, buf,
                                     static_cast<uint64_t>(count));

done:
    PyMem_Free(buf);
    Py_XDECREF(items);
    return result;
}

PyObject *add_text_keyword(WriterObj *self, const char *tag, PyObject *value)
{
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be a str");
        return nullptr;
    }
    Py_ssize_t len = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value, &len);
    if (utf8 == nullptr) {
        return nullptr;
    }
    return Writer_add_keyword_impl(self, tag, 'A', utf8, static_cast<uint64_t>(len));
}

} // namespace

PyObject *WriterObj_add_keyword(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"tag", "type", "value", nullptr};
    const char *tag = nullptr;
    int code = 0;
    PyObject *value = nullptr;
    WriterObj *self = writer_args(op, args, kwds, "sCO:add_keyword", kwlist,
                                  &tag, &code, &value);
    if (self == nullptr) {
        return nullptr;
    }
    if (element_width(code) == 0) {
        PyErr_Format(PyExc_ValueError, "unsupported code '%c'", code);
        return nullptr;
    }
    if (code == 'A') {
        return add_text_keyword(self, tag, value);
    }
    return add_numeric_keyword(self, tag, code, value);
}
