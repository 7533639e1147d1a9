// The recording story on Writer: global fields, capture segments,
// annotations and gaps added while writing, checkpoints, and the
// constructor's checkpoint= and durable= options.  Values travel to the
// library as JSON text made by the json module (NaN and infinities
// refused); the library checks keys and values and says what it refused.
#include "wfm_module.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "writer_call.h"

// The text up to "--" and the blank line after it is the signature CPython stores as
// __text_signature__ for inspect and help; the rest is the help text shown below it.
const char WFM_SET_GLOBAL_FIELD_DOC[] =
    "set_global_field($self, /, key, value)\n--\n\n"
    R"doc(Set a "global" field of the metadata document.

Parameters
----------
key : str
    A SigMF core key the writer does not state itself ("core:author",
    "core:description", "core:hw", "core:recorder", "core:license",
    "core:geolocation", "core:collection", ...) or an extension key
    "ns:name", whose namespace is then declared in "core:extensions".
    An author or description replaces the writer's default text.
value : JSON value
    str, int, float, bool, None, list or dict.

Raises
------
ValueError
    For a refused key or value (NaN, infinity, a core key SigMF does not
    define or the writer states), or a capture without a metadata document.
)doc";

const char WFM_ADD_CAPTURE_DOC[] =
    "add_capture($self, /, start=None, *, fc=None, t0=None, metadata=None)\n--\n\n"
    R"doc(Start a capture segment, for a retune.

Parameters
----------
start : int, optional
    First sample of the segment; default the next sample to be written.
    Starts never decrease; a second segment at the same start merges into
    the first, its fields replacing the first's.
fc : float, optional
    The segment's "core:frequency" in Hz; default the frequency in force.
t0 : float, optional
    The segment's "core:datetime" in UNIX seconds; default the time in
    force advanced at the sample rate.
metadata : dict, optional
    Extension keys ("ns:name") and "core:geolocation".
)doc";

const char WFM_ADD_ANNOTATION_DOC[] =
    "add_annotation($self, /, start, length, *, label=None, comment=None, "
    "freq_lower=None, freq_upper=None, metadata=None)\n--\n\n"
    R"doc(Annotate length samples from start.

Parameters
----------
start, length : int
    "core:sample_start" and "core:sample_count".
label, comment : str, optional
    "core:label" and "core:comment".
freq_lower, freq_upper : float, optional
    "core:freq_lower_edge" and "core:freq_upper_edge" in Hz.
metadata : dict, optional
    Extension keys and "core:generator" or "core:uuid".
)doc";

const char WFM_MARK_GAP_DOC[] =
    "mark_gap($self, /, lost)\n--\n\n"
    R"doc(Record that lost samples were lost before the next sample.

The next sample starts a capture segment whose "core:global_index" counts
the lost samples and whose "core:datetime" is advanced by them.
)doc";

const char WFM_CHECKPOINT_DOC[] =
    "checkpoint($self, /)\n--\n\n"
    R"doc(Make what has been written so far readable if the process dies next.

Flushes the stream, patches a BLUE header's data size and replaces the
metadata file (segments, annotations and gaps as of now) atomically.

Raises
------
OSError
    When the stream has failed or the metadata file was not written.
)doc";

const char WFM_SAMPLES_LOST_DOC[] = "Samples recorded as lost by mark_gap() so far.";

namespace {

// The library's reason for the last refusal, read under the Writer's lock.
struct Refusal {
    // 0 when the call succeeded; -1 stands for a writer found null, otherwise the library call's
    // own nonzero result.
    int rc = 0;
    // Filled only when rc is nonzero, and copied inside the guard so the message no longer depends
    // on the writer once the mutex is released.
    std::string reason;
};

// Runs one story call and turns a refusal into ValueError (OSError for a
// checkpoint, MemoryError when memory ran out) naming the method.
template <typename F>
PyObject *story_result(WriterObj *self, const char *method, PyObject *error_type, F &&call)
{
    // The guard and its lambda fill r; all exceptions are raised after writer_call returns, so no
    // Python code runs while the mutex is held.
    Refusal r;
    // A false result means another thread released the capture while this call waited;
    // RuntimeError "destroyed" is already set then.
    if (!writer_call(self, [&](WfmWriter *w) {
            Refusal out;
            // A writer made null by Python code run during argument conversion counts as a refusal
            // with reason "destroyed", so add_capture then raises ValueError "add_capture:
            // destroyed" rather than RuntimeError.
            out.rc = w != nullptr ? call(w) : -1;
            if (out.rc != 0) out.reason = w != nullptr ? wfm_writer_error(w) : "destroyed";
            return out;
        }, r)) {
        return nullptr;
    }
    if (r.rc == 0) Py_RETURN_NONE;
    // The library reports exhaustion with exactly this text, which becomes MemoryError instead of
    // the method's error type.
    if (r.reason == "out of memory") return PyErr_NoMemory();
    // For example, a refused checkpoint raises OSError "checkpoint: <reason>", and a refused
    // mark_gap raises ValueError "mark_gap: <reason>".
    PyErr_Format(error_type, "%s: %s", method, r.reason.c_str());
    return nullptr;
}

// value as compact JSON text, or false with ValueError naming key for NaN
// and infinities (TypeError for what JSON cannot hold).
bool json_text(PyObject *value, const char *key, std::string &out)
{
    // json.dumps and its arguments, made once and kept for the process.
    static PyObject *dumps = nullptr, *options = nullptr;
    // Set up on the first call; when the import or the options fail, both are cleared with the
    // exception left set, so a later call tries again.
    if (dumps == nullptr) {
        PyObject *json = PyImport_ImportModule("json");
        dumps = json != nullptr ? PyObject_GetAttrString(json, "dumps") : nullptr;
        Py_XDECREF(json);
        // allow_nan=False makes dumps raise ValueError for NaN and infinities, and the separators
        // "," and ":" leave no spaces in the text.
        options = Py_BuildValue("{s:O,s:(ss)}", "allow_nan", Py_False, "separators", ",", ":");
        if (dumps == nullptr || options == nullptr) {
            Py_CLEAR(dumps);
            Py_CLEAR(options);
            return false;
        }
    }
    // The value is the only positional argument, and options supplies the keyword arguments.
    PyObject *args = PyTuple_Pack(1, value);
    PyObject *text = args != nullptr ? PyObject_Call(dumps, args, options) : nullptr;
    Py_XDECREF(args);
    if (text == nullptr) {
        // Any ValueError from dumps is reworded to name key; other errors, such as TypeError for
        // an object JSON cannot hold, pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "'%s': NaN and infinities are not JSON values", key);
        }
        return false;
    }
    // The UTF-8 buffer belongs to text, so it is copied into out before text is released.
    const char *utf8 = PyUnicode_AsUTF8(text);
    if (utf8 != nullptr) out = utf8;
    Py_DECREF(text);
    return utf8 != nullptr;
}

// Adds the members of a metadata dict (None: none) to members: string
// keys only, none given twice.
bool add_members(PyObject *members, PyObject *metadata)
{
    // Both an omitted argument and None add nothing and succeed.
    if (metadata == nullptr || metadata == Py_None) return true;
    if (!PyDict_Check(metadata)) {
        PyErr_SetString(PyExc_TypeError, "metadata must be a dict of \"namespace:name\" keys");
        return false;
    }
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(metadata, &pos, &key, &value)) {
        // Keys must be str, so none is changed in encoding, as dumps would do to an int key.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_ValueError, "metadata key %R is not a string", key);
            return false;
        }
        // PyDict_Contains gives -1 with an exception already set, or 1 for a repeat:
        // add_annotation(label="a", metadata={"core:label": "b"}) raises "'core:label' is given
        // twice".
        const int present = PyDict_Contains(members, key);
        if (present != 0) {
            if (present > 0) PyErr_Format(PyExc_ValueError, "%R is given twice", key);
            return false;
        }
        // The dict takes its own reference to the borrowed key and value.
        if (PyDict_SetItem(members, key, value) != 0) return false;
    }
    return true;
}

// The members dict as one JSON object text; a value JSON cannot hold
// (NaN, infinity) raises ValueError naming its key.
bool object_text(PyObject *members, std::string &out)
{
    // Encodes the whole dict first; the key "metadata" only names the value in a message that is
    // replaced below.
    if (json_text(members, "metadata", out)) return true;
    // Errors other than ValueError, such as TypeError, are raised as dumps left them.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyErr_Clear();
    // A second pass encodes each value alone so the error names the first key at fault, e.g.
    // {"core:freq_lower_edge": nan} gives "'core:freq_lower_edge': NaN and infinities are not JSON
    // values".
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    std::string ignored;
    while (PyDict_Next(members, &pos, &key, &value)) {
        const char *k = PyUnicode_AsUTF8(key);
        if (k == nullptr || !json_text(value, k, ignored)) return false;
    }
    // Reached when no single value fails on its own.
    PyErr_SetString(PyExc_ValueError, "metadata: NaN and infinities are not JSON values");
    return false;
}

// members (a new dict) filled by fill, as JSON object text in out.
template <typename F>
bool members_text(std::string &out, F &&fill)
{
    // fill and object_text run only on a created dict; a false from either leaves its exception
    // set, and the dict is released in every case.
    PyObject *members = PyDict_New();
    const bool ok = members != nullptr && fill(members) && object_text(members, out);
    Py_XDECREF(members);
    return ok;
}

// A sample number: a non-negative integer, else ValueError naming key.
bool sample_number(PyObject *value, const char *key, uint64_t &out)
{
    // bool is refused although it is an int subclass, and so is anything without __index__, such
    // as a float.
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        PyErr_Format(PyExc_ValueError, "'%s' must be a non-negative integer, got %R", key, value);
        return false;
    }
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr) return false;
    // Negative or too large values make PyLong_AsUnsignedLongLong fail, e.g. mark_gap(-1) ends as
    // "'lost' must be a non-negative integer, got -1".
    out = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The failure return is (unsigned long long)-1, which is also a valid value, so only the
    // exception tells the two apart.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "'%s' must be a non-negative integer, got %R", key, value);
        return false;
    }
    return true;
}

// An optional float (None: 0.0, "the one in force").
bool optional_double(PyObject *value, double &out)
{
    // An explicit 0.0 gives the same value as None, so it too means "the one in force".
    out = value == nullptr || value == Py_None ? 0.0 : PyFloat_AsDouble(value);
    // -1.0 is a valid float, so it is a failure only with an exception set.
    return !(out == -1.0 && PyErr_Occurred());
}

} // namespace

static PyObject *Writer_set_global_field_impl(WriterObj *self, const std::string &key, const std::string &value)
{
    return story_result(self, "set_global_field", PyExc_ValueError,
                        [&](WfmWriter *w) { return wfm_writer_set_global(w, key.c_str(), value.c_str()); });
}

PyObject *WriterObj_set_global_field(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"key", "value", nullptr};
    const char *key = nullptr;
    PyObject *value = nullptr;
    WriterObj *self = writer_args(op, args, kwds, "sO:set_global_field", kwlist, &key, &value);
    std::string text;
    // json.dumps runs Python code, so the value becomes JSON text here, before the guard is taken.
    if (self == nullptr || !json_text(value, key, text)) return nullptr;
    return Writer_set_global_field_impl(self, key, text);
}

static PyObject *Writer_add_capture_impl(WriterObj *self, uint64_t start, double fc, double t0, const std::string &metadata)
{
    return story_result(self, "add_capture", PyExc_ValueError, [&](WfmWriter *w) {
        return wfm_writer_add_capture(w, start, fc, t0, metadata.c_str());
    });
}

PyObject *WriterObj_add_capture(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"start", "fc", "t0", "metadata", nullptr};
    PyObject *start = Py_None, *fc = Py_None, *t0 = Py_None, *metadata = Py_None;
    // start may be positional; fc, t0 and metadata are keyword-only, and each defaults to None.
    WriterObj *self = writer_args(op, args, kwds, "|O$OOO:add_capture", kwlist, &start, &fc, &t0, &metadata);
    // Used when start is None, standing for the next sample to be written.
    uint64_t s = WFM_NEXT_SAMPLE;
    double f = 0.0, t = 0.0;
    std::string object;
    // The checks run in order and stop at the first failure, so a bad start is reported before a
    // bad fc or metadata.
    if (self == nullptr || (start != Py_None && !sample_number(start, "core:sample_start", s)) ||
        !optional_double(fc, f) || !optional_double(t0, t) ||
        !members_text(object, [&](PyObject *m) { return add_members(m, metadata); })) {
        return nullptr;
    }
    return Writer_add_capture_impl(self, s, f, t, object);
}

static PyObject *Writer_add_annotation_impl(WriterObj *self, uint64_t start, uint64_t count, const std::string &metadata)
{
    return story_result(self, "add_annotation", PyExc_ValueError, [&](WfmWriter *w) {
        return wfm_writer_add_annotation(w, start, count, metadata.c_str());
    });
}

PyObject *WriterObj_add_annotation(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"start", "length", "label", "comment", "freq_lower", "freq_upper",
                                   "metadata", nullptr};
    PyObject *start = nullptr, *length = nullptr, *metadata = Py_None;
    // given[i] fills keys[i]: label, comment, freq_lower and freq_upper in that order, each None
    // when omitted.
    PyObject *given[4] = {Py_None, Py_None, Py_None, Py_None};
    constexpr const char *keys[4] = {"core:label", "core:comment", "core:freq_lower_edge",
                                     "core:freq_upper_edge"};
    WriterObj *self = writer_args(op, args, kwds, "OO|$OOOOO:add_annotation", kwlist, &start, &length,
                                  &given[0], &given[1], &given[2], &given[3], &metadata);
    uint64_t s = 0, n = 0;
    if (self == nullptr || !sample_number(start, "core:sample_start", s) ||
        !sample_number(length, "core:sample_count", n)) {
        return nullptr;
    }
    std::string object;
    const bool ok = members_text(object, [&](PyObject *m) {
        for (int i = 0; i < 4; ++i) {
            // The named arguments go in before metadata, so a metadata dict that repeats one of
            // their keys is refused as given twice; their values are not checked here.
            if (given[i] != Py_None && PyDict_SetItemString(m, keys[i], given[i]) != 0) return false;
        }
        return add_members(m, metadata);
    });
    return ok ? Writer_add_annotation_impl(self, s, n, object) : nullptr;
}

static PyObject *Writer_mark_gap_impl(WriterObj *self, uint64_t lost)
{
    return story_result(self, "mark_gap", PyExc_ValueError,
                        [&](WfmWriter *w) { return wfm_writer_mark_gap(w, lost); });
}

PyObject *WriterObj_mark_gap(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"lost", nullptr};
    PyObject *lost = nullptr;
    WriterObj *self = writer_args(op, args, kwds, "O:mark_gap", kwlist, &lost);
    uint64_t n = 0;
    // sample_number refuses negative, float and bool values before any library call.
    if (self == nullptr || !sample_number(lost, "lost", n)) return nullptr;
    return Writer_mark_gap_impl(self, n);
}

PyObject *WriterObj_checkpoint(PyObject *op, PyObject *)
{
    WriterObj *self = writer_of(op);
    if (self == nullptr) return nullptr;
    // A refusal here raises OSError instead of ValueError.
    return story_result(self, "checkpoint", PyExc_OSError,
                        [](WfmWriter *w) { return wfm_writer_checkpoint(w); });
}

PyObject *WriterObj_samples_lost(PyObject *op, void *)
{
    WriterObj *self = writer_of(op);
    if (self == nullptr) return nullptr;
    uint64_t lost = 0;
    {
        // The count is read inside this block so the mutex is held, and the int is built only
        // after the guard is gone.
        WriterCall call(self);
        lost = wfm_writer_samples_lost(call.writer());
    }
    return PyLong_FromUnsignedLongLong(lost);
}

int Writer_story_options(WriterObj *self, PyObject *checkpoint, int durable, PyObject *global_index)
{
    // The index first: the checkpoint at open already states it.
    if (global_index != Py_None) {
        uint64_t first = 0;
        if (!sample_number(global_index, "global_index", first)) return -1;
        // story_result gives None on success, which is only released.
        PyObject *set = story_result(self, "global_index", PyExc_ValueError,
                                     [&](WfmWriter *w) { return wfm_writer_set_global_index(w, first); });
        if (set == nullptr) return -1;
        Py_DECREF(set);
    }
    double seconds = 0.0;
    if (checkpoint != Py_None) {
        seconds = PyFloat_AsDouble(checkpoint);
        if (seconds == -1.0 && PyErr_Occurred()) return -1;
        // Accepts (0, 1e9] seconds; 0, -5, 2e9 and NaN fail, since every comparison with NaN is
        // false.
        if (!(seconds > 0.0 && seconds <= 1e9)) {
            PyErr_Format(PyExc_ValueError, "checkpoint must be a positive number of seconds, got %R", checkpoint);
            return -1;
        }
    }
    // With neither option requested, no call is made on the capture.
    if (!durable && seconds == 0.0) return 0;
    // Durability is set first; the interval is set only for a positive value, and a nonzero result
    // from either step raises OSError naming checkpoint.
    PyObject *done = story_result(self, "checkpoint", PyExc_OSError, [&](WfmWriter *w) {
        if (wfm_writer_set_durable(w, durable) != 0) return -1;
        return seconds > 0.0 ? wfm_writer_set_checkpoint_interval(w, seconds) : 0;
    });
    // done is None or null, so this is the only release needed.
    Py_XDECREF(done);
    return done != nullptr ? 0 : -1;
}
