#include "build-trace.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostevin {

namespace trace_detail {
std::atomic<bool> recording{false};
}

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    const char *name;
    std::string file;
    trace_detail::SpanKind kind;
    int64_t start_ns, end_ns;
    int64_t start_cpu_ns, end_cpu_ns;
};

struct Track {
    std::mutex mutex; /* taken only by its thread, but for trace_json() */
    std::string name;
    std::vector<Event> events;
};

struct Recorder {
    std::mutex mutex;
    /* Which recording a thread's track belongs to: a thread that kept a
     * track of an earlier one makes a new one. */
    std::atomic<uint64_t> generation{0};
    Clock::time_point origin;
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::pair<std::string, double>> notes;
};

Recorder &recorder() {
    static Recorder r;
    return r;
}

struct ThreadSlot {
    Track *track = nullptr;
    uint64_t generation = 0;
};
thread_local ThreadSlot slot;

Track &this_track() {
    Recorder &r = recorder();
    const uint64_t generation = r.generation.load(std::memory_order_acquire);
    if (slot.track && slot.generation == generation) return *slot.track;
    std::lock_guard lock(r.mutex);
    r.tracks.push_back(std::make_unique<Track>());
    Track &track = *r.tracks.back();
    track.name = "thread " + std::to_string(r.tracks.size());
    slot = {&track, generation};
    return track;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - recorder().origin)
        .count();
}

int64_t thread_cpu_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* A JSON string of text: a path may hold any bytes, and what is not
 * UTF-8 becomes U+FFFD. */
void append_string(std::string &out, const char *text) {
    out += '"';
    const char *p = text;
    while (*p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p++;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
            p++;
        } else if (c < 0x80) {
            out += *p++;
        } else {
            const gunichar u = g_utf8_get_char_validated(p, -1);
            if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
                out += "\\ufffd";
                p++;
            } else {
                const char *next = g_utf8_next_char(p);
                out.append(p, next);
                p = next;
            }
        }
    }
    out += '"';
}

const char *category(trace_detail::SpanKind kind) {
    switch (kind) {
        case trace_detail::SpanKind::phase:
            return "phase";
        case trace_detail::SpanKind::wait:
            return "wait";
        default:
            return "step";
    }
}

void append_microseconds(std::string &out, int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(ns) / 1000.0);
    out += text;
}

}  // namespace

void trace_start() {
    Recorder &r = recorder();
    {
        std::lock_guard lock(r.mutex);
        r.tracks.clear();
        r.notes.clear();
        r.origin = Clock::now();
        r.generation.fetch_add(1, std::memory_order_release);
    }
    trace_detail::recording.store(true, std::memory_order_release);
    trace_name_thread("main", 0);
}

void trace_discard() {
    trace_detail::recording.store(false);
    Recorder &r = recorder();
    std::lock_guard lock(r.mutex);
    r.tracks.clear();
    r.notes.clear();
    r.generation.fetch_add(1, std::memory_order_release);
}

void trace_name_thread(const char *name, unsigned number) {
    if (!trace_on()) return;
    Track &track = this_track();
    std::lock_guard lock(track.mutex);
    track.name = number ? std::string(name) + " " + std::to_string(number) : std::string(name);
}

void trace_note(const char *key, double value) {
    if (!trace_on()) return;
    Recorder &r = recorder();
    std::lock_guard lock(r.mutex);
    r.notes.emplace_back(key, value);
}

std::string trace_json() {
    trace_detail::recording.store(false);
    Recorder &r = recorder();
    std::lock_guard lock(r.mutex);
    std::string out = "{\"displayTimeUnit\":\"ms\",\n\"otherData\":{";
    for (size_t i = 0; i < r.notes.size(); i++) {
        if (i) out += ',';
        append_string(out, r.notes[i].first.c_str());
        char value[64];
        std::snprintf(value, sizeof(value), ":%.17g", r.notes[i].second);
        out += value;
    }
    out += "},\n\"traceEvents\":[\n";
    out +=
        "{\"ph\":\"M\",\"pid\":1,\"tid\":1,\"name\":\"process_name\",\"args\":{\"name\":"
        "\"ostevin-psp\"}}";
    for (size_t t = 0; t < r.tracks.size(); t++) {
        Track &track = *r.tracks[t];
        std::lock_guard track_lock(track.mutex);
        const std::string tid = std::to_string(t + 1);
        out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":" + tid +
               ",\"name\":\"thread_name\",\"args\":{\"name\":";
        append_string(out, track.name.c_str());
        out += "}},\n{\"ph\":\"M\",\"pid\":1,\"tid\":" + tid +
               ",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":" + tid + "}}";
        /* By start, and an enclosing span before the ones it holds. */
        std::vector<const Event *> events;
        events.reserve(track.events.size());
        for (const Event &e : track.events) events.push_back(&e);
        std::sort(events.begin(), events.end(), [](const Event *a, const Event *b) {
            return a->start_ns != b->start_ns ? a->start_ns < b->start_ns : a->end_ns > b->end_ns;
        });
        for (const Event *e : events) {
            out += ",\n{\"ph\":\"X\",\"pid\":1,\"tid\":" + tid + ",\"ts\":";
            append_microseconds(out, e->start_ns);
            out += ",\"dur\":";
            append_microseconds(out, e->end_ns - e->start_ns);
            out += ",\"tts\":";
            append_microseconds(out, e->start_cpu_ns);
            out += ",\"tdur\":";
            append_microseconds(out, e->end_cpu_ns - e->start_cpu_ns);
            const bool by_file = e->kind == trace_detail::SpanKind::file;
            out += ",\"name\":";
            append_string(out, by_file ? e->file.c_str() : e->name);
            out += ",\"cat\":";
            append_string(out, by_file ? e->name : category(e->kind));
            if (!by_file && !e->file.empty()) {
                out += ",\"args\":{\"file\":";
                append_string(out, e->file.c_str());
                out += '}';
            }
            out += '}';
        }
    }
    out += "\n]}\n";
    r.tracks.clear();
    r.notes.clear();
    r.generation.fetch_add(1, std::memory_order_release);
    return out;
}

void TraceSpan::begin(const char *name, const char *file, Kind kind) noexcept {
    try {
        (void)this_track(); /* first, so that the clock's origin is seen */
    } catch (...) {
        return;
    }
    name_ = name;
    file_ = file;
    kind_ = kind;
    start_cpu_ns_ = thread_cpu_ns();
    start_ns_ = now_ns();
}

void TraceSpan::finish() noexcept {
    const int64_t end_ns = now_ns();
    const int64_t end_cpu_ns = thread_cpu_ns();
    const int64_t start_ns = std::exchange(start_ns_, -1);
    /* Recording stopped meanwhile: trace_json() may be reading. */
    if (!trace_on()) return;
    try {
        Track &track = this_track();
        std::lock_guard lock(track.mutex);
        track.events.push_back({name_, file_ ? std::string(file_) : std::string(), kind_, start_ns,
                                end_ns, start_cpu_ns_, end_cpu_ns});
    } catch (...) {
        /* Out of memory: the span is left out of the trace. */
    }
}

}  // namespace ostevin
