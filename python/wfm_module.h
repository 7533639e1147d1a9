// Declarations shared by the translation units of the wfm_writer extension.
#ifndef WFM_MODULE_H
#define WFM_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "wfm_writer.h"
#include "wire_types.h"

// Instance record of wfm_writer.Writer.  writer is null until __init__
// succeeds and again once the capture is released; the instance is its only
// owner.  The slot is written only with the interpreter lock held and lock
// taken (see WriterCall).  lock is constructed by __new__ and destroyed by
// deallocation; release_gil is the constructor's argument.
struct WriterObj {
    PyObject_HEAD
    WfmWriter *writer;
    std::mutex lock;
    bool release_gil;
};

extern PyTypeObject WriterType;

// Names accepted for the codes of the C interface, indexed by code.
inline constexpr const char *FILE_TYPE_NAMES[] = {"raw", "csv", "blue", "sigmf"};
inline constexpr auto SAMPLE_TYPE_NAMES = [] {
    std::array<const char *, wfm::kNumSampleTypes> names{};
    for (int i = 0; i < wfm::kNumSampleTypes; ++i) {
        names[i] = wfm::WIRE_TYPES[i].name;
    }
    return names;
}();
inline constexpr const char *ENDIAN_NAMES[] = {"le", "be"};
inline constexpr const char *ROUNDING_NAMES[] = {"truncate", "nearest"};

// Code of text in names (exact, case-sensitive), or -1.
template <class Names>
int code_of(const Names &names, const char *text)
{
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (std::strcmp(names[i], text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Library calls whose failure becomes a Python exception.
enum class WfmCall {
    create,
    flush,
    finalise,
    add_keyword,
    write_blue_header,
};

// Sets the exception for a failed call (rc is the call's result where the
// message shows it) and returns nullptr.
PyObject *wfm_raise(WfmCall call, long long rc);

// Sets RuntimeError "destroyed" and returns nullptr.
PyObject *wfm_raise_destroyed();

// Writer.add_keyword, defined beside the other keyword code.
PyObject *WriterObj_add_keyword(PyObject *self, PyObject *args, PyObject *kwds);

// Writer.write_stored, the exact path of values already in the wire type.
PyObject *WriterObj_write_stored(PyObject *self, PyObject *args, PyObject *kwds);

#endif // WFM_MODULE_H
