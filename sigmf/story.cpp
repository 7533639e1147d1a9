// The recording story: global fields, capture segments, annotations and
// gaps added while a capture is written, checked against the SigMF core
// fields of each object and applied to the metadata document.
#include "story.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <set>
#include <span>
#include <string_view>

namespace {

// Sample numbers and indices are printed as JSON numbers, which cJSON
// prints exactly up to 15 digits.
constexpr uint64_t kMaxSampleNumber = 999999999999999;
// Upper bounds of what the document holds besides the added items, and of
// what each capture segment adds beyond its own fields.
constexpr uint64_t kBaseBytes = 1024;
constexpr uint64_t kCaptureBytes = 160;
// Charged once for each namespace a call declares for the first time, to cover that namespace's
// entry in "core:extensions".
constexpr uint64_t kNamespaceBytes = 64;

// Each core key of an object has one rule. check_field turns own and arg into refusals that say
// who states the key; the other rules check the value's type.
enum class Rule {
    own,     // stated by the writer itself
    arg,     // given as an argument of the call
    text,    // a string
    number,  // a finite number
    index,   // an integer from 0 to kMaxSampleNumber
    sha512,  // 128 hexadecimal digits
    point,   // a GeoJSON Point
};

struct KeyRule {
    const char *key;
    Rule rule;
};

// The SigMF core fields of each object.
constexpr KeyRule GLOBAL_RULES[] = {
    {"core:datatype", Rule::own},      {"core:sample_rate", Rule::own},
    {"core:version", Rule::own},       {"core:num_channels", Rule::own},
    {"core:dataset", Rule::own},       {"core:extensions", Rule::own},
    {"core:metadata_only", Rule::own}, {"core:trailing_bytes", Rule::own},
    {"core:author", Rule::text},       {"core:description", Rule::text},
    {"core:hw", Rule::text},           {"core:recorder", Rule::text},
    {"core:license", Rule::text},      {"core:collection", Rule::text},
    {"core:meta_doi", Rule::text},     {"core:data_doi", Rule::text},
    {"core:sha512", Rule::sha512},     {"core:offset", Rule::index},
    {"core:geolocation", Rule::point},
};
// The writer writes sample_start, global_index and header_bytes itself in captures_array;
// frequency and datetime come from the fc and t0 arguments of wfm_writer_add_capture.
constexpr KeyRule CAPTURE_RULES[] = {
    {"core:sample_start", Rule::own}, {"core:global_index", Rule::own},
    {"core:header_bytes", Rule::own}, {"core:frequency", Rule::arg},
    {"core:datetime", Rule::arg},     {"core:geolocation", Rule::point},
};
// sample_start and sample_count come from the start and count arguments of
// wfm_writer_add_annotation; the other keys may be given in its metadata.
constexpr KeyRule ANNOTATION_RULES[] = {
    {"core:sample_start", Rule::arg},     {"core:sample_count", Rule::arg},
    {"core:freq_lower_edge", Rule::number}, {"core:freq_upper_edge", Rule::number},
    {"core:label", Rule::text},           {"core:comment", Rule::text},
    {"core:generator", Rule::text},       {"core:uuid", Rule::text},
};

// args ends the refusal of an arg key, e.g. "'core:frequency' is given by the arguments fc and
// t0".
struct ObjectRules {
    const char *name;
    std::span<const KeyRule> rules;
    const char *args;  // the arguments that carry the arg keys
};

// GLOBAL has no arg rule, so its args text is never printed.
constexpr ObjectRules GLOBAL{"global", GLOBAL_RULES, ""};
constexpr ObjectRules CAPTURE{"capture segment", CAPTURE_RULES, "fc and t0"};
constexpr ObjectRules ANNOTATION{"annotation", ANNOTATION_RULES, "start and length"};

// Stores the reason for wfm_writer_error and returns -1, so a call body can return refuse(...)
// directly.
int refuse(WfmStory *s, std::string text) {
    s->error = std::move(text);
    return -1;
}

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

// The namespace of a "namespace:name" key, or an empty view when the key
// has another form.
std::string_view namespace_of(std::string_view key) {
    // Example: "core:label" gives "core" and "a:b:c" gives "a", while ":x", "x" and "x:" give an
    // empty view. The prefix must start with a letter or '_' and may continue only with letters,
    // digits or '_' (the second check refuses '-' and '.'). The name may also hold '-', '.' and
    // further colons.
    const size_t colon = key.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == key.size()) return {};
    auto word = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    };
    for (size_t i = 0; i < colon; i++)
        if (!word(key[i], i == 0) || key[i] == '-' || key[i] == '.') return {};
    for (size_t i = colon + 1; i < key.size(); i++)
        if (!word(key[i], false) && key[i] != ':') return {};
    return key.substr(0, colon);
}

// Recurses through arrays and objects. Strings, booleans and null have no children, so they pass.
bool all_finite(const cJSON *v) {
    if (cJSON_IsNumber(v)) return std::isfinite(v->valuedouble);
    for (const cJSON *c = v->child; c; c = c->next)
        if (!all_finite(c)) return false;
    return true;
}

// Example: 3 passes; 3.5, -1 and 1e15 fail.
bool is_index(const cJSON *v) {
    if (!cJSON_IsNumber(v)) return false;
    const double d = v->valuedouble;
    return d >= 0 && d <= static_cast<double>(kMaxSampleNumber) && std::floor(d) == d;
}

// Hex digits of either case are accepted.
bool is_sha512(const cJSON *v) {
    if (!cJSON_IsString(v) || std::strlen(v->valuestring) != 128) return false;
    for (const char *p = v->valuestring; *p; p++)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Checks an array of lo to hi members, every one a number. A hi of 1 << 30 puts no practical upper
// limit on bbox.
bool numbers(const cJSON *array, int lo, int hi) {
    if (!cJSON_IsArray(array)) return false;
    const int n = cJSON_GetArraySize(array);
    if (n < lo || n > hi) return false;
    for (const cJSON *c = array->child; c; c = c->next)
        if (!cJSON_IsNumber(c)) return false;
    return true;
}

// Only type, coordinates (2 or 3 numbers) and an optional bbox of at least 4 numbers are checked.
// Other members pass unchecked.
bool is_point(const cJSON *v) {
    if (!cJSON_IsObject(v)) return false;
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(v, "type");
    const cJSON *bbox = cJSON_GetObjectItemCaseSensitive(v, "bbox");
    return cJSON_IsString(type) && std::strcmp(type->valuestring, "Point") == 0 &&
           numbers(cJSON_GetObjectItemCaseSensitive(v, "coordinates"), 2, 3) &&
           (!bbox || numbers(bbox, 4, 1 << 30));
}

// Checks one key and its value for an object; "" when both are accepted,
// else the reason, naming the key.
std::string check_field(const ObjectRules &object, std::string_view key, const cJSON *value) {
    // The checks run in this order: the key's form, then finiteness, then any non-core key is
    // accepted with any value, and only core keys are looked up in the object's table.
    if (namespace_of(key).empty()) return quoted(key) + " is not a namespace:name key";
    if (!all_finite(value)) return quoted(key) + ": NaN and infinities are not JSON values";
    if (namespace_of(key) != "core") return "";
    for (const KeyRule &r : object.rules) {
        if (key != r.key) continue;
        switch (r.rule) {
        case Rule::own:
            return quoted(key) + " is stated by the writer itself";
        case Rule::arg:
            return quoted(key) + " is given by the arguments " + object.args;
        case Rule::text:
            return cJSON_IsString(value) ? "" : quoted(key) + " must be a string";
        case Rule::number:
            return cJSON_IsNumber(value) ? "" : quoted(key) + " must be a number";
        case Rule::index:
            return is_index(value) ? "" : quoted(key) + " must be an integer from 0 to 10^15 - 1";
        case Rule::sha512:
            return is_sha512(value) ? "" : quoted(key) + " must be 128 hexadecimal digits";
        case Rule::point:
            return is_point(value) ? "" : quoted(key) + " must be a GeoJSON Point";
        }
    }
    // This is reached by a core key that is missing from the object's table.
    return quoted(key) + " is not a SigMF core field of the " + object.name + " object";
}

// Parses JSON text; null with the reason in s->error when it is malformed.
JsonTree parse(WfmStory *s, const char *text, std::string_view what) {
    // A require-null-terminated parse refuses text that follows the value. Null text is refused as
    // well.
    const char *end = nullptr;
    JsonTree tree(text ? cJSON_ParseWithOpts(text, &end, 1) : nullptr);
    if (!tree) s->error = std::string(what) + ": not a JSON value (NaN and infinities are not JSON)";
    return tree;
}

// Parses a metadata object and checks every key of it for object; null
// with the reason in s->error when refused.  NULL text is an empty object.
JsonTree parse_fields(WfmStory *s, const char *text, const ObjectRules &object) {
    // With no text the object is empty, so a call without metadata adds no fields.
    JsonTree tree(text ? nullptr : cJSON_CreateObject());
    if (text) tree = parse(s, text, std::string(object.name) + " metadata");
    if (!tree) return tree;
    if (!cJSON_IsObject(tree.get())) {
        s->error = std::string(object.name) + " metadata must be a JSON object";
        return nullptr;
    }
    // The views point at keys inside tree, which outlives the loop. JSON text that repeats a key
    // is refused rather than letting the last copy win.
    std::set<std::string_view> seen;
    for (const cJSON *c = tree->child; c; c = c->next) {
        std::string reason = check_field(object, c->string, c);
        if (reason.empty() && !seen.insert(c->string).second) reason = quoted(c->string) + " is given twice";
        if (!reason.empty()) {
            s->error = std::move(reason);
            return nullptr;
        }
    }
    return tree;
}

// The bad_alloc is caught by story_call and reported as "out of memory".
uint64_t printed_size(const cJSON *item) {
    char *text = cJSON_PrintUnformatted(item);
    if (!text) throw std::bad_alloc();
    const uint64_t n = std::strlen(text);
    cJSON_free(text);
    return n;
}

// The namespaces of the keys of fields (or of key alone) not yet declared.
std::vector<std::string> new_namespaces(const WfmStory *s, const cJSON *fields, const char *key = nullptr) {
    // Returns the namespaces new to this call, each once, leaving out "core" and those already
    // declared. The caller charges kNamespaceBytes for each and declares them only after the
    // addition fits.
    std::vector<std::string> found;
    auto note = [&](std::string_view k) {
        const std::string_view ns = namespace_of(k);
        if (ns == "core" || ns.empty()) return;
        if (std::find(s->namespaces.begin(), s->namespaces.end(), ns) != s->namespaces.end()) return;
        if (std::find(found.begin(), found.end(), ns) != found.end()) return;
        found.emplace_back(ns);
    };
    if (key) note(key);
    for (const cJSON *c = fields ? fields->child : nullptr; c; c = c->next) note(c->string);
    return found;
}

// Refuses (with a reason naming what) an addition of extra bytes that
// would take the document past the reader's limit.
bool fits(WfmStory *s, uint64_t extra, const std::string &what) {
    // The test is written as a subtraction, so extra plus the running count is never formed.
    if (extra <= WFM_META_MAX_BYTES - kBaseBytes - s->bytes) return true;
    s->error = what + " would make the metadata document larger than 64 MiB";
    return false;
}

// Called only after an addition is accepted, so a refused call declares no namespace.
void declare(WfmStory *s, std::vector<std::string> &found) {
    for (std::string &ns : found) s->namespaces.push_back(std::move(ns));
}

// The segment at start, inserted (inheriting what it does not state) when
// missing.  The first segment states the capture's own frequency and time.
StoryCapture &capture_at(WfmWriter *w, uint64_t start) {
    // The first use seeds segment 0 with the writer's own fc and t0; that segment is not charged.
    // Segments stay sorted by start. Example: with segments at 0 and 4096, start 1024 is inserted
    // between them, charged kCaptureBytes, and given fc and t0 of 0, meaning inherited.
    WfmStory *s = w->story;
    if (s->captures.empty()) s->captures.push_back({0, w->fc, w->t0, nullptr});
    auto at = std::lower_bound(s->captures.begin(), s->captures.end(), start,
                               [](const StoryCapture &c, uint64_t v) { return c.start < v; });
    if (at != s->captures.end() && at->start == start) return *at;
    s->bytes += kCaptureBytes;
    return *s->captures.insert(at, StoryCapture{start, 0.0, 0.0, nullptr});
}

// Copies every member of from into to, replacing members of the same key.
void merge_into(cJSON *to, const cJSON *from) {
    // Copies are deep, so a key given again takes the later call's value. A failed copy throws,
    // and story_call reports it.
    for (const cJSON *c = from->child; c; c = c->next) {
        cJSON *copy = cJSON_Duplicate(c, 1);
        if (!copy) throw std::bad_alloc();
        if (cJSON_GetObjectItemCaseSensitive(to, c->string))
            cJSON_ReplaceItemInObjectCaseSensitive(to, c->string, copy);
        else
            cJSON_AddItemToObject(to, c->string, copy);
    }
}

// Runs a call of this block: no exception leaves it, and a refusal needs a
// capture with a metadata document.
template <typename F>
int story_call(WfmWriter *w, F &&body) {
    // A null writer, or a story that could not be allocated, gives -1 with no reason, because
    // there is nowhere to keep one. The error is cleared on each call, so wfm_writer_error reports
    // only the last call.
    if (!w) return -1;
    WfmStory *s = wfm::story_of(w);
    if (!s) return -1;
    try {
        s->error.clear();
        if (!w->meta_path)
            return refuse(s, "the capture has no metadata document (blue, a sidecar declined, or a caller's stream)");
        return body(s);
    } catch (...) {
        s->error.assign("out of memory");
        return -1;
    }
}

// Example: gaps {at 100, lost 5} and {at 200, lost 7} give 12 for a segment starting at 200, and 5
// for one starting at 150.
uint64_t lost_before(const WfmStory *s, uint64_t start) {
    uint64_t lost = 0;
    for (const StoryGap &g : s->gaps)
        if (g.at <= start) lost += g.lost;
    return lost;
}

bool add_number(cJSON *obj, const char *key, double v) { return cJSON_AddNumberToObject(obj, key, v) != nullptr; }

// The captures array with every segment's inherited frequency and time
// resolved; null when a part could not be allocated.
JsonTree captures_array(const WfmWriter *w) {
    const WfmStory *s = w->story;
    JsonTree array(cJSON_CreateArray());
    if (!array) return nullptr;
    // A time not stated is the last stated one advanced at the rate, rounded
    // to the microsecond (a stated one is truncated, as at open).
    double fc = 0.0, stated = 0.0, t = 0.0;
    uint64_t index_stated = 0;
    const bool rate_known = std::isfinite(w->fs) && w->fs > 0.0;
    for (const StoryCapture &c : s->captures) {
        // The segment's global index is the first index, plus its start, plus the samples lost at
        // or before that start.
        const uint64_t index = s->first_index + c.start + lost_before(s, c.start);
        // An fc of 0 inherits the last stated frequency.
        if (c.fc != 0.0) fc = c.fc;
        if (c.t0 != 0.0) {
            stated = t = c.t0;
            index_stated = index;
        } else if (stated != 0.0 && rate_known) {
            // Example: segment 0 states 1700000000.25 with fs 1e6; a segment at 4096 with no gaps
            // gets 1700000000.254096 plus 0.5e-6. Truncation then prints .254096, which is
            // rounding to the nearest microsecond. A gap of 10 lost samples before it would
            // advance the time by another 10 samples.
            t = stated + static_cast<double>(index - index_stated) / w->fs + 0.5e-6;
        } else {
            // Without a stated time or a known rate, the segment gets no datetime.
            t = 0.0;
        }
        cJSON *obj = cJSON_CreateObject();
        // The object is put in the array before it is filled, so the array owns it. Only when that
        // insertion fails is it deleted here.
        if (!obj || !cJSON_AddItemToArray(array.get(), obj)) {
            cJSON_Delete(obj);
            return nullptr;
        }
        bool ok = add_number(obj, "core:sample_start", static_cast<double>(c.start));
        // core:global_index appears once an index is set or any gap is marked.
        if (s->indexed || !s->gaps.empty()) ok = ok && add_number(obj, "core:global_index", static_cast<double>(index));
        char datetime[32];
        if (t != 0.0 && wfm_sigmf_format_datetime(datetime, t))
            ok = ok && cJSON_AddStringToObject(obj, "core:datetime", datetime);
        if (fc != 0.0) ok = ok && add_number(obj, "core:frequency", fc);
        // The added fields go after the writer's own keys. check_field refuses own and arg keys,
        // so a field cannot repeat them.
        for (const cJSON *f = c.fields ? c.fields->child : nullptr; ok && f; f = f->next) {
            cJSON *copy = cJSON_Duplicate(f, 1);
            ok = copy && cJSON_AddItemToObject(obj, f->string, copy);
            if (!ok) cJSON_Delete(copy);
        }
        if (!ok) return nullptr;
    }
    return array;
}

// An added global replaces a member of the base document with the same key (e.g. core:author).
// Each declared namespace then gets an extensions entry with version "1.0.0" and optional true, in
// the order it was declared.
bool apply_globals(const WfmStory *s, cJSON *global) {
    for (const cJSON *c = s->globals ? s->globals->child : nullptr; c; c = c->next) {
        cJSON *copy = cJSON_Duplicate(c, 1);
        if (!copy) return false;
        bool ok = cJSON_GetObjectItemCaseSensitive(global, c->string)
                      ? cJSON_ReplaceItemInObjectCaseSensitive(global, c->string, copy)
                      : cJSON_AddItemToObject(global, c->string, copy);
        if (!ok) {
            cJSON_Delete(copy);
            return false;
        }
    }
    // When no namespace was declared, "core:extensions" is not written.
    if (s->namespaces.empty()) return true;
    cJSON *extensions = cJSON_AddArrayToObject(global, "core:extensions");
    if (!extensions) return false;
    for (const std::string &ns : s->namespaces) {
        cJSON *e = cJSON_CreateObject();
        if (!e || !cJSON_AddItemToArray(extensions, e)) {
            cJSON_Delete(e);
            return false;
        }
        if (!cJSON_AddStringToObject(e, "name", ns.c_str()) || !cJSON_AddStringToObject(e, "version", "1.0.0") ||
            !cJSON_AddBoolToObject(e, "optional", 1))
            return false;
    }
    return true;
}

}  // namespace

namespace wfm {

// The story is created on first use; with nothrow, an allocation failure gives null instead of
// throwing.
WfmStory *story_of(WfmWriter *w) {
    if (!w->story) w->story = new (std::nothrow) WfmStory();
    return w->story;
}

void story_release(WfmWriter *w) {
    delete w->story;
    w->story = nullptr;
}

bool story_document(const WfmWriter *w, std::string &out) {
    // The base tree is built without segments, so it has one default capture and an empty
    // annotations array.
    JsonTree root = wfm_sigmf_meta_tree(w->sample_type, w->big_endian, nullptr, 0, w->fs, w->fc, w->t0);
    if (!root) return false;
    const WfmStory *s = w->story;
    if (s) {
        cJSON *global = cJSON_GetObjectItemCaseSensitive(root.get(), "global");
        if (!global || !apply_globals(s, global)) return false;
        // Without story segments, the base tree's default capture stays.
        if (!s->captures.empty()) {
            JsonTree captures = captures_array(w);
            if (!captures || !cJSON_ReplaceItemInObjectCaseSensitive(root.get(), "captures", captures.get()))
                return false;
            captures.release();
        }
    }
    char *text = cJSON_PrintUnformatted(root.get());
    if (!text) return false;
    out = text;
    cJSON_free(text);
    // The document ends with its empty annotations array; the story's go
    // in as printed, which spares printing every number at each checkpoint.
    constexpr std::string_view kEnd = "\"annotations\":[]}";
    // Example: text ending in "annotations":[]} loses its last two characters, "]}", to leave
    // "annotations":[. The stored texts are then appended, joined by commas, and "]}" closes the
    // array and the document.
    if (!s || s->annotations.empty()) return true;
    // If annotations were not the last member, splicing would produce broken JSON, so the document
    // is refused instead.
    if (!out.ends_with(kEnd)) return false;
    out.resize(out.size() - 2);
    for (size_t i = 0; i < s->annotations.size(); i++) {
        if (i != 0) out += ',';
        out += s->annotations[i].text;
    }
    out += "]}";
    return true;
}

}  // namespace wfm

extern "C" {

// A member is estimated as its key, its printed value and 4 bytes for the quotes, colon and comma.
// Example: key "core:author" (11) with value "\"x\"" (3 printed) gives 18.
int wfm_writer_set_global(WfmWriter *w, const char *key, const char *json_value) {
    return story_call(w, [&](WfmStory *s) {
        if (!key) return refuse(s, "no key");
        JsonTree value = parse(s, json_value, quoted(key));
        if (!value) return -1;
        std::string reason = check_field(GLOBAL, key, value.get());
        if (!reason.empty()) return refuse(s, reason);
        if (!s->globals) s->globals.reset(cJSON_CreateObject());
        if (!s->globals) throw std::bad_alloc();
        std::vector<std::string> found = new_namespaces(s, nullptr, key);
        const cJSON *old = cJSON_GetObjectItemCaseSensitive(s->globals.get(), key);
        const uint64_t old_size = old ? std::strlen(key) + printed_size(old) + 4 : 0;
        const uint64_t size = std::strlen(key) + printed_size(value.get()) + 4 + kNamespaceBytes * found.size();
        // Replacing a key is checked only for its growth; a smaller value passes and lowers the
        // count.
        if (size > old_size && !fits(s, size - old_size, quoted(key))) return -1;
        cJSON *item = value.release();
        if (old) {
            cJSON_ReplaceItemInObjectCaseSensitive(s->globals.get(), key, item);
        } else if (!cJSON_AddItemToObject(s->globals.get(), key, item)) {
            cJSON_Delete(item);
            throw std::bad_alloc();
        }
        // min keeps the subtraction from wrapping below zero.
        s->bytes = s->bytes - std::min(s->bytes, old_size) + size;
        declare(s, found);
        return 0;
    });
}

int wfm_writer_add_capture(WfmWriter *w, uint64_t start, double fc, double t0, const char *metadata) {
    return story_call(w, [&](WfmStory *s) {
        // WFM_NEXT_SAMPLE means the sample after those written so far.
        if (start == WFM_NEXT_SAMPLE) start = w->samples_written;
        if (start > kMaxSampleNumber) return refuse(s, "'core:sample_start' must be an integer from 0 to 10^15 - 1");
        const uint64_t last = s->captures.empty() ? 0 : s->captures.back().start;
        // The largest global index this segment could reach is first_index + lost + start, and it
        // must not pass kMaxSampleNumber.
        if (s->first_index + s->lost > kMaxSampleNumber - start)
            return refuse(s, "'core:global_index' would pass 10^15 - 1");
        // A segment may not start before the last one. An equal start is merged into the existing
        // segment by capture_at.
        if (start < last)
            return refuse(s, "'core:sample_start' " + std::to_string(start) +
                                 " is before the last capture segment's start " + std::to_string(last));
        if (!std::isfinite(fc)) return refuse(s, "'core:frequency' must be a finite number");
        char datetime[32];
        // A t0 of 0 means not stated. Any other t0 must format as a date now, rather than being
        // left out later.
        if (t0 != 0.0 && !wfm_sigmf_format_datetime(datetime, t0))
            return refuse(s, "'core:datetime': t0 is not a time that can be written as a date");
        JsonTree fields = parse_fields(s, metadata, CAPTURE);
        if (!fields) return -1;
        std::vector<std::string> found = new_namespaces(s, fields.get());
        const uint64_t size = printed_size(fields.get()) + kCaptureBytes + kNamespaceBytes * found.size();
        if (!fits(s, size, "the capture segment")) return -1;
        StoryCapture &c = capture_at(w, start);
        // A zero fc or t0 leaves whatever the segment already holds.
        if (fc != 0.0) c.fc = fc;
        if (t0 != 0.0) c.t0 = t0;
        // The fields are merged into an existing segment or adopted whole. An empty object is
        // dropped.
        if (c.fields)
            merge_into(c.fields.get(), fields.get());
        else if (fields->child)
            c.fields = std::move(fields);
        s->bytes += size;
        declare(s, found);
        return 0;
    });
}

int wfm_writer_add_annotation(WfmWriter *w, uint64_t start, uint64_t count, const char *metadata) {
    return story_call(w, [&](WfmStory *s) {
        if (start > kMaxSampleNumber) return refuse(s, "'core:sample_start' must be an integer from 0 to 10^15 - 1");
        if (count > kMaxSampleNumber) return refuse(s, "'core:sample_count' must be an integer from 0 to 10^15 - 1");
        JsonTree fields = parse_fields(s, metadata, ANNOTATION);
        if (!fields) return -1;
        JsonTree object(cJSON_CreateObject());
        if (!object || !add_number(object.get(), "core:sample_start", static_cast<double>(start)) ||
            !add_number(object.get(), "core:sample_count", static_cast<double>(count)))
            throw std::bad_alloc();
        // The checked members move over in their order (the key is copied
        // before the member's own is released).
        while (cJSON *c = fields->child) {
            cJSON_DetachItemViaPointer(fields.get(), c);
            if (!cJSON_AddItemToObject(object.get(), c->string, c)) {
                cJSON_Delete(c);
                throw std::bad_alloc();
            }
        }
        std::vector<std::string> found = new_namespaces(s, object.get());
        // The annotation is printed once here. story_document splices the stored text in at each
        // checkpoint and close.
        char *printed = cJSON_PrintUnformatted(object.get());
        if (!printed) throw std::bad_alloc();
        StoryAnnotation entry{start, std::string()};
        // If copying into the string throws, the printed buffer is freed before the exception
        // reaches story_call.
        try {
            entry.text = printed;
        } catch (...) {
            cJSON_free(printed);
            throw;
        }
        cJSON_free(printed);
        // The extra byte is the comma that separates annotations.
        const uint64_t size = entry.text.size() + 1 + kNamespaceBytes * found.size();
        if (!fits(s, size, "the annotation")) return -1;
        // upper_bound keeps annotations sorted by start, and places an equal start after those
        // already added, in call order.
        auto at = std::upper_bound(s->annotations.begin(), s->annotations.end(), start,
                                   [](uint64_t v, const StoryAnnotation &a) { return v < a.start; });
        s->annotations.insert(at, std::move(entry));
        s->bytes += size;
        declare(s, found);
        return 0;
    });
}

int wfm_writer_mark_gap(WfmWriter *w, uint64_t lost) {
    return story_call(w, [&](WfmStory *s) {
        // Losing nothing is accepted and changes nothing.
        if (lost == 0) return 0;
        // The gap sits at the current write position. capture_at makes a segment start there, so
        // the jump in global index is shown in the metadata.
        const uint64_t at = w->samples_written;
        // The furthest segment's index grows by lost too.
        const uint64_t furthest = std::max(at, s->captures.empty() ? 0 : s->captures.back().start);
        const uint64_t before = s->first_index + s->lost;
        // Both checks are written as subtractions, so no sum can wrap. Every segment up to the
        // furthest must keep its index within 10^15 - 1 after the loss.
        if (lost > kMaxSampleNumber - before || furthest > kMaxSampleNumber - before - lost)
            return refuse(s, "'core:global_index' would pass 10^15 - 1");
        if (!fits(s, kCaptureBytes, "the gap")) return -1;
        capture_at(w, at);
        // Gaps marked at the same position add up into one.
        if (!s->gaps.empty() && s->gaps.back().at == at)
            s->gaps.back().lost += lost;
        else
            s->gaps.push_back({at, lost});
        s->lost += lost;
        return 0;
    });
}

int wfm_writer_set_global_index(WfmWriter *w, uint64_t first) {
    return story_call(w, [&](WfmStory *s) {
        // Once samples or gaps exist, the indices are tied to positions already written, so the
        // first index can no longer change.
        if (w->samples_written != 0 || !s->gaps.empty())
            return refuse(s, "'core:global_index' is set before the first sample and gap");
        const uint64_t furthest = s->captures.empty() ? 0 : s->captures.back().start;
        if (first > kMaxSampleNumber - furthest)
            return refuse(s, "'core:global_index' must be an integer from 0 to 10^15 - 1");
        // Segment 0 must exist to carry core:global_index in the document.
        capture_at(w, 0);  // the first segment states it too
        s->first_index = first;
        s->indexed = true;
        return 0;
    });
}

// Gives 0 when there is no writer or no story.
uint64_t wfm_writer_samples_lost(const WfmWriter *w) { return w && w->story ? w->story->lost : 0; }

// With a story, the text is the last story call's reason, or empty after a call that succeeded.
// Without a story it is empty.
const char *wfm_writer_error(const WfmWriter *w) {
    if (!w) return "no writer";
    return w->story ? w->story->error.c_str() : "";
}

}  // extern "C"
