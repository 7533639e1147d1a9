// The helpers every binding file shares: names to codes, library failures to
// exceptions, exception notes and the method prologue (see wfm_module.h).
#include "wfm_module.h"

#include <cstdarg>
#include <string>

// Returns the index of the name equal to text, e.g. 1 for "be" in {"le", "be"}. With no match it
// sets ValueError listing every name and returns -1. The one_of wording quotes each name ("endian
// must be one of "le", "be", got 'x'"); the other gives "invalid endian 'x' (choices: le, be)".
int choice_code(const Choice &choice, const char *text, ChoiceWording wording)
{
    for (std::size_t i = 0; i < choice.count; ++i) {
        if (std::strcmp(choice.names[i], text) == 0) {
            return static_cast<int>(i);
        }
    }
    const bool one_of = wording == ChoiceWording::one_of;
    std::string names;
    for (std::size_t i = 0; i < choice.count; ++i) {
        names += i != 0 ? ", " : "";
        names += one_of ? "\"" : "";
        names += choice.names[i];
        names += one_of ? "\"" : "";
    }
    if (one_of) {
        PyErr_Format(PyExc_ValueError, "%s must be one of %s, got '%s'",
                     choice.arg, names.c_str(), text);
    } else {
        PyErr_Format(PyExc_ValueError, "invalid %s '%s' (choices: %s)",
                     choice.arg, text, names.c_str());
    }
    return -1;
}

// Sets the exception for the failed library call and always returns nullptr, so a caller can
// return its result directly. rc appears only in the flush and write_blue_header messages, and the
// latter cuts it to int.
PyObject *wfm_raise(WfmCall call, long long rc)
{
    switch (call) {
    case WfmCall::create:
        PyErr_SetString(PyExc_OSError,
                        "cannot open the capture for writing: check the path, "
                        "the directory, and permissions -- and note that "
                        "file_type=\"sigmf\" requires a path ending in "
                        ".sigmf-data, since a SigMF capture is a "
                        "<base>.sigmf-data + <base>.sigmf-meta pair found by name");
        break;
    case WfmCall::flush:
        PyErr_Format(PyExc_OSError, "%s (rc=%lld)", "flush failed", rc);
        break;
    case WfmCall::finalise:
        PyErr_SetString(PyExc_OSError,
                        "failed to finalise the capture: the trailing header "
                        "patch or extended header was not written");
        break;
    case WfmCall::add_keyword:
        PyErr_SetString(PyExc_ValueError, "add_keyword failed");
        break;
    case WfmCall::write_blue_header:
        PyErr_Format(PyExc_RuntimeError, "write_blue_header failed (rc=%d)",
                     static_cast<int>(rc));
        break;
    }
    return nullptr;
}

PyObject *wfm_raise_destroyed()
{
    PyErr_SetString(PyExc_RuntimeError, "destroyed");
    return nullptr;
}

namespace {

// The exception being raised, taken from the interpreter (normalised), and
// put back.
#if PY_VERSION_HEX >= 0x030C0000
struct RaisedException {
    // From Python 3.12 the interpreter holds one exception object, which is taken here and later
    // handed back whole.
    PyObject *value = PyErr_GetRaisedException();
    void restore() { PyErr_SetRaisedException(value); }
};
#else
struct RaisedException {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    RaisedException()
    {
        // Older interpreters keep type, value and traceback apart. Normalising makes value an
        // exception instance, and attaching tb lets that instance carry the traceback too.
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr && value != nullptr) {
            PyException_SetTraceback(value, tb);
        }
    }
    void restore() { PyErr_Restore(type, value, tb); }
};
#endif

} // namespace

// Adds a formatted note to the exception already set, through its add_note method. It does nothing
// when no exception is pending. The exception taken is always put back, with the references
// fetched handed back by restore.
void wfm_note(const char *format, ...)
{
    RaisedException raised;
    // Nothing is pending, so restore just puts back the empty state that was taken.
    if (raised.value == nullptr) {
        raised.restore();
        return;
    }
    va_list va;
    va_start(va, format);
    PyObject *note = PyUnicode_FromFormatV(format, va);
    va_end(va);
    PyObject *done = note != nullptr
                         ? PyObject_CallMethod(raised.value, "add_note", "O", note)
                         : nullptr;
    if (done == nullptr) {
        PyErr_Clear();  // the note is help; the exception itself stands
    }
    Py_XDECREF(done);
    Py_XDECREF(note);
    raised.restore();
}

// Casts op to the writer object and returns it. If its writer slot has been cleared by a release,
// it sets RuntimeError "destroyed" and returns nullptr instead.
WriterObj *writer_of(PyObject *op)
{
    WriterObj *self = reinterpret_cast<WriterObj *>(op);
    if (self->writer == nullptr) {
        wfm_raise_destroyed();
        return nullptr;
    }
    return self;
}
