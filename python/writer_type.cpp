// The Writer type: construction, writing, metering properties and release.
#include "wfm_module.h"

#define NO_IMPORT_ARRAY
#include "numpy_api.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "docstrings.h"
#include "writer_call.h"

namespace {

WriterObj *as_writer(PyObject *op)
{
    return reinterpret_cast<WriterObj *>(op);
}

// Empties the slot and finalises its writer; the slot is empty afterwards
// whatever the finalisation reported.  A call in flight on another thread
// ends first.
PyObject *Writer_release(WriterObj *self)
{
    int rc = 0;
    {
        WriterCall call(self);
        WfmWriter *w = call.take();
        if (w != nullptr) {
            rc = call.run([w] { return wfm_writer_destroy(w); });
        }
    }
    if (rc != 0) {
        return wfm_raise(WfmCall::finalise, rc);
    }
    Py_RETURN_NONE;
}

// The system's reason for errno err.
[[maybe_unused]] const char *reason_text(char *r, const char *) { return r; } // GNU strerror_r
[[maybe_unused]] const char *reason_text(int, const char *buf) { return buf; } // XSI strerror_r

// Raises the fixed OSError of a failed open, with a note naming the path
// and, when the system gave one, its reason.
void raise_open_failure(const char *path, int file_type, int err)
{
    char buf[256] = "";
    PyObject *name = PyUnicode_DecodeFSDefault(path);
    if (name == nullptr) {
        PyErr_Clear();
    }
    wfm_raise(WfmCall::create, 0);
    if (name == nullptr) {
        return;
    }
    if (err != 0) {
        wfm_note("could not open %R for writing: %s", name,
                 reason_text(strerror_r(err, buf, sizeof buf), buf));
    } else if (file_type == WFM_SIGMF) {
        wfm_note("could not open %R for writing: a sigmf capture's path must "
                 "end in .sigmf-data", name);
    } else {
        wfm_note("could not open %R for writing", name);
    }
    Py_DECREF(name);
}

// Opens the capture of self from C values (codes of the C interface).
// Returns -1 with the exception set on failure.
int Writer_open(WriterObj *self, const char *path, int ft, int st, int be,
                double fs, double fc, unsigned long long total,
                double headroom, double t0, int sidecar, int release_gil,
                int mode)
{
    // A second __init__ finalises the capture it replaces before opening the
    // new one, which may be the same file.
    int released = 0;
    int err = 0;
    WfmWriter *created = nullptr;
    {
        WriterCall call(self);
        WfmWriter *old = call.take();
        self->release_gil = release_gil != 0;
        self->file_type = -1;
        created = call.run([&]() -> WfmWriter * {
            released = old != nullptr ? wfm_writer_destroy(old) : 0;
            if (released != 0) {
                return nullptr;
            }
            errno = 0;
            WfmWriter *w = wfm_writer_create(path, ft, st, be, total,
                                             sidecar != 0, fs, fc, headroom,
                                             t0);
            err = errno;
            (void)wfm_writer_set_rounding(w, mode);
            return w;
        });
        self->writer = created;
        if (created != nullptr) {
            self->file_type = ft;
        }
    }
    if (released != 0) {
        wfm_raise(WfmCall::finalise, released);
        return -1;
    }
    if (created == nullptr) {
        raise_open_failure(path, ft, err);
        return -1;
    }
    return 0;
}

PyObject *WriterObj_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *op = type->tp_alloc(type, 0);
    if (op != nullptr) {
        WriterObj *self = as_writer(op);
        self->writer = nullptr;
        new (&self->lock) std::mutex();
        self->release_gil = false;
        self->file_type = -1;
    }
    return op;
}

int WriterObj_init(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"path", "fs", "file_type", "sample_type",
                                   "endian", "fc", "total", "headroom",
                                   "t0", "sidecar", "release_gil",
                                   "rounding", "checkpoint", "durable",
                                   "global_index", nullptr};
    PyObject *path = nullptr;
    double fs = 0.0, fc = 0.0, headroom = 0.0, t0 = 0.0;
    const char *file_type = "raw";
    const char *sample_type = "cf32";
    const char *endian = "le";
    unsigned long long total = 0;
    int sidecar = 1;
    int release_gil = 0;
    const char *rounding = "truncate";
    PyObject *checkpoint = Py_None;
    int durable = 0;
    PyObject *global_index = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&d|sssdKddp$psOpO:Writer",
                                     const_cast<char **>(kwlist),
                                     PyUnicode_FSConverter, &path, &fs,
                                     &file_type, &sample_type, &endian, &fc,
                                     &total, &headroom, &t0, &sidecar,
                                     &release_gil, &rounding, &checkpoint,
                                     &durable, &global_index)) {
        return -1;
    }
    int ft = 0, st = 0, be = 0, mode = 0;
    int rc = -1;
    if ((ft = choice_code(FILE_TYPE_CHOICE, file_type)) >= 0 &&
        (st = choice_code(SAMPLE_TYPE_CHOICE, sample_type)) >= 0 &&
        (be = choice_code(ENDIAN_CHOICE, endian)) >= 0 &&
        (mode = choice_code(ROUNDING_CHOICE, rounding)) >= 0) {
        rc = Writer_open(as_writer(op), PyBytes_AS_STRING(path), ft, st, be,
                         fs, fc, total, headroom, t0, sidecar, release_gil,
                         mode);
    }
    if (rc == 0) {
        rc = Writer_story_options(as_writer(op), checkpoint, durable, global_index);
    }
    Py_DECREF(path);
    return rc;
}

void WriterObj_dealloc(PyObject *op)
{
    WriterObj *self = as_writer(op);
    // No call is in flight: each holds a reference to the instance.
    {
        WriterCall call(self);
        WfmWriter *w = call.take();
        if (w != nullptr) {
            (void)call.run([w] { return wfm_writer_destroy(w); });
        }
    }
    self->lock.~mutex();
    Py_TYPE(op)->tp_free(op);
}

// Converts and writes count interleaved (I, Q) float pairs.
PyObject *Writer_write_impl(WriterObj *self, const float *data, uint64_t count)
{
    uint64_t written = 0;
    if (!writer_call(
            self, [&](WfmWriter *w) { return wfm_writer_write(w, data, count); },
            written)) {
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(written);
}

// x as a C-contiguous, aligned complex64 array (a new reference), or
// nullptr with NumPy's exception set.  Alignment is required as well as
// contiguity: the writer reads the block as floats, so an unaligned view is
// copied rather than passed on.
PyObject *samples_of(PyObject *x)
{
    PyObject *arr = PyArray_FromAny(x, PyArray_DescrFromType(NPY_COMPLEX64),
                                    0, 0,
                                    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED,
                                    nullptr);
    // NumPy's refusal of a wider type keeps NumPy's words.
    if (arr == nullptr && PyArray_Check(x) &&
        PyErr_ExceptionMatches(PyExc_TypeError)) {
        wfm_note("write() takes complex64 samples: convert them first with "
                 "x.astype(np.complex64)");
    }
    return arr;
}

PyObject *WriterObj_write(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"x", nullptr};
    PyObject *x = nullptr;
    WriterObj *self = writer_args(op, args, kwds, "O:write", kwlist, &x);
    PyObject *arr = self != nullptr ? samples_of(x) : nullptr;
    if (arr == nullptr) {
        return nullptr;
    }
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(arr);
    const uint64_t count = static_cast<uint64_t>(
        PyArray_MultiplyList(PyArray_DIMS(a), PyArray_NDIM(a)));
    // The slot is read again in the call: building the array can run Python
    // code that closes this writer, which then reaches the writer as null.
    // arr is held until the call is over, so its data outlives the work.
    PyObject *result = Writer_write_impl(
        self, static_cast<const float *>(PyArray_DATA(a)), count);
    Py_DECREF(arr);
    return result;
}

PyObject *Writer_flush_impl(WriterObj *self)
{
    int rc = 0;
    if (!writer_call(self, [](WfmWriter *w) { return wfm_writer_flush(w); },
                     rc)) {
        return nullptr;
    }
    if (rc != 0) {
        return wfm_raise(WfmCall::flush, rc);
    }
    Py_RETURN_NONE;
}

PyObject *WriterObj_flush(PyObject *op, PyObject *)
{
    WriterObj *self = writer_of(op);
    return self != nullptr ? Writer_flush_impl(self) : nullptr;
}

PyObject *Writer_track_clipping_impl(WriterObj *self, int on)
{
    {
        WriterCall call(self);
        wfm_writer_track_clipping(call.writer(), on);
    }
    Py_RETURN_NONE;
}

PyObject *WriterObj_track_clipping(PyObject *op, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"on", nullptr};
    int on = 1;
    WriterObj *self = writer_args(op, args, kwds, "|i:track_clipping", kwlist, &on);
    return self != nullptr ? Writer_track_clipping_impl(self, on) : nullptr;
}

PyObject *WriterObj_close(PyObject *op, PyObject *)
{
    return Writer_release(as_writer(op));
}

PyObject *WriterObj_enter(PyObject *op, PyObject *)
{
    return Py_NewRef(op);
}

PyObject *WriterObj_exit(PyObject *op, PyObject *)
{
    return Writer_release(as_writer(op));
}

// One meter value of the capture, read under the Writer's mutex; false
// when the Writer holds no capture.
template <typename T>
bool read_meter(WriterObj *self, T (*get)(const WfmWriter *), T &out)
{
    WriterCall call(self);
    if (call.writer() == nullptr) {
        return false;
    }
    out = get(call.writer());
    return true;
}

PyObject *Writer_getprop_clip_fraction(PyObject *op, void *)
{
    double v = 0;
    if (!read_meter(as_writer(op), wfm_writer_get_clip_fraction, v)) {
        return wfm_raise_destroyed();
    }
    return PyFloat_FromDouble(v);
}

PyObject *Writer_getprop_peak_dbfs(PyObject *op, void *)
{
    double v = 0;
    if (!read_meter(as_writer(op), wfm_writer_get_peak_dbfs, v)) {
        return wfm_raise_destroyed();
    }
    return PyFloat_FromDouble(v);
}

PyObject *Writer_getprop_clipped(PyObject *op, void *)
{
    int v = 0;
    if (!read_meter(as_writer(op), wfm_writer_get_clipped, v)) {
        return wfm_raise_destroyed();
    }
    return PyBool_FromLong(v != 0);
}

PyMethodDef WriterObj_methods[] = {
    {"write", as_cfunction(WriterObj_write), METH_VARARGS | METH_KEYWORDS,
     WFM_WRITE_DOC},
    {"write_stored", as_cfunction(WriterObj_write_stored),
     METH_VARARGS | METH_KEYWORDS, WFM_WRITE_STORED_DOC},
    {"flush", WriterObj_flush, METH_NOARGS, WFM_FLUSH_DOC},
    {"track_clipping", as_cfunction(WriterObj_track_clipping),
     METH_VARARGS | METH_KEYWORDS, WFM_TRACK_CLIPPING_DOC},
    {"add_keyword", as_cfunction(WriterObj_add_keyword),
     METH_VARARGS | METH_KEYWORDS, WFM_ADD_KEYWORD_DOC},
    {"close", WriterObj_close, METH_NOARGS, WFM_CLOSE_DOC.data()},
    {"destroy", WriterObj_close, METH_NOARGS, WFM_DESTROY_DOC.data()},
    {"__enter__", WriterObj_enter, METH_NOARGS, WFM_ENTER_DOC},
    {"__exit__", WriterObj_exit, METH_VARARGS, WFM_EXIT_DOC.data()},
    {"set_global_field", as_cfunction(WriterObj_set_global_field),
     METH_VARARGS | METH_KEYWORDS, WFM_SET_GLOBAL_FIELD_DOC},
    {"add_capture", as_cfunction(WriterObj_add_capture),
     METH_VARARGS | METH_KEYWORDS, WFM_ADD_CAPTURE_DOC},
    {"add_annotation", as_cfunction(WriterObj_add_annotation),
     METH_VARARGS | METH_KEYWORDS, WFM_ADD_ANNOTATION_DOC},
    {"mark_gap", as_cfunction(WriterObj_mark_gap),
     METH_VARARGS | METH_KEYWORDS, WFM_MARK_GAP_DOC},
    {"checkpoint", WriterObj_checkpoint, METH_NOARGS, WFM_CHECKPOINT_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef WriterObj_getset[] = {
    {"clip_fraction", Writer_getprop_clip_fraction, nullptr,
     WFM_CLIP_FRACTION_DOC, nullptr},
    {"peak_dbfs", Writer_getprop_peak_dbfs, nullptr, WFM_PEAK_DBFS_DOC,
     nullptr},
    {"clipped", Writer_getprop_clipped, nullptr, WFM_CLIPPED_DOC, nullptr},
    {"samples_lost", WriterObj_samples_lost, nullptr, WFM_SAMPLES_LOST_DOC,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Default flags only: not subclassable, not tracked by the cyclic collector,
// no instance dictionary and no weak references.
PyTypeObject WriterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "wfm_writer.Writer",
    .tp_basicsize = sizeof(WriterObj),
    .tp_itemsize = 0,
    .tp_dealloc = WriterObj_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = WFM_WRITER_DOC,
    .tp_methods = WriterObj_methods,
    .tp_getset = WriterObj_getset,
    .tp_init = WriterObj_init,
    .tp_new = WriterObj_new,
};
