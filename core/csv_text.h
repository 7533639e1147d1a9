// The CSV form of a capture: one text line per sample.
#pragma once

#include <cstdint>

#include "wfm_internal.h"

// The text form of wfm_writer_write: one line per sample.
// Returns the lines that reached the stream whole.
uint64_t wfm_csv_write(WfmWriter *w, const float *data, uint64_t count);
// The text form of wfm_writer_write_stored: one line per stored sample.
uint64_t wfm_csv_write_stored(WfmWriter *w, const uint8_t *data, uint64_t count);
