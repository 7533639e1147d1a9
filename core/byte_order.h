// Numbers and element arrays in a capture's byte order, whatever the host's:
// the one family of stores and loads of the samples, the BLUE header and the
// keyword records.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace wfm {

inline constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

template <typename U>
inline U reverse_bytes(U v) {
    if constexpr (sizeof(U) == 8) return __builtin_bswap64(v);
    else if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
    else if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
    else return v;
}

// Stores an unsigned integer at p in the given byte order.
template <typename U>
inline void store_ordered(uint8_t *p, U v, bool big_endian) {
    if (big_endian != kHostBigEndian) v = reverse_bytes(v);
    std::memcpy(p, &v, sizeof v);
}

// Loads an unsigned integer stored at p in the given byte order.
template <typename U>
inline U load_ordered(const uint8_t *p, bool big_endian) {
    U v;
    std::memcpy(&v, p, sizeof v);
    return big_endian != kHostBigEndian ? reverse_bytes(v) : v;
}

inline void store_i16(uint8_t *p, int16_t v, bool be) { store_ordered(p, static_cast<uint16_t>(v), be); }
inline void store_i32(uint8_t *p, int32_t v, bool be) { store_ordered(p, static_cast<uint32_t>(v), be); }
inline void store_f64(uint8_t *p, double v, bool be) { store_ordered(p, std::bit_cast<uint64_t>(v), be); }

template <typename U>
inline void copy_reversed(uint8_t *dst, const uint8_t *src, uint64_t count) {
    for (uint64_t i = 0; i < count; i++)
        store_ordered(dst + i * sizeof(U), load_ordered<U>(src + i * sizeof(U), !kHostBigEndian),
                      kHostBigEndian);
}

// Copies count elements of elem_size bytes between host order and the
// given order (the operation is its own inverse).
inline void copy_elements(uint8_t *dst, const uint8_t *src, uint64_t count, uint64_t elem_size,
                          bool big_endian) {
    if (elem_size == 1 || big_endian == kHostBigEndian) {
        std::memcpy(dst, src, count * elem_size);
        return;
    }
    switch (elem_size) {
        case 2: copy_reversed<uint16_t>(dst, src, count); break;
        case 4: copy_reversed<uint32_t>(dst, src, count); break;
        case 8: copy_reversed<uint64_t>(dst, src, count); break;
        default:
            for (uint64_t i = 0; i < count; i++, dst += elem_size, src += elem_size)
                for (uint64_t b = 0; b < elem_size; b++) dst[b] = src[elem_size - 1 - b];
    }
}

}  // namespace wfm
