/*
 * The build trace: where a build's time goes, thread by thread, as spans
 * that can be opened in a trace viewer (the trace-event JSON format, one
 * track per thread).
 *
 * Recording is off unless trace_start() was called, and then every span
 * costs one relaxed load of a flag and nothing else: no clock is read, no
 * name copied, no memory taken.  Recording never changes what a build
 * does or shows; it only notes when its steps begin and end.
 *
 * Each thread records into a track of its own, made the first time it
 * records (a lock then, and never again for that thread); a span is noted
 * when it ends, so spans on one thread nest as the scopes that hold them.
 * trace_start() and trace_json() are called while no other thread
 * records: before the build's threads start and after they are joined.
 */
#ifndef OSTEVIN_BUILD_TRACE_H
#define OSTEVIN_BUILD_TRACE_H

#include <atomic>
#include <cstdint>
#include <string>

namespace ostevin {

namespace trace_detail {
extern std::atomic<bool> recording;
enum class SpanKind : uint8_t { step, file, phase, wait };
}  // namespace trace_detail

/* Whether spans are being recorded. */
inline bool trace_on() noexcept {
    return trace_detail::recording.load(std::memory_order_relaxed);
}

/* Starts recording (dropping anything recorded before); the calling
 * thread's track is called "main". */
void trace_start();
/* Stops recording and returns the trace as JSON text: a metadata record
 * per track (its name, in the order the tracks were made), then the spans
 * of each track by start time, in microseconds from trace_start().  Each
 * value of trace_note() is an entry of "otherData". */
std::string trace_json();
/* Stops recording and drops what was recorded. */
void trace_discard();

/* Names the calling thread's track ("worker 3": name and number); a track
 * never named is "thread N". */
void trace_name_thread(const char *name, unsigned number);
/* A figure of the whole build ("jobs": 8), kept with the trace. */
void trace_note(const char *key, double value);

/* One span on the calling thread's track, from its construction to its
 * end() or destruction.  name is a string that outlives the trace (a
 * literal); file, when given, is the relative path of the file the span
 * works on, copied when the span ends, so it must live that long.  In the
 * trace a step has the category "step" and the file as its argument; a
 * file's span is called by its path, with its category; a phase has the
 * category "phase", a wait "wait".  Each span also has the CPU time its
 * thread used in it ("tdur", and "tts" the thread's CPU time at its
 * start). */
class TraceSpan {
  public:
    /* A step called name, for file when given ("decode", "gfx/a.png"). */
    explicit TraceSpan(const char *name, const char *file = nullptr) noexcept {
        if (trace_on()) begin(name, file, Kind::step);
    }
    /* All of one file's work on this thread, called by its path; category
     * names what the work is ("convert", "turn", "store"). */
    struct ForFile {
        const char *category;
        const char *path;
    };
    explicit TraceSpan(ForFile f) noexcept {
        if (trace_on()) begin(f.category, f.path, Kind::file);
    }
    /* A stage of the build that holds the steps of others ("pass"): it
     * says what the build was at, not that this thread was busy. */
    struct Phase {
        const char *name;
    };
    explicit TraceSpan(Phase p) noexcept {
        if (trace_on()) begin(p.name, nullptr, Kind::phase);
    }
    /* This thread waiting for another ("wait for flush"). */
    struct Wait {
        const char *name;
    };
    explicit TraceSpan(Wait w) noexcept {
        if (trace_on()) begin(w.name, nullptr, Kind::wait);
    }
    ~TraceSpan() { end(); }
    TraceSpan(const TraceSpan &) = delete;
    TraceSpan &operator=(const TraceSpan &) = delete;

    void end() noexcept {
        if (start_ns_ >= 0) finish();
    }

  private:
    using Kind = trace_detail::SpanKind;
    void begin(const char *name, const char *file, Kind kind) noexcept;
    void finish() noexcept;

    const char *name_ = nullptr;
    const char *file_ = nullptr;
    Kind kind_ = Kind::step;
    int64_t start_ns_ = -1;
    int64_t start_cpu_ns_ = 0; /* the thread's CPU time */
};

}  // namespace ostevin

#endif
