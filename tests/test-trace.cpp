/*
 * The build trace's recorder: nothing is noted while it is off, each thread
 * gets a track of its own, spans nest in the order their scopes do, and any
 * path becomes valid JSON.
 */
#include "build-trace.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>
#include <thread>
#include <vector>

using namespace ostevin;

namespace {

/* The trace's events as (ph, tid, name, cat, file) lines; the file is "-"
 * when the span has none. */
std::vector<std::string> event_lines(const std::string &text) {
    std::vector<std::string> lines;
    JsonParser *parser = json_parser_new();
    GError *error = nullptr;
    if (!json_parser_load_from_data(parser, text.c_str(), gssize(text.size()), &error)) {
        ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
        g_error_free(error);
        g_object_unref(parser);
        return lines;
    }
    JsonArray *events = json_object_get_array_member(
        json_node_get_object(json_parser_get_root(parser)), "traceEvents");
    for (guint i = 0; i < json_array_get_length(events); i++) {
        JsonObject *e = json_array_get_object_element(events, i);
        const std::string ph = json_object_get_string_member(e, "ph");
        std::string line = ph + " " + std::to_string(json_object_get_int_member(e, "tid")) + " " +
                           json_object_get_string_member(e, "name");
        JsonObject *args =
            json_object_has_member(e, "args") ? json_object_get_object_member(e, "args") : nullptr;
        if (ph == "M") {
            if (args && json_object_has_member(args, "name"))
                line += std::string(" = ") + json_object_get_string_member(args, "name");
        } else {
            line += std::string(" [") + json_object_get_string_member(e, "cat") + "] " +
                    (args ? json_object_get_string_member(args, "file") : "-");
        }
        lines.push_back(line);
    }
    g_object_unref(parser);
    return lines;
}

}  // namespace

TEST(BuildTrace, OffNotesNothingAndOnGivesEachThreadATrackOfNestedSpans) {
    { TraceSpan unseen("before"); }
    trace_start();
    {
        TraceSpan phase(TraceSpan::Phase{"pass"});
        TraceSpan file(TraceSpan::ForFile{"convert", "gfx/a \"quoted\".png"});
        TraceSpan inner("decode");
        inner.end();
        TraceSpan wait(TraceSpan::Wait{"wait for flush"});
    }
    std::thread worker([] {
        trace_name_thread("worker", 2);
        TraceSpan read("read", "sfx/\xff\xfe odd.ogg");
    });
    worker.join();
    std::thread unnamed([] { TraceSpan s("store", "mus/\xc3\xa9t\xc3\xa9.ogg"); });
    unnamed.join();
    trace_note("jobs", 2);
    const std::string text = trace_json();
    { TraceSpan after("after"); }
    EXPECT_NE(text.find("\"otherData\":{\"jobs\":2}"), std::string::npos) << text;
    const std::vector<std::string> expected = {
        "M 1 process_name = ostevin-psp",
        "M 1 thread_name = main",
        "M 1 thread_sort_index",
        "X 1 pass [phase] -",
        "X 1 gfx/a \"quoted\".png [convert] -",
        "X 1 decode [step] -",
        "X 1 wait for flush [wait] -",
        "M 2 thread_name = worker 2",
        "M 2 thread_sort_index",
        "X 2 read [step] sfx/\xef\xbf\xbd\xef\xbf\xbd odd.ogg",
        "M 3 thread_name = thread 3",
        "M 3 thread_sort_index",
        "X 3 store [step] mus/\xc3\xa9t\xc3\xa9.ogg",
    };
    EXPECT_EQ(event_lines(text), expected);

    /* A new recording starts empty, and a dropped one leaves nothing. */
    trace_start();
    { TraceSpan dropped("dropped"); }
    trace_discard();
    trace_start();
    const std::vector<std::string> empty = {"M 1 process_name = ostevin-psp",
                                            "M 1 thread_name = main", "M 1 thread_sort_index"};
    EXPECT_EQ(event_lines(trace_json()), empty);
}
