// The extended-header keyword record: sizes, encoder and decoder.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "kw_internal.h"
#include "wfm_writer.h"

namespace wfm {

// Largest element count whose value bytes stay below kKwRecordLimit; elem_size must not be 0,
// which both callers in this code check first.
uint64_t kw_max_count(uint64_t elem_size) { return (kKwRecordLimit - 1) / elem_size; }

}  // namespace wfm

using namespace wfm;

namespace {

// Record layout: int32 total length, int16 non-data length, tag length byte, type code byte, then
// the value, then the tag without NUL, then zero padding to a multiple of 8.
constexpr size_t kLength = 0, kNonData = 4, kTagLength = 6, kTypeCode = 7, kValue = 8;

}  // namespace

// Bytes per element of each type code; 0 marks a code the encoder refuses and the decoder skips.
extern "C" uint64_t wfm_kw_elem_size(int type) {
    switch (type) {
        case 'A': case 'B': return 1;
        case 'I': return 2;
        case 'F': case 'L': case 'T': return 4;
        case 'D': case 'X': return 8;
        default: return 0;
    }
}

extern "C" uint64_t wfm_kw_entry_size(uint64_t tag_len, uint64_t value_len) {
    // Saturates at the largest multiple of 8 instead of wrapping, so a
    // caller comparing the result with a capacity refuses the record.
    constexpr uint64_t kMax = UINT64_MAX & ~uint64_t{7};
    // Example: tag 4 and value 8 give (8 + 4 + 8 + 7) & ~7 = 24.
    if (tag_len > kMax - 8 || value_len > kMax - 8 - tag_len) return kMax;
    return (8 + tag_len + value_len + 7) & ~uint64_t{7};
}

extern "C" uint64_t wfm_kw_encode(uint8_t *dst, uint64_t capacity, const char *tag, int type,
                                  const void *value, uint64_t count, int big_endian) {
    const uint64_t es = wfm_kw_elem_size(type);
    if (es == 0 || count == 0 || !dst || !tag || !value) return 0;
    const size_t tag_len = strnlen(tag, kKwMaxTag + 1);
    if (tag_len < 1 || tag_len > kKwMaxTag) return 0;
    if (count > kw_max_count(es)) return 0;
    const uint64_t value_len = count * es;
    const uint64_t size = wfm_kw_entry_size(tag_len, value_len);
    // The entry must stay under the record limit and fit the caller's space; nothing is written
    // otherwise.
    if (size >= kKwRecordLimit || size > capacity) return 0;

    const bool be = big_endian != 0;
    // Zeroing the whole entry leaves the padding after the tag as zero bytes.
    std::memset(dst, 0, size);
    store_i32(dst + kLength, static_cast<int32_t>(size), be);
    // 8 + tag + padding: at most 270.
    store_i16(dst + kNonData, static_cast<int16_t>(size - value_len), be);
    // One byte suffices, since kKwMaxTag bounds tag_len and the non-data length at 270.
    dst[kTagLength] = static_cast<uint8_t>(tag_len);
    dst[kTypeCode] = static_cast<uint8_t>(type);
    // Copies count elements of es bytes each, passing the byte order flag along.
    copy_elements(dst + kValue, static_cast<const unsigned char *>(value), count, es, be);
    std::memcpy(dst + kValue + value_len, tag, tag_len);
    return size;
}

// Returns -1 for a malformed or truncated record, 1 for a record to skip and 0 when decoded; on 0,
// out->value is heap memory the caller frees.
extern "C" int wfm_kw_decode(const uint8_t *src, uint64_t available, int big_endian, wfm_kw *out,
                             uint64_t *consumed) {
    if (!src || !out || !consumed || available < 8) return -1;
    const bool be = big_endian != 0;
    // Read as signed, so a length with its top bit set turns negative and is refused below.
    const int64_t length = static_cast<int32_t>(load_ordered<uint32_t>(src + kLength, be));
    const int64_t non_data = static_cast<int16_t>(load_ordered<uint16_t>(src + kNonData, be));
    if (length < 8 || non_data < 8) return -1;
    if (static_cast<uint64_t>(length) > available) return -1;
    if (length < non_data) return -1;
    const int64_t value_len = length - non_data;
    const int64_t tag_len = src[kTagLength];
    // The header, value and tag must all lie inside the stated length; any padding takes the rest.
    if (8 + value_len + tag_len > length) return -1;
    *consumed = static_cast<uint64_t>(length);

    const int type = static_cast<signed char>(src[kTypeCode]);
    const uint64_t es = wfm_kw_elem_size(type);
    // Example: type 'I' with value_len 6 holds 3 elements; value_len 5 is skipped with 1.
    if (es == 0 || value_len == 0 || static_cast<uint64_t>(value_len) % es != 0) return 1;

    auto *value = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(value_len)));
    out->value = value;
    // out->value is set before the check, so on failure it reads null.
    if (!value) return -1;
    const uint64_t count = static_cast<uint64_t>(value_len) / es;
    copy_elements(value, src + kValue, count, es, be);
    std::memcpy(out->tag, src + kValue + value_len, static_cast<size_t>(tag_len));
    // out->tag must hold tag_len plus a NUL, up to 256 bytes since the length is one byte.
    out->tag[tag_len] = '\0';
    out->type = static_cast<char>(type);
    out->elem_size = es;
    out->count = count;
    return 0;
}
