// Declarations shared by the translation units of the wfm_writer extension.
//
// A binding file builds each method from three helpers declared here:
//
//  - writer_args() (or writer_of() for a method without arguments) is the
//    prologue: it finds the Writer, refuses a released one with
//    RuntimeError "destroyed" and parses the arguments;
//  - choice_code() turns a name argument into a code of the C interface,
//    raising the fixed ValueError that lists the names of its Choice row;
//  - wfm_raise() turns a failed library call into its Python exception, and
//    wfm_note() adds a PEP 678 note to the exception being raised.
//
// The method itself is split in two: a wrapper that parses and converts its
// arguments, and an implementation that takes only C values and makes the
// library call through writer_call() (writer_call.h).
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
// deallocation; release_gil is the constructor's argument and file_type the
// container code it opened (-1 before).
struct WriterObj {
    PyObject_HEAD
    WfmWriter *writer;
    std::mutex lock;
    bool release_gil;
    int file_type;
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

// One name argument: its parameter name and the names of its codes.
struct Choice {
    const char *arg;
    const char *const *names;
    std::size_t count;
};

inline constexpr Choice FILE_TYPE_CHOICE{"file_type", FILE_TYPE_NAMES,
                                         std::size(FILE_TYPE_NAMES)};
inline constexpr Choice SAMPLE_TYPE_CHOICE{"sample_type", SAMPLE_TYPE_NAMES.data(),
                                           SAMPLE_TYPE_NAMES.size()};
inline constexpr Choice ENDIAN_CHOICE{"endian", ENDIAN_NAMES, std::size(ENDIAN_NAMES)};
inline constexpr Choice ROUNDING_CHOICE{"rounding", ROUNDING_NAMES,
                                        std::size(ROUNDING_NAMES)};

// The two wordings of a refused name, both kept as callers know them:
//   one_of:  file_type must be one of "raw", "csv", "blue", "sigmf", got 'x'
//   invalid: invalid endian 'x' (choices: le, be)
enum class ChoiceWording { one_of, invalid };

// Code of text among the names of choice (exact, case-sensitive), or -1
// with ValueError set in the given wording.
int choice_code(const Choice &choice, const char *text,
                ChoiceWording wording = ChoiceWording::one_of);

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

// Adds a note (PyUnicode_FromFormat's format) to the exception being
// raised, which stays as it is when the note cannot be made.
void wfm_note(const char *format, ...);

// The Writer of op; nullptr with "destroyed" set when it holds no capture.
WriterObj *writer_of(PyObject *op);

// The prologue of a method with arguments: writer_of(op), then the
// arguments parsed by PyArg_ParseTupleAndKeywords into out.  nullptr with
// the exception set when either fails.
template <typename... Out>
WriterObj *writer_args(PyObject *op, PyObject *args, PyObject *kwds,
                       const char *format, const char *const *kwlist,
                       Out *...out)
{
    WriterObj *self = writer_of(op);
    if (self == nullptr ||
        !PyArg_ParseTupleAndKeywords(args, kwds, format,
                                     const_cast<char **>(kwlist), out...)) {
        return nullptr;
    }
    return self;
}

// Python's method-table entries take the generic function types.
template <typename F>
PyCFunction as_cfunction(F f)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Writer.add_keyword, defined beside the other keyword code.
PyObject *WriterObj_add_keyword(PyObject *self, PyObject *args, PyObject *kwds);

// Writer.write_stored, the exact path of values already in the wire type.
PyObject *WriterObj_write_stored(PyObject *self, PyObject *args, PyObject *kwds);

// ---- Recording story (story_binding.cpp) ----
// Writer.set_global_field, add_capture, add_annotation, mark_gap,
// checkpoint and the samples_lost property, with their docstrings.
PyObject *WriterObj_set_global_field(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *WriterObj_add_capture(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *WriterObj_add_annotation(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *WriterObj_mark_gap(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *WriterObj_checkpoint(PyObject *self, PyObject *);
PyObject *WriterObj_samples_lost(PyObject *self, void *);
extern const char WFM_SET_GLOBAL_FIELD_DOC[], WFM_ADD_CAPTURE_DOC[], WFM_ADD_ANNOTATION_DOC[],
    WFM_MARK_GAP_DOC[], WFM_CHECKPOINT_DOC[], WFM_SAMPLES_LOST_DOC[];
// Applies the constructor's global_index= (None or the first sample's
// stream index), checkpoint= (None or seconds) and durable= to the capture
// just opened.  Returns -1 with the exception set on failure.
int Writer_story_options(WriterObj *self, PyObject *checkpoint, int durable, PyObject *global_index);

#endif // WFM_MODULE_H
