// Checkpoints: what has been written so far made readable if the process
// dies next, now or automatically during writes, and synced to disk in
// order for a durable capture.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "blue_container.h"
#include "sigmf_container.h"
#include "story.h"

namespace {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // read at every write: the cheap clock
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Fails the checkpoint with a reason for wfm_writer_error.
int fail(WfmStory *s, const char *reason) {
    if (s) {
        try {
            s->error = reason;
        } catch (...) {
        }
    }
    return -1;
}

}  // namespace

namespace wfm {

bool sync_data(WfmWriter *w) {
    if (std::fflush(w->file) != 0) return false;
    const int fd = fileno(w->file);
    return fd >= 0 && ::fsync(fd) == 0;
}

void story_after_write(WfmWriter *w) {
    WfmStory *s = w->story;
    if (s->interval_ns == 0 || monotonic_ns() < s->next_ns) return;
    // A failed checkpoint leaves the last good document in place; the next
    // one is tried an interval later, and close reports the final write.
    (void)wfm_writer_checkpoint(w);
}

}  // namespace wfm

extern "C" {

int wfm_writer_checkpoint(WfmWriter *w) {
    if (!w || !w->file) return -1;
    WfmStory *s = wfm::story_of(w);
    if (s) {
        s->error.clear();
        if (s->interval_ns != 0) s->next_ns = monotonic_ns() + s->interval_ns;
    }
    if (std::ferror(w->file) || std::fflush(w->file) != 0) return fail(s, "the data stream has failed");
    if (w->file_type == WFM_BLUE && wfm_blue_on_checkpoint(w) != 0)
        return fail(s, "the header's data size could not be patched");
    // The data reach the disk before the document that describes them.
    if (s && s->durable && !wfm::sync_data(w)) return fail(s, "the data could not be synced to disk");
    if (w->meta_path && wfm_write_meta_file(w) != 0) return fail(s, "the metadata file could not be written");
    return 0;
}

int wfm_writer_set_checkpoint_interval(WfmWriter *w, double seconds) {
    if (!w || !(seconds >= 0.0 && seconds <= 1e9)) return -1;
    WfmStory *s = wfm::story_of(w);
    if (!s) return -1;
    s->interval_ns = static_cast<int64_t>(std::llround(seconds * 1e9));
    if (s->interval_ns == 0 && seconds > 0.0) s->interval_ns = 1;
    return s->interval_ns == 0 ? 0 : wfm_writer_checkpoint(w);
}

int wfm_writer_set_durable(WfmWriter *w, int on) {
    WfmStory *s = w ? wfm::story_of(w) : nullptr;
    if (!s) return -1;
    s->durable = on != 0;
    return 0;
}

}  // extern "C"
