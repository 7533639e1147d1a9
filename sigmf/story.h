// The recording story of a capture: global fields, capture segments,
// annotations and gaps added while writing, and the checkpoint settings.
// Owned by the writer record (WfmWriter::story), made on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sigmf_internal.h"
#include "wfm_internal.h"

struct StoryCapture {
    uint64_t start;
    double fc;       // 0: the segment in force's frequency
    double t0;       // 0: the segment in force's time, advanced
    JsonTree fields; // extension keys and core:geolocation; may be null
};

struct StoryAnnotation {
    uint64_t start;
    std::string text; // the whole annotation printed, core:sample_start first
};

struct StoryGap {
    uint64_t at;     // the sample the loss came before
    uint64_t lost;
};

struct WfmStory {
    JsonTree globals;                        // fields set by the caller, in order
    std::vector<std::string> namespaces;     // extension namespaces in use
    std::vector<StoryCapture> captures;      // by start; empty: the document's own
    std::vector<StoryAnnotation> annotations; // by start, stable
    std::vector<StoryGap> gaps;
    uint64_t lost = 0;
    uint64_t first_index = 0;                // stream index of the first sample
    bool indexed = false;                    // every segment states core:global_index
    uint64_t bytes = 0;                      // printed size of what was added
    int64_t interval_ns = 0;                 // automatic checkpoints; 0: none
    int64_t next_ns = 0;
    bool durable = false;
    std::string error;
};

namespace wfm {

// w's story, made when missing; null when it cannot be allocated.
WfmStory *story_of(WfmWriter *w);
// Releases w's story.
void story_release(WfmWriter *w);
// The text of w's metadata document: the tree of wfm_sigmf_meta_tree with
// the story applied, its annotations spliced in as printed when added.
// Returns false when a part could not be allocated; may throw bad_alloc.
bool story_document(const WfmWriter *w, std::string &out);
// Checkpoints when the interval has passed; called after each write.
void story_after_write(WfmWriter *w);
// Syncs the data stream to disk (a durable capture).  Returns false when
// the flush or the sync failed.
bool sync_data(WfmWriter *w);

}  // namespace wfm
