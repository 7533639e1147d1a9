// Helpers shared by the C test suites: temporary directories, whole-file
// reads, byte comparisons, a comma-decimal locale, and (fault_stream.h) a
// stream whose operations can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <clocale>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "fault_stream.h"

namespace wfm_test {

using Bytes = std::vector<uint8_t>;

// A fresh directory removed with everything in it at scope exit.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wfm-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return (path / name).string(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

inline bool file_exists(const std::string &p) { return std::filesystem::exists(p); }

inline Bytes read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n bytes of a file from offset (fewer at its end), for files too large to
// read whole.
inline Bytes read_range(const std::string &p, uint64_t offset, size_t n) {
    Bytes b(n);
    FILE *f = std::fopen(p.c_str(), "rb");
    if (!f) return {};
    size_t got = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? std::fread(b.data(), 1, n, f) : 0;
    std::fclose(f);
    b.resize(got);
    return b;
}

inline std::string read_text(const std::string &p) {
    Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

inline std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// expect_bytes(file, 40, {0x00, 0x00, ...}): the bytes at offset match.
inline ::testing::AssertionResult expect_bytes(const Bytes &data, size_t offset,
                                               std::initializer_list<uint8_t> want) {
    Bytes w(want);
    if (offset > data.size() || data.size() - offset < w.size())
        return ::testing::AssertionFailure()
               << "only " << data.size() << " bytes, wanted " << w.size() << " at " << offset;
    if (std::memcmp(data.data() + offset, w.data(), w.size()) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at offset " << offset << ": got "
                                         << hex(data.data() + offset, w.size()) << ", want "
                                         << hex(w.data(), w.size());
}

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Switches LC_NUMERIC to a locale whose decimal separator is a comma for the
// guard's lifetime.  An installed locale is preferred; otherwise one is
// generated with localedef into a directory named by LOCPATH.  active() is
// false when neither works (the caller skips).
struct DecimalCommaLocale {
    std::string saved;
    bool on = false;

    DecimalCommaLocale() {
        if (const char *cur = std::setlocale(LC_NUMERIC, nullptr)) saved = cur;
        on = try_names() || (generate() && try_names());
    }
    ~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, saved.empty() ? "C" : saved.c_str()); }
    bool active() const { return on; }
    DecimalCommaLocale(const DecimalCommaLocale &) = delete;
    DecimalCommaLocale &operator=(const DecimalCommaLocale &) = delete;

  private:
    static constexpr const char *kNames[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                                             "fr_FR.utf8", "de_DE", "fr_FR"};

    static bool try_names() {
        for (const char *name : kNames) {
            if (std::setlocale(LC_NUMERIC, name) &&
                std::localeconv()->decimal_point[0] == ',')
                return true;
        }
        return false;
    }

    // One generated locale per test process, kept until the process ends.
    static bool generate() {
        static const bool made = [] {
            static TempDir dir;
            std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") +
                              "' >/dev/null 2>&1";
            (void)std::system(cmd.c_str());
            if (!std::filesystem::exists(dir.path / "de_DE.UTF-8" / "LC_NUMERIC")) return false;
            setenv("LOCPATH", dir.path.c_str(), 1);
            return true;
        }();
        return made;
    }
};

}  // namespace wfm_test
