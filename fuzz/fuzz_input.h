// Shared pieces of the fuzz targets: a reader that turns the input into
// typed values (zeros once it runs out), a check that aborts, and the test
// suites' in-memory stream whose operations fail on demand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fault_stream.h"

#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

namespace fuzz {

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    size_t left() const { return n_; }

    template <typename T>
    T take() {
        T v{};
        size_t k = n_ < sizeof v ? n_ : sizeof v;
        std::memcpy(&v, p_, k);
        p_ += k;
        n_ -= k;
        return v;
    }

    uint8_t byte() { return take<uint8_t>(); }

    // n bytes, zero-filled past the end of the input.
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(n, 0);
        size_t k = n_ < n ? n_ : n;
        if (k) std::memcpy(v.data(), p_, k);
        p_ += k;
        n_ -= k;
        return v;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

}  // namespace fuzz
