// The wire types of a capture, indexed by sample type code: the one table of
// their names (the SigMF datatype base and the extension's argument), BLUE
// format codes, component sizes and integer full scales.  Data only, so the
// extension can share it without linking anything beyond the C interface.
#pragma once

#include <cstdint>

#include "wfm_writer.h"

namespace wfm {

struct WireType {
    const char *name;         // "cf32"; SigMF adds "_le" or "_be" except for ci8
    const char *blue_format;  // BLUE format code, complex
    uint64_t size;            // bytes per component
    double full_scale;        // the integer code of +1.0; 0 for the float types
};

inline constexpr int kNumSampleTypes = 5;

inline constexpr WireType WIRE_TYPES[kNumSampleTypes] = {
    {"cf32", "CF", 4, 0.0},
    {"cf64", "CD", 8, 0.0},
    {"ci32", "CL", 4, 2147483647.0},
    {"ci16", "CI", 2, 32767.0},
    {"ci8", "CB", 1, 127.0},
};
static_assert(WFM_CF32 == 0 && WFM_CF64 == 1 && WFM_CI32 == 2 && WFM_CI16 == 3 && WFM_CI8 == 4);

inline constexpr bool is_integer_type(int32_t sample_type) { return sample_type >= WFM_CI32; }

}  // namespace wfm
