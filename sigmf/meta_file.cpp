// The name rule of a SigMF capture's files and the metadata file written
// beside a capture: at close, and at each checkpoint.
#include "sigmf_container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "story.h"

namespace {

constexpr char kDataSuffix[] = ".sigmf-data";
constexpr char kMetaSuffix[] = ".sigmf-meta";
constexpr size_t kSuffixLen = sizeof(kDataSuffix) - 1;

}  // namespace

bool wfm_sigmf_is_data_path(const char *path) {
    const size_t len = std::strlen(path);
    return len >= kSuffixLen && std::memcmp(path + len - kSuffixLen, kDataSuffix, kSuffixLen) == 0;
}

char *wfm_meta_file_name(const char *data_path) {
    // A ".sigmf-data" path keeps everything before its last "."; that "." is
    // the suffix's own, so the kept part is the path without the suffix.
    size_t keep = std::strlen(data_path);
    if (wfm_sigmf_is_data_path(data_path)) keep -= kSuffixLen;
    if (keep > SIZE_MAX - sizeof(kMetaSuffix)) return nullptr;
    char *name = static_cast<char *>(std::malloc(keep + sizeof(kMetaSuffix)));
    if (!name) return nullptr;
    std::memcpy(name, data_path, keep);
    std::memcpy(name + keep, kMetaSuffix, sizeof(kMetaSuffix));
    return name;
}

namespace {

// Syncs the folder holding name, so that a rename in it reaches the disk.
bool sync_folder(const std::string &name) {
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Replaces the file name with text as one step: the text goes to a
// temporary file in the same folder, which is renamed over name, so a
// reader sees the old document or the new one, never part of one.  With
// durable the text is synced before the rename and the folder after.
bool replace_file(const std::string &name, const char *text, bool durable) {
    const std::string temporary = name + ".tmp";
    FILE *f = std::fopen(temporary.c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs(text, f) != EOF;
    if (ok && durable) ok = std::fflush(f) == 0 && fileno(f) >= 0 && ::fsync(fileno(f)) == 0;
    if (std::fclose(f) != 0) ok = false;
    if (ok) ok = std::rename(temporary.c_str(), name.c_str()) == 0;
    if (!ok) {
        (void)std::remove(temporary.c_str());
        return false;
    }
    return !durable || sync_folder(name);
}

}  // namespace

int wfm_write_meta_file(const WfmWriter *w) {
    char *name = wfm_meta_file_name(w->meta_path);
    if (!name) return -1;
    int result = -1;
    try {
        std::string text;
        const bool durable = w->story && w->story->durable;
        // The reader refuses a larger document, so it is never written.
        if (wfm::story_document(w, text) && text.size() <= WFM_META_MAX_BYTES)
            result = replace_file(name, text.c_str(), durable) ? 0 : -1;
    } catch (...) {
        result = -1;
    }
    std::free(name);
    return result;
}
