// Counts after a stream failure, on files that fail for real: a full file
// system (a small tmpfs in a private mount namespace), a file-size limit and
// a full device.  Once the stream has failed no later block is counted, and
// what a capture claimed beyond what landed is at most one stream buffer.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "wfm_internal.h"
#include "wfm_writer.h"

using wfm_test::Bytes;
using wfm_test::TempDir;

namespace {

constexpr uint64_t kStreamBuffer = 1024 * 1024;  // the buffer create gives its streams
constexpr int kSkip = 77;
constexpr size_t kMaxBlocks = 16;

// What the capture in the child reported, shared with the parent.
struct Report {
    uint64_t returned[kMaxBlocks];
    uint64_t samples_written;
    int flush_rc;
    int close_rc;
};

std::vector<float> samples(size_t n, size_t from) {
    std::vector<float> v(2 * n);
    for (size_t k = 0; k < v.size(); k++) v[k] = std::sin(0.001f * static_cast<float>(from * 2 + k));
    return v;
}

// blocks blocks of n samples, the k-th continuing the signal of the one
// before, so every block's bytes are distinct.
void drive(WfmWriter *w, uint64_t n, size_t blocks, Report &r) {
    for (size_t b = 0; b < blocks; b++) {
        const std::vector<float> x = samples(n, b * n);
        r.returned[b] = wfm_writer_write(w, x.data(), n);
    }
    r.samples_written = w->samples_written;
    r.flush_rc = wfm_writer_flush(w);
    r.close_rc = wfm_writer_close(w);
}

// Where the failing capture is made; prepare runs in the child and returns
// the data path, or "" when this machine cannot provide the fault.
struct Fault {
    const char *name;
    std::string (*prepare)(const std::string &dir);
    bool device;  // nothing lands, and the path cannot be read back
};

std::string on_small_tmpfs(const std::string &dir) {
    const std::string mnt = dir + "/mnt";
    if (mkdir(mnt.c_str(), 0700) != 0) return "";
    // The mount lives in this child's own namespace and ends with it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0)
        return "";
    return mnt + "/cap";
}

std::string under_file_size_limit(const std::string &dir) {
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = 2 * kStreamBuffer + kStreamBuffer / 2 + 5;  // not on a sample boundary
    struct rlimit lim {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return "";
    return dir + "/cap";
}

std::string on_full_device(const std::string &dir) {
    const std::string path = dir + "/cap";
    if (access("/dev/full", W_OK) != 0 || symlink("/dev/full", path.c_str()) != 0) return "";
    return path;
}

const Fault kFaults[] = {
    {"full tmpfs", on_small_tmpfs, false},
    {"file size limit", under_file_size_limit, false},
    {"full device", on_full_device, true},
};

struct Shape {
    const char *name;
    int file_type;
    uint64_t block;  // samples per write
    size_t blocks;
};

const Shape kShapes[] = {
    {"ci16 raw, 1 MiB blocks", WFM_RAW, 262144, 8},
    {"ci16 raw, odd blocks", WFM_RAW, 100003, 12},
    {"ci16 csv", WFM_CSV, 60000, 10},
};

// Runs the capture in a child; landed holds what reached the file.
// Returns false when the fault is not available here.
bool run_faulty(const Fault &f, const Shape &s, const TempDir &dir, Report &r, Bytes &landed) {
    auto *shared = static_cast<Report *>(
        mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) std::abort();
    const std::string copy = dir.file("landed");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        const std::string path = f.prepare(dir.path.string());
        if (path.empty()) _exit(kSkip);
        WfmWriter *w = wfm_writer_create(path.c_str(), s.file_type, WFM_CI16, 0, 0, false, 1e6, 0, 0, 0);
        if (!w) _exit(2);
        drive(w, s.block, s.blocks, *shared);
        // The mount ends with this process: keep what landed beside it.
        if (!f.device && std::rename(path.c_str(), copy.c_str()) != 0) {
            const Bytes b = wfm_test::read_file(path);
            FILE *out = std::fopen(copy.c_str(), "wb");
            if (!out || std::fwrite(b.data(), 1, b.size(), out) != b.size() || std::fclose(out) != 0)
                _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    const bool exited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    r = *shared;
    munmap(shared, sizeof(Report));
    if (exited && WEXITSTATUS(status) == kSkip) return false;
    EXPECT_TRUE(exited && WEXITSTATUS(status) == 0) << "child status " << status;
    landed = f.device ? Bytes{} : wfm_test::read_file(copy);
    return true;
}

// The same capture on a file that does not fail.
Bytes clean_capture(const Shape &s, const TempDir &dir) {
    const std::string path = dir.file("clean");
    WfmWriter *w = wfm_writer_create(path.c_str(), s.file_type, WFM_CI16, 0, 0, false, 1e6, 0, 0, 0);
    Report r{};
    drive(w, s.block, s.blocks, r);
    EXPECT_EQ(r.close_rc, 0);
    return wfm_test::read_file(path);
}

// Bytes of the first n samples of a capture (lines for CSV).
uint64_t bytes_of_samples(const Shape &s, const Bytes &clean, uint64_t n) {
    if (s.file_type != WFM_CSV) return n * 4;
    if (n == 0) return 0;
    uint64_t lines = 0;
    for (size_t i = 0; i < clean.size(); i++)
        if (clean[i] == '\n' && ++lines == n) return i + 1;
    return clean.size();
}

// Bytes of the whole samples (lines for CSV) at the start of data.
uint64_t whole_samples_bytes(const Shape &s, const Bytes &data) {
    if (s.file_type != WFM_CSV) return data.size() / 4 * 4;
    uint64_t end = data.size();
    while (end > 0 && data[end - 1] != '\n') end--;
    return end;
}

TEST(StreamFailure, no_block_counts_once_the_stream_failed_and_claims_exceed_the_file_by_one_buffer_at_most) {
    for (const Fault &f : kFaults) {
        for (const Shape &s : kShapes) {
            SCOPED_TRACE(std::string(f.name) + ", " + s.name);
            TempDir dir;
            const Bytes clean = clean_capture(s, dir);
            Report r{};
            Bytes landed;
            if (!run_faulty(f, s, dir, r, landed)) {
                std::printf("  skipped %s: not available on this machine\n", f.name);
                continue;
            }
            // The first short block, then nothing.
            size_t first_short = s.blocks;
            uint64_t claimed = 0;
            for (size_t b = 0; b < s.blocks; b++) {
                if (b > first_short) {
                    EXPECT_EQ(r.returned[b], 0u) << "block " << b << " after a failed one";
                }
                if (first_short == s.blocks && r.returned[b] < s.block) first_short = b;
                claimed += r.returned[b];
            }
            ASSERT_LT(first_short, s.blocks) << "the capture never failed";
            EXPECT_EQ(r.samples_written, claimed);
            EXPECT_EQ(r.flush_rc, -1);
            EXPECT_EQ(r.close_rc, -1);
            // What landed is the clean capture's beginning, and it falls short
            // of the claims by no more than the stream buffer that was lost.
            ASSERT_LE(landed.size(), clean.size());
            EXPECT_TRUE(std::equal(landed.begin(), landed.end(), clean.begin())) << "landed bytes differ";
            const uint64_t claimed_bytes = bytes_of_samples(s, clean, claimed);
            const uint64_t landed_whole = whole_samples_bytes(s, landed);
            EXPECT_LE(landed_whole, claimed_bytes);
            EXPECT_LE(claimed_bytes - std::min<uint64_t>(claimed_bytes, landed.size()), kStreamBuffer);
        }
    }
}

}  // namespace
