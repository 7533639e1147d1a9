// What the core asks of the BLUE container: its steps of open and close.
#pragma once

#include "wfm_internal.h"

// Writes the header block at the stream's position and records a non-zero
// fc in both keyword stores.  Returns -1 when the header was not written.
int wfm_blue_on_open(WfmWriter *w, uint64_t total);

// Patches data size and keywords and appends the extended header.  Returns
// -1 when any step failed (the failure mark of close), 0 otherwise.
int wfm_blue_on_close(WfmWriter *w);

// Patches the data size of the header to the samples written so far and
// flushes.  Returns -1 when the patch failed; 0 on a stream that cannot be
// repositioned (its header stays as written at open).
int wfm_blue_on_checkpoint(WfmWriter *w);
