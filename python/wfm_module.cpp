// Module initialisation, the module definition and write_blue_header.
#include "wfm_module.h"

#include "numpy_api.h"

#include <cstdint>

#include "docstrings.h"

namespace {

// The implementation: C values only (st and be are codes).
PyObject *blue_header_write(const char *path, int st, int be, double fs,
                            double fc, double data_start,
                            unsigned long long total, int detached, double t0)
{
    // The library's nonzero result becomes the exception, with rc shown where its message includes
    // it.
    int rc = write_blue_header(path, static_cast<unsigned>(st), be, total,
                               detached, fs, fc, data_start, t0);
    if (rc != 0) {
        return wfm_raise(WfmCall::write_blue_header, rc);
    }
    Py_RETURN_NONE;
}

PyObject *module_write_blue_header(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"path", "fs", "sample_type", "endian",
                                   "fc", "data_start", "total", "detached",
                                   "t0", nullptr};
    PyObject *path = nullptr;
    double fs = 0.0, fc = 0.0, data_start = 0.0, t0 = 0.0;
    const char *sample_type = "cf32";
    const char *endian = "le";
    unsigned long long total = 0;
    int detached = 1;
    // The O& converter turns path into a new bytes reference that must be released below; fs is
    // required, and sample_type defaults to "cf32", endian to "le".
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&d|ssddKid:write_blue_header",
                                     const_cast<char **>(kwlist),
                                     PyUnicode_FSConverter, &path, &fs,
                                     &sample_type, &endian, &fc, &data_start,
                                     &total, &detached, &t0)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    const int st = choice_code(SAMPLE_TYPE_CHOICE, sample_type, ChoiceWording::invalid);
    // endian is checked only for a valid sample_type, so a bad sample type raises its own
    // ValueError, e.g. "invalid endian 'x' (choices: le, be)" only for a bad endian.
    const int be = st < 0 ? -1 : choice_code(ENDIAN_CHOICE, endian, ChoiceWording::invalid);
    if (be >= 0) {
        result = blue_header_write(PyBytes_AS_STRING(path), st, be, fs, fc,
                                   data_start, total, detached, t0);
    }
    // The bytes from the path converter are released whether or not the header was written.
    Py_DECREF(path);
    return result;
}

PyMethodDef module_methods[] = {
    {"write_blue_header",
     as_cfunction(module_write_blue_header),
     METH_VARARGS | METH_KEYWORDS, WFM_WRITE_BLUE_HEADER_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 means the module keeps no per-module state.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "wfm_writer",
    .m_doc = WFM_MODULE_DOC,
    .m_size = -1,
    .m_methods = module_methods,
};

} // namespace

PyMODINIT_FUNC PyInit_wfm_writer(void)
{
    // NumPy's import step: on failure it prints the cause and leaves its
    // own ImportError.
    import_array();
    // The type must be ready before it is added to the module below.
    if (PyType_Ready(&WriterType) < 0) {
        return nullptr;
    }
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) {
        return nullptr;
    }
    // The Ref variant does not steal the type's reference, so on failure only the module needs
    // releasing.
    if (PyModule_AddObjectRef(module, "Writer",
                              reinterpret_cast<PyObject *>(&WriterType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
