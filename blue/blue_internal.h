// Declarations shared by the BLUE files: the header block's layout, the
// size rule of its format codes and the FREQ entry of its keyword area.
#pragma once

#include <cstddef>
#include <cstdint>

struct WfmWriter;

namespace wfm {

inline constexpr uint64_t kBlueBlock = 512;

// Byte offsets of the header fields this writer sets, open or close.
namespace blue_field {
inline constexpr size_t kVersion = 0, kHeadRep = 4, kDataRep = 8, kDetached = 12, kExtStart = 24,
                        kDataStart = 32, kDataSize = 40, kType = 48, kFormat = 52,
                        kTimecode = 56, kKeyLength = 160, kKeywords = 164, kXDelta = 264,
                        kXUnits = 272;
}  // namespace blue_field

// Capacity of the main-header keyword area, from kKeywords to the end of
// the first 256 bytes, and so of WfmWriter::main_kw.
inline constexpr size_t kMainKwCap = 92;

// Bytes per sample of a BLUE format code ("CF" 8, ...); 0 for other codes.
uint64_t blue_bytes_per_sample(const char *format);

// The main-header entry "FREQ=%.17g\0" of fc, in the C locale's spelling
// whatever the current locale.  Returns the entry's length with its NUL, or
// 0 (and nothing to file) when it does not fit the keyword area.
inline constexpr size_t kFreqTextCap = 40;
size_t blue_freq_entry(char (&out)[kFreqTextCap], double fc);

// Files a non-zero fc of a new capture in both keyword stores.
void blue_record_freq(WfmWriter *w);

}  // namespace wfm
