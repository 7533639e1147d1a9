// Hooks between the metadata document, the segment planner and the
// recording story.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

#include "wfm_writer.h"

struct JsonDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDeleter>;

// The metadata document of wfm_sigmf_meta_json as a tree (sample_type valid);
// null when its root cannot be allocated.
JsonTree wfm_sigmf_meta_tree(int32_t sample_type, int32_t big_endian, const wfm_segment *segments,
                             uint64_t num_segments, double fs, double fc, double t0);

// UTC text of t0 with microseconds, truncated; false when t0 cannot be
// expressed that way.
bool wfm_sigmf_format_datetime(char (&out)[32], double t0);

// Appends one annotation object per planned signal occurrence to the
// "annotations" array.  Allocation failures leave entries out.
void wfm_sigmf_add_annotations(cJSON *annotations, const wfm_segment *segments,
                               uint64_t num_segments, double fc);
