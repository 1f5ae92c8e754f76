/*
 * The build's clock: the time from entering the build page, less the time
 * spent at questions and paused.
 */
#include "window.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace ostevin {

namespace {

using Clock = std::chrono::steady_clock;

struct BuildClock {
    Clock::time_point started;
    Clock::duration held{};
    Clock::time_point held_since;
    // Holds nest: a question asked during a pause raises this to 2, and time counts as held until
    // it is back at 0.
    int holds = 0;
    bool running = false;
    double seconds = 0; /* the result, once stopped */
};

BuildClock build_clock;

}  // namespace

void ui_clock_start() {
    build_clock = BuildClock{};
    build_clock.started = Clock::now();
    build_clock.running = true;
}

void ui_clock_stop() {
    // Read before running is cleared, because ui_build_seconds returns the stored seconds once the
    // clock has stopped. A hold still open is left out of the result.
    build_clock.seconds = ui_build_seconds();
    build_clock.running = false;
}

void ui_clock_hold() {
    if (build_clock.holds++ == 0) build_clock.held_since = Clock::now();
}

void ui_clock_release() {
    if (build_clock.holds == 0) return;
    if (--build_clock.holds == 0) build_clock.held += Clock::now() - build_clock.held_since;
}

double ui_build_seconds() {
    if (!build_clock.running) return build_clock.seconds;
    const Clock::time_point now = Clock::now();
    Clock::duration held = build_clock.held;
    if (build_clock.holds > 0) held += now - build_clock.held_since;
    return std::chrono::duration<double>(now - build_clock.started - held).count();
}

std::string ui_duration_text(double seconds) {
    char text[64];
    // The limits sit where rounding would carry over: 59.96 would print as "60.0 seconds", so it
    // goes to the next form as "1 min 00 s", and 3599.5 gives "1 h 00 min", not "60 min 00 s".
    if (seconds < 59.95) {
        std::snprintf(text, sizeof(text), "%.1f seconds", seconds < 0 ? 0.0 : seconds);
    } else if (seconds < 3599.5) {
        const long s = std::lround(seconds);
        std::snprintf(text, sizeof(text), "%ld min %02ld s", s / 60, s % 60);
    } else {
        const long m = std::lround(seconds / 60);
        std::snprintf(text, sizeof(text), "%ld h %02ld min", m / 60, m % 60);
    }
    return text;
}

}  // namespace ostevin
