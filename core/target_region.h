// WFM_TARGET_BEGIN("avx2") ... WFM_TARGET_END: the functions between them are
// compiled for that instruction set, whatever the flags of the whole file.
// GCC takes a target pragma; clang ignores it and needs a target attribute
// pushed onto every function instead.  Callers check the processor before
// calling into such a region.
#pragma once

#define WFM_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
#define WFM_TARGET_BEGIN(isa) \
    WFM_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define WFM_TARGET_END WFM_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define WFM_TARGET_BEGIN(isa) WFM_PRAGMA(GCC push_options) WFM_PRAGMA(GCC target(isa))
#define WFM_TARGET_END WFM_PRAGMA(GCC pop_options)
#else
#error "no way known to compile a function for another instruction set"
#endif
