// One call on a Writer's capture.  Every Writer method that reaches the
// writer makes it through this guard, most through writer_call below:
//
//     int rc = 0;
//     if (!writer_call(self, [](WfmWriter *w) { return wfm_writer_flush(w); }, rc))
//         return nullptr;  // "destroyed"
//
// The guard holds the Writer's mutex for its lifetime, so calls on one
// Writer never overlap, even while the interpreter lock is released.  It
// waits for the mutex without the interpreter lock: the thread holding the
// mutex may need that lock back to finish its call.  run() does the C work,
// without the interpreter lock when the Writer was made with
// release_gil=True.  No Python code may run while the guard lives (it could
// call this Writer again on the same thread): convert arguments before it,
// and build results and exceptions after it.
#ifndef WFM_WRITER_CALL_H
#define WFM_WRITER_CALL_H

#include "wfm_module.h"

class WriterCall {
public:
    explicit WriterCall(WriterObj *self)
        : self_(self), had_writer_(self->writer != nullptr)
    {
        if (!self_->lock.try_lock()) {
            Py_BEGIN_ALLOW_THREADS
            self_->lock.lock();
            Py_END_ALLOW_THREADS
        }
    }

    ~WriterCall() { self_->lock.unlock(); }

    WriterCall(const WriterCall &) = delete;
    WriterCall &operator=(const WriterCall &) = delete;

    // The capture, read under the mutex; null once released.
    WfmWriter *writer() const { return self_->writer; }

    // True when another thread released the capture while this call waited
    // for the mutex: the call then finds the Writer "destroyed".
    bool released_while_waiting() const
    {
        return had_writer_ && self_->writer == nullptr;
    }

    // Empties the slot and returns what it held: every later call finds the
    // Writer released.
    WfmWriter *take()
    {
        WfmWriter *w = self_->writer;
        self_->writer = nullptr;
        return w;
    }

    // Runs work() and returns its result.
    template <typename F>
    auto run(F &&work) -> decltype(work())
    {
        if (!self_->release_gil) {
            return work();
        }
        PyThreadState *saved = PyEval_SaveThread();
        auto result = work();
        PyEval_RestoreThread(saved);
        return result;
    }

private:
    WriterObj *self_;
    bool had_writer_;
};

// Runs work(writer) as one call on the capture of self and stores its result
// in out.  When another thread released the capture while this call waited,
// work does not run and the result is false with RuntimeError "destroyed"
// set (after the guard is gone).  A writer that is null for any other
// reason (Python code run by an argument's conversion closed it) is passed
// on as null.
template <typename F, typename T>
bool writer_call(WriterObj *self, F &&work, T &out)
{
    bool released = false;
    {
        WriterCall call(self);
        released = call.released_while_waiting();
        if (!released) {
            WfmWriter *w = call.writer();
            out = call.run([&] { return work(w); });
        }
    }
    if (released) {
        wfm_raise_destroyed();
    }
    return !released;
}

#endif // WFM_WRITER_CALL_H
