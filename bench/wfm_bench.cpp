// Throughput of wfm_writer_write against its floors, measured side by side:
// for every wire type, byte order and block size, the writer into a
// page-cache file, the floor (fwrite of the already converted bytes through
// a stream set up as the writer sets up its own), the scalar reference
// converters in the same writer, and the writer into /dev/null; then CSV
// against a plain fprintf loop; then round to nearest against truncation.
// Rounds alternate the contestants; the table gives min and median.
//
//   wfm_bench [--rounds N] [--quick] [--tsv FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sample_convert.h"
#include "wfm_writer.h"

namespace {

// One MiB, handed to setvbuf by open_stream, so the floor and the fprintf loop buffer their output
// in blocks of the same size.
constexpr size_t kStreamBuffer = 1024 * 1024;  // as create sets up its streams

// Seconds as a double from the monotonic steady clock; its epoch is unspecified, so only the
// difference of two calls means anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One timing per round, kept in round order, so entry i of two Series filled in the same loop
// belongs to the same round, which ratio relies on.
struct Series {
    std::vector<double> t;
    // Dereferences the first element, so t must not be empty; main clamps rounds to at least 1, so
    // every Series holds at least one time.
    double min() const { return *std::min_element(t.begin(), t.end()); }
    double median() const {
        // Sorts a copy so that t keeps its round order for ratio.
        std::vector<double> s = t;
        std::sort(s.begin(), s.end());
        // Odd count takes the middle time, {2, 5, 7} gives 5; even count averages the two middle
        // ones, {1, 3, 4, 9} gives 0.5 * (3 + 4) = 3.5.
        return s.size() % 2 ? s[s.size() / 2] : 0.5 * (s[s.size() / 2 - 1] + s[s.size() / 2]);
    }
};

// a against b: the ratio of the best times, and the median of the ratios
// taken round by round (the rounds alternate a and b).
struct Ratio {
    double best, median;
};

// Pairs a.t[i] with b.t[i] and reads b at each index of a, so b needs at least as many entries as
// a. Example: a = {2, 4}, b = {1, 4} gives best 2 / 1 = 2 and round ratios {2, 1} with median 1.5.
Ratio ratio(const Series &a, const Series &b) {
    Series r;
    for (size_t i = 0; i < a.t.size(); i++) r.t.push_back(a.t[i] / b.t[i]);
    return {a.min() / b.min(), r.median()};
}

// Exits the process when the file cannot be opened. The caller owns *buf and must free it only
// after fclose, because the stream writes through it until closed; setvbuf comes before any
// output, as it must.
FILE *open_stream(const std::string &path, char **buf) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    *buf = static_cast<char *>(std::malloc(kStreamBuffer));
    std::setvbuf(f, *buf, _IOFBF, kStreamBuffer);
    return f;
}

// fwrite of converted bytes, block after block, open to close.
// Every timed run starts on a fresh file, so no run pays for truncating the
// pages of the last one.
void fresh(const std::string &path) {
    // /dev/null is never removed; every other path is deleted, so the next fopen creates a new
    // file.
    if (path != "/dev/null") std::remove(path.c_str());
}

// The timed span includes open and close, as the writer runs include create and close; free comes
// after the clock stops and after fclose.
double time_floor(const std::string &path, const std::vector<uint8_t> &bytes, uint64_t blocks) {
    fresh(path);
    double t0 = now();
    char *buf;
    FILE *f = open_stream(path, &buf);
    // bytes holds one converted block; it is written blocks times, the same total the writer
    // produces.
    for (uint64_t b = 0; b < blocks; b++) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    double t = now() - t0;
    std::free(buf);
    return t;
}

// The writer, open to close, with the converters of the named variant.
double time_writer(const std::string &path, int file_type, int sample_type, int be,
                   const std::vector<float> &block, uint64_t blocks, const char *variant,
                   int rounding = WFM_ROUND_TRUNCATE) {
    // An unknown variant name aborts the whole run rather than timing the wrong converters.
    if (!wfm::convert_force_variant(variant)) std::abort();
    const uint64_t n = block.size() / 2;
    fresh(path);
    // The clock starts before create so header setup, every write and the final flush in close are
    // all counted.
    double t0 = now();
    WfmWriter *w = wfm_writer_create(path.c_str(), file_type, sample_type, be, 0, false, 0, 0, 0, 0);
    if (!w) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (wfm_writer_set_rounding(w, rounding) != 0) std::abort();
    for (uint64_t b = 0; b < blocks; b++)
        if (wfm_writer_write(w, block.data(), n) != n) std::abort();
    if (wfm_writer_close(w) != 0) std::abort();
    double t = now() - t0;
    // Passes nullptr, as the default runs in main do, so the next contestant is not left on this
    // run's forced variant.
    wfm::convert_force_variant(nullptr);
    return t;
}

// The converters alone, into a buffer in cache.
double time_compute(const wfm::ConvertBlockFn *table, int sample_type, int be,
                    const std::vector<float> &block, std::vector<uint8_t> &out, uint64_t blocks,
                    bool nearest = false) {
    // The meter outputs are discarded; they exist only because the converter writes them.
    float peak = 0;
    uint64_t clip = 0;
    double t0 = now();
    // No file: the same out buffer is overwritten every block. The table is indexed by
    // sample_type, and out must hold n samples of the wire size, which main sizes as bs * 2 *
    // size.
    for (uint64_t b = 0; b < blocks; b++)
        table[sample_type](block.data(), block.size() / 2, out.data(), be, 1.0f, false, nearest,
                           &peak, &clip);
    return now() - t0;
}

// A plain CSV writer: the per-sample step, then one fprintf per line.
double time_fprintf_csv(const std::string &path, int sample_type, const std::vector<float> &block,
                        uint64_t blocks) {
    // Used only in the branch for types up to WFM_CF64: the first format prints 9 decimals, the
    // second 17 significant digits.
    static const char *const kFormat[] = {"%0.9f,%0.9f\n", "%0.17g,%0.17g\n"};
    const uint64_t n = block.size() / 2;
    fresh(path);
    double t0 = now();
    char *buf;
    FILE *f = open_stream(path, &buf);
    float peak = 0;
    uint64_t clip = 0;
    for (uint64_t b = 0; b < blocks; b++) {
        for (uint64_t k = 0; k < n; k++) {
            wfm::GainedPair g = wfm::gain_and_meter(block.data() + 2 * k, 1.0f, false, peak, clip);
            int r;
            if (sample_type <= WFM_CF64) {
                r = std::fprintf(f, kFormat[sample_type], static_cast<double>(g.i),
                                 static_cast<double>(g.q));
            } else {
                // Integer types quantise each gained component against the wire type's full_scale
                // and print it as a long.
                const double s = wfm::WIRE_TYPES[sample_type].full_scale;
                r = std::fprintf(f, "%ld,%ld\n", static_cast<long>(wfm::quantise(g.i, s)),
                                 static_cast<long>(wfm::quantise(g.q, s)));
            }
            // fprintf returns a negative count on error and always at least 4 characters on
            // success, so r < 1 means failure and aborts.
            if (r < 1) std::abort();
        }
    }
    // fclose is inside the timed span, so the final buffered flush counts, as it does for the
    // writer.
    std::fclose(f);
    double t = now() - t0;
    std::free(buf);
    return t;
}

std::vector<float> signal(uint64_t samples, uint32_t seed) {
    // A unit-scale noise-like signal: mostly within full scale, a few
    // components beyond it, no NaN.
    std::mt19937 rng(seed);
    // With standard deviation 0.3, full scale 1 is about 3.3 deviations out, so roughly 0.1% of
    // components exceed it. The seed is fixed, so each section sees the same block on every run.
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> v(2 * samples);
    for (float &x : v) x = d(rng);
    return v;
}

const char *active_variant() {
    // Compares the current table pointer with each registered variant's table; "?" when no
    // registered table matches.
    const wfm::ConvertBlockFn *t = wfm::convert_table();
    for (int i = 0; i < wfm::convert_variant_count(); i++)
        if (wfm::convert_variant(i).table == t) return wfm::convert_variant(i).name;
    return "?";
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    bool quick = false;
    const char *tsv_path = nullptr;
    for (int i = 1; i < argc; i++) {
        // "--rounds" without a following value falls through to usage; a non-numeric value gives
        // atoi's 0, raised to 1 below.
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--tsv") && i + 1 < argc) tsv_path = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--quick] [--tsv FILE]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 1) rounds = 1;
    // mkdtemp fills the XXXXXX in place, so tmpl afterwards names the created directory; it is
    // deleted with everything in it at the end.
    std::string tmpl = (std::filesystem::temp_directory_path() / "wfm-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // One output path is shared by every timed run; fresh and the removals after each row keep
    // runs from inheriting pages.
    const std::string file = tmpl + "/bench.out";
    // A TSV file that cannot be opened leaves tsv null, and the tables are then printed to stdout
    // only.
    FILE *tsv = tsv_path ? std::fopen(tsv_path, "w") : nullptr;
    if (tsv)
        std::fprintf(tsv, "kind\ttype\torder\tblock\twriter_s_per_sample_min\twriter_s_per_sample_med\t"
                          "floor_ratio_best\tfloor_ratio_med\tscalar_ratio_best\tscalar_ratio_med\t"
                          "devnull_speedup_med\tcompute_gsps\tper_call_s_min\n");

    // 2^21 = 2,097,152 or 2^23 = 8,388,608 samples per run.
    const uint64_t total = quick ? (uint64_t{1} << 21) : (uint64_t{1} << 23);  // samples a run
    // Each size divides both totals, so blocks * bs equals total: 8,388,608 / 65,536 = 128 blocks,
    // and 1,048,576 gives 8 (2 with --quick).
    const uint64_t block_sizes[] = {1024, 65536, 1048576};

    std::printf("Packed writes, %d rounds of %llu samples each; converters: %s\n", rounds,
                static_cast<unsigned long long>(total), active_variant());
    std::printf("%-5s %-2s %7s | %9s %7s | %-11s | %-11s | %-9s | %8s\n", "type", "bo", "block",
                "Msample/s", "in GB/s", "x floor", "scalar x fl", "devnull", "compute");
    std::printf("%-5s %-2s %7s | %9s %7s | %-11s | %-11s | %-9s | %8s\n", "", "", "", "(best)",
                "(best)", "best / med", "min / med", "x scalar", "Gsample/s");
    for (int st = 0; st < wfm::kNumSampleTypes; st++) {
        for (int be = 0; be < 2; be++) {
            for (uint64_t bs : block_sizes) {
                const std::vector<float> block = signal(bs, 11);
                const uint64_t blocks = total / bs;
                // Filled once with the scalar reference converters, so the floor writes real
                // converted bytes of this block.
                std::vector<uint8_t> bytes(bs * 2 * wfm::WIRE_TYPES[st].size);
                float peak = 0;
                uint64_t clip = 0;
                wfm::CONVERT_BLOCK_SCALAR[st](block.data(), bs, bytes.data(), be, 1.0f, false,
                                              false, &peak, &clip);
                // fl floor, wr writer, sc scalar writer, dn and dns the same two into /dev/null,
                // cp converters alone.
                Series fl, wr, sc, dn, dns, cp;
                // All six contestants run in a fixed order within each round, so slow drift over
                // the run reaches each of them every round, and the round-by-round ratios compare
                // neighbouring runs.
                for (int r = 0; r < rounds; r++) {
                    fl.t.push_back(time_floor(file, bytes, blocks));
                    wr.t.push_back(time_writer(file, WFM_RAW, st, be, block, blocks, nullptr));
                    sc.t.push_back(time_writer(file, WFM_RAW, st, be, block, blocks, "scalar"));
                    dn.t.push_back(time_writer("/dev/null", WFM_RAW, st, be, block, blocks, nullptr));
                    dns.t.push_back(time_writer("/dev/null", WFM_RAW, st, be, block, blocks, "scalar"));
                    cp.t.push_back(time_compute(wfm::convert_table(), st, be, block, bytes, blocks));
                }
                std::filesystem::remove(file);
                // rf is writer over floor, rs scalar writer over floor, and rd scalar over default
                // into /dev/null, a speedup without file cost.
                const Ratio rf = ratio(wr, fl), rs = ratio(sc, fl), rd = ratio(dns, dn);
                const double samples = static_cast<double>(blocks * bs);
                // "in GB/s" counts 8 input bytes per sample, two floats: 8,388,608 samples in 0.02
                // s show as 419 Msample/s and 3.36 GB/s.
                std::printf("%-5s %-2s %7llu | %9.0f %7.2f | %4.2f / %4.2f | %4.2f / %4.2f | %9.1f | %8.2f\n",
                            wfm::WIRE_TYPES[st].name, be ? "be" : "le",
                            static_cast<unsigned long long>(bs), samples / wr.min() / 1e6,
                            samples * 8 / wr.min() / 1e9, rf.best, rf.median, rs.best,
                            rs.median, rd.median, samples / cp.min() / 1e9);
                std::fflush(stdout);
                // Times per sample in seconds; the last column divides the best writer time by the
                // block count, so open and close are spread over the calls.
                if (tsv)
                    std::fprintf(tsv, "packed\t%s\t%s\t%llu\t%.6e\t%.6e\t%.4f\t%.4f\t%.4f\t%.4f\t%.3f\t%.4f\t%.6e\n",
                                 wfm::WIRE_TYPES[st].name, be ? "be" : "le",
                                 static_cast<unsigned long long>(bs), wr.min() / samples,
                                 wr.median() / samples, rf.best, rf.median, rs.best,
                                 rs.median, rd.median, samples / cp.min() / 1e9,
                                 wr.min() / static_cast<double>(blocks));
            }
        }
    }

    // 2^16 = 65,536 or 2^18 = 262,144 lines, far fewer than the packed runs; 65,536-sample blocks
    // give 4 blocks, or 1 with --quick.
    const uint64_t csv_total = quick ? (uint64_t{1} << 16) : (uint64_t{1} << 18);
    std::printf("\nCSV, %d rounds of %llu samples each\n", rounds,
                static_cast<unsigned long long>(csv_total));
    std::printf("%-5s %7s | %9s | %-15s\n", "type", "block", "Mline/s", "fprintf x writer");
    std::printf("%-5s %7s | %9s | %-15s\n", "", "", "(min)", "min / med");
    for (int st = 0; st < wfm::kNumSampleTypes; st++) {
        for (uint64_t bs : {uint64_t{1024}, uint64_t{65536}}) {
            const std::vector<float> block = signal(bs, 12);
            const uint64_t blocks = csv_total / bs;
            Series wr, pf;
            for (int r = 0; r < rounds; r++) {
                // CSV runs pass byte order 0, and the TSV row labels them "le".
                wr.t.push_back(time_writer(file, WFM_CSV, st, 0, block, blocks, nullptr));
                pf.t.push_back(time_fprintf_csv(file, st, block, blocks));
            }
            std::filesystem::remove(file);
            // Above 1 means the fprintf loop took longer than the writer.
            const Ratio sp = ratio(pf, wr);
            const double lines = static_cast<double>(blocks * bs);
            std::printf("%-5s %7llu | %9.1f | %5.2f / %5.2f\n", wfm::WIRE_TYPES[st].name,
                        static_cast<unsigned long long>(bs), lines / wr.min() / 1e6, sp.best,
                        sp.median);
            std::fflush(stdout);
            // CSV rows fill only the first four metric columns; the trailing tabs keep the column
            // count of the header.
            if (tsv)
                std::fprintf(tsv, "csv\t%s\tle\t%llu\t%.6e\t%.6e\t%.4f\t%.4f\t\t\t\t\t\n",
                             wfm::WIRE_TYPES[st].name, static_cast<unsigned long long>(bs),
                             wr.min() / lines, wr.median() / lines, sp.best, sp.median);
        }
    }
    // Round to nearest against truncation, 64 Ki-sample blocks, little
    // endian: the whole writer into a page-cache file, and the converters
    // alone in cache.
    // Small differences: more rounds and, even with --quick, 8 Mi samples.
    const uint64_t kRoundBlock = 65536;
    // Fixed at 2^23 even with --quick, giving 128 blocks of 65,536.
    const uint64_t round_total = uint64_t{1} << 23;
    // At least 11 rounds, more if --rounds asks for more.
    const int round_rounds = std::max(rounds, 11);
    std::printf("\nRound to nearest x truncation, %llu-sample blocks, %d rounds of %llu samples\n",
                static_cast<unsigned long long>(kRoundBlock), round_rounds,
                static_cast<unsigned long long>(round_total));
    std::printf("%-5s | %-13s | %-13s\n", "type", "writer", "compute");
    std::printf("%-5s | %-13s | %-13s\n", "", "best / med", "best / med");
    for (int st : {WFM_CI32, WFM_CI16, WFM_CI8}) {
        const std::vector<float> block = signal(kRoundBlock, 13);
        const uint64_t blocks = round_total / kRoundBlock;
        std::vector<uint8_t> bytes(kRoundBlock * 2 * wfm::WIRE_TYPES[st].size);
        Series wt, wn, ct, cn;
        for (int r = 0; r < round_rounds; r++) {
            wt.t.push_back(time_writer(file, WFM_RAW, st, 0, block, blocks, nullptr));
            // Same writer and data; only the rounding mode differs from the run above.
            wn.t.push_back(time_writer(file, WFM_RAW, st, 0, block, blocks, nullptr, WFM_ROUND_NEAREST));
            ct.t.push_back(time_compute(wfm::convert_table(), st, 0, block, bytes, blocks));
            cn.t.push_back(time_compute(wfm::convert_table(), st, 0, block, bytes, blocks, true));
        }
        std::filesystem::remove(file);
        // Nearest over truncation: above 1 means round to nearest is slower.
        const Ratio rw = ratio(wn, wt), rc = ratio(cn, ct);
        std::printf("%-5s | %5.3f / %5.3f | %5.3f / %5.3f\n", wfm::WIRE_TYPES[st].name, rw.best,
                    rw.median, rc.best, rc.median);
        std::fflush(stdout);
        // The TSV per-sample times are those of the round-to-nearest writer.
        if (tsv)
            std::fprintf(tsv, "rounding\t%s\tle\t%llu\t%.6e\t%.6e\t%.4f\t%.4f\t%.4f\t%.4f\t\t\t\n",
                         wfm::WIRE_TYPES[st].name, static_cast<unsigned long long>(kRoundBlock),
                         wn.min() / static_cast<double>(blocks * kRoundBlock),
                         wn.median() / static_cast<double>(blocks * kRoundBlock), rw.best,
                         rw.median, rc.best, rc.median);
    }

    std::printf("\nx floor: writer time / floor time (fwrite of converted bytes, 1 MiB stream "
                "buffer); devnull: scalar / writer time into /dev/null (median);\ncompute: "
                "converters alone, in cache.  fprintf x writer: fprintf loop time / writer time;\nround to nearest x truncation: "
                "time with nearest / time with truncation.\n");
    if (tsv) std::fclose(tsv);
    // Removes the temporary directory and anything left in it.
    std::filesystem::remove_all(tmpl);
    return 0;
}
