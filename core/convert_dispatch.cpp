// Run-time choice of the block converters: the widest vector variant the CPU
// supports, made once.  Every variant gives the bytes of the scalar reference.
#include <cstring>

#include "sample_convert.h"

namespace wfm {

namespace {

#if defined(__x86_64__)
bool cpu_sse2() { return true; }  // part of every x86-64

bool cpu_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool cpu_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
#endif

// Reference first, then in order of preference from the last; each row says
// whether this CPU runs it (null: always).
const struct {
    const char *name;
    const ConvertBlockFn *table;
    bool (*cpu_has)();
} VARIANTS[] = {
    {"scalar", CONVERT_BLOCK_SCALAR, nullptr},
#if defined(__x86_64__)
    {"sse2", CONVERT_BLOCK_SSE2, cpu_sse2},
    {"avx2", CONVERT_BLOCK_AVX2, cpu_avx2},
    {"avx512", CONVERT_BLOCK_AVX512, cpu_avx512},
#endif
};
constexpr int kNumVariants = static_cast<int>(sizeof VARIANTS / sizeof VARIANTS[0]);

bool runs_here(int variant) {
    return VARIANTS[variant].cpu_has == nullptr || VARIANTS[variant].cpu_has();
}

const ConvertBlockFn *best_table() {
    for (int v = kNumVariants - 1; v > 0; v--)
        if (runs_here(v)) return VARIANTS[v].table;
    return CONVERT_BLOCK_SCALAR;
}

const ConvertBlockFn *g_forced = nullptr;

}  // namespace

const ConvertBlockFn *convert_table() {
    static const ConvertBlockFn *const best = best_table();
    return g_forced ? g_forced : best;
}

int convert_variant_count() { return kNumVariants; }

ConvertVariant convert_variant(int index) {
    if (index < 0 || index >= kNumVariants) return {nullptr, nullptr, false};
    return {VARIANTS[index].name, VARIANTS[index].table, runs_here(index)};
}

bool convert_force_variant(const char *name) {
    if (!name) {
        g_forced = nullptr;
        return true;
    }
    for (int v = 0; v < kNumVariants; v++) {
        if (std::strcmp(VARIANTS[v].name, name) == 0) {
            if (!runs_here(v)) return false;
            g_forced = VARIANTS[v].table;
            return true;
        }
    }
    return false;
}

}  // namespace wfm
