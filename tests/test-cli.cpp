/*
 * The command line as a user meets it: the parsing forms and the messages
 * for mistakes, "-" and --force of the one-file converters, the progress
 * bar on a terminal of our own (a pty), and a build stopped by a signal.
 */
#include "atomic-file.h"
#include "command-line.h"
#include "console-frontend.h"
#include "conversion.h"
#include "interrupt.h"
#include "json-writer.h"
#include "number-text.h"
#include "mp3.h"
#include "png-fixtures.h"
#include "quoting.h"
#include "sample-media.h"
#include "temp-files.h"
#include "test-support.h"
#include "texture-gen.h"
#include "unique-fd.h"

#include <json-glib/json-glib.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

using namespace ostevin;

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

/* The command's standard output alone (standard error is dropped). */
int cli_stdout(const std::string &args, std::string *out) {
    // The braces close standard error inside the group, so a redirection put after the group
    // cannot bring it back into the output. Standard input is /dev/null, so a question would read
    // end of file at once instead of hanging the test.
    return run_command("{ " + cli_path() + " " + args + " </dev/null 2>/dev/null; }", out);
}

/* The folders of a generate build in dir: "DIR/pc DIR/psp DIR/game" as
 * words of a command. */
std::string build_folders(const TempDir &dir) {
    // Each path is quoted by itself, so a temporary folder with a blank in its name still gives
    // three words. The order is the one generate expects: PCDATA, PSPOUT, GAMEOUT.
    return shell_quote(dir / "pc") + " " + shell_quote(dir / "psp") + " " +
           shell_quote(dir / "game");
}

/* The sample PC data folder written to dir/pc and built with generate -q;
 * the build's output in *out. */
void quiet_sample_build(const TempDir &dir, std::string *out) {
    // An ASSERT macro leaves only the function it stands in. Callers therefore wrap this helper in
    // ASSERT_NO_FATAL_FAILURE too, or they would go on without a build.
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    ASSERT_EQ(cli("generate -q " + build_folders(dir), out), 0) << *out;
}

/* The words of a generate build of dir/pc into dir/psp and dir/game, with
 * its options first. */
std::vector<std::string> generate_words(const TempDir &dir, std::vector<std::string> options = {}) {
    // The options {"-j", "1"} become generate -j 1 DIR/pc DIR/psp DIR/game. The words go to
    // execv() without a shell, so they must not be quoted as build_folders() quotes its own.
    options.insert(options.begin(), "generate");
    for (const char *folder : {"pc", "psp", "game"}) options.push_back((dir / folder).string());
    return options;
}

/* A terminal's output hook that does act (given the terminal) once, when
 * the output first shows text; done says whether it has. */
std::function<void(const std::string &, int)> when_shown(const std::string &text, bool &done,
                                                         std::function<void(int master)> act) {
    // The returned hook holds done by reference, so the caller's variable must outlive the run;
    // text and act are copied.
    done = false;
    return [text, &done, act](const std::string &output, int master) {
        // The output passed in is cumulative: once text has appeared it is found again after each
        // later read, and only done keeps act from running again.
        if (done || output.find(text) == std::string::npos) return;
        done = true;
        act(master);
    };
}

/* One sample PC data folder for the tests that only read it. */
class CliWithSample : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The tests share this one folder, so a test
    // that wrote into it would change what the later ones see.
    static void SetUpTestSuite() {
        dir = new TempDir;
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc()));
    }
    static void TearDownTestSuite() { delete dir; }
    static fs::path pc() { return *dir / "pc"; }
    static TempDir *dir;
};
TempDir *CliWithSample::dir = nullptr;

/* What a run on a pseudo-terminal printed, and how it ended. */
/* Runs ostevin-psp with args on a new pseudo-terminal of the given width,
 * with TERM set to term (run_on_terminal). */
PtyResult run_on_pty(const std::vector<std::string> &args, int columns, const char *term,
                     const std::function<void(const std::string &, int)> &on_output) {
    std::vector<std::string> argv = {cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_on_terminal(argv, columns, {{"TERM", term}, {"COLUMNS", nullptr}}, on_output);
}

// Counts overlapping matches too, since the search resumes one character on: "aa" is found twice
// in "aaa". The texts the tests look for do not overlap themselves.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* The bar lines drawn: what follows each "\r\033[K" up to the next control
 * character, in the order drawn. */
std::vector<std::string> bar_lines(const std::string &output) {
    // For example "\r\033[K[==] 5%\r\033[Kerror\n" gives the single line "[==] 5%". Sizes are in
    // bytes, which equals columns only while the names shown are ASCII.
    std::vector<std::string> lines;
    const std::string clear = "\r\033[K";
    for (size_t at = output.find(clear); at != std::string::npos; at = output.find(clear, at + 1)) {
        size_t end = at + clear.size();
        while (end < output.size() && static_cast<unsigned char>(output[end]) >= 0x20) end++;
        // The scan above compares as unsigned char because a UTF-8 byte of 0x80 or more would be
        // negative as a signed char and end the line too early.
        const std::string line = output.substr(at + clear.size(), end - at - clear.size());
        // A clear may also be followed by a message or by nothing. Only a line that opens with the
        // bar's own bracket counts, so a line too narrow to hold the bar is left out as well.
        if (!line.empty() && line[0] == '[') lines.push_back(line);
    }
    return lines;
}

/* A sample PC data folder with one damaged image that sorts after most of
 * the gfx folder, so that the bar is drawn before and after it. */
void make_pc_with_damaged_image(const fs::path &pc) {
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    write_file(pc / "gfx/zz-damaged.png", "not a PNG at all");
}

// The bytes come back as a string so that callers can join two streams with "+", which is how Ogg
// files are chained. A failed encoding is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
std::string ogg_of(int channels, int rate, double seconds) {
    sample::Bytes bytes;
    std::string error;
    const sample::Pcm pcm = sample::synth_chirp(channels, rate, seconds, 300, 900, 7);
    EXPECT_TRUE(sample::encode_ogg(pcm, 0.3f, 1234 + rate + channels, {}, &bytes, &error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

/* A sample PC data folder with damaged files of every kind the converters
 * refuse, and one that only looks damaged. */
void make_pc_with_damaged_files(const fs::path &pc) {
    // Eight of the files written below must fail to convert, and chained-alike.ogg must not. The
    // tests that use this folder check for the number 8, so a damaged file added here changes
    // those counts too.
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    const std::string logo = read_file(pc / "gfx/title/logo.png");
    // Half of a real image starts as a valid PNG and ends too soon, so it gets past a check of the
    // signature and fails later.
    write_file(pc / "gfx/damaged/cut-short.png", logo.substr(0, logo.size() / 2));
    // A row of 8 pixels at 4 bits each takes 4 bytes, so 8 rows need 8 * 4 bytes. The data fits
    // the header, and the depth alone is the reason to refuse it.
    write_file(pc / "gfx/damaged/depth-4.png", make_png(8, 8, 4, 0, std::string(8 * 4, '\x5a')));
    // Eight RGBA pixels at 8 bits take 32 bytes a row. The last argument asks for interlacing, the
    // one thing wrong with this image.
    write_file(pc / "gfx/damaged/interlaced.png",
               make_png(8, 8, 8, 6, std::string(8 * 32, '\x7f'), "", 1));
    // The extension in capitals checks that a file is classed as an image whatever the case of its
    // name; otherwise it would not be among the eight failures.
    write_file(pc / "gfx/damaged/Words.PNG", "not an image at all");
    // An empty file outside gfx: what makes it an image is its extension, not its folder.
    write_file(pc / "data/empty.png", "");
    write_file(pc / "mus/three-channels.ogg", ogg_of(3, 22050, 0.5));
    // The second link has another sample rate, 11025 after 22050, so the two cannot be read on as
    // one stream.
    write_file(pc / "mus/chained.ogg", ogg_of(1, 22050, 0.5) + ogg_of(1, 11025, 0.5));
    write_file(pc / "sfx/words.ogg", "not a sound either");
    /* Two links of one form chain into one stream. */
    write_file(pc / "vox/chained-alike.ogg", ogg_of(2, 22050, 0.3) + ogg_of(2, 22050, 0.3));
}

/* Parses JSON text with json-glib; the root node (null after a failure,
 * with the error added). */
struct Json {
    // The parser owns the parsed tree. A JsonObject from parse() is borrowed: it is valid while
    // this Json lives and until it parses again, which is why a test comparing several reports
    // keeps one Json for each.
    JsonParser *parser = json_parser_new();
    ~Json() { g_object_unref(parser); }
    JsonObject *parse(const std::string &text) {
        GError *error = nullptr;
        if (!json_parser_load_from_data(parser, text.c_str(), gssize(text.size()), &error)) {
            ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
            g_error_free(error);
            return nullptr;
        }
        JsonNode *root = json_parser_get_root(parser);
        // Parsing can succeed and still leave no root, as with empty text, so the root is tested
        // for null before its type.
        if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
            ADD_FAILURE() << "not a JSON object:\n" << text;
            return nullptr;
        }
        return json_node_get_object(root);
    }
};

// Keeps the order of the report, so a comparison with an expected list also checks the path order.
// A null array gives an empty list. Each reason must be non-empty, which is checked here on behalf
// of the callers.
std::vector<std::string> failure_paths(JsonObject *report) {
    std::vector<std::string> paths;
    JsonArray *failures = json_object_get_array_member(report, "failures");
    for (guint i = 0; failures && i < json_array_get_length(failures); i++) {
        JsonObject *f = json_array_get_object_element(failures, i);
        paths.push_back(json_object_get_string_member(f, "path"));
        EXPECT_NE(std::string(json_object_get_string_member(f, "reason")), "");
    }
    return paths;
}

/* The per-file lines of a build run with -v, less the time each file
 * took, the one part that may differ between runs. */
std::vector<std::string> verbose_lines(const std::string &out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("\n["); at != std::string::npos; at = out.find("\n[", at + 1)) {
        std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        const size_t s = line.find(" s  ");
        if (s != std::string::npos) line.erase(line.rfind("  ", s), s + 2 - line.rfind("  ", s));
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// A swap of two neighbouring letters counts as one edit, not two substitutions, so "resue" is one
// step from "reuse" and "pgk" one from "pkg".
TEST(CommandLineWords, SuggestionsAreNearMisses) {
    EXPECT_EQ(edit_distance("jbos", "jobs"), 1u) << "two letters swapped are one slip";
    EXPECT_EQ(edit_distance("genrate", "generate"), 1u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    const std::vector<std::string> names = {"generate", "reuse", "pkg", "check"};
    EXPECT_EQ(nearest_name("genrate", names), "generate");
    EXPECT_EQ(nearest_name("resue", names), "reuse");
    EXPECT_EQ(nearest_name("pgk", names), "pkg");
    EXPECT_EQ(nearest_name("frobnicate", names), "") << "nothing near: no guess";
    // The nearest name is "pkg" at distance 3, one substitution and two insertions. That is as
    // much as typing the name afresh, so nothing may be suggested.
    EXPECT_EQ(nearest_name("x", names), "");
}

TEST_F(CliWithSample, CommandLinesGiveTheirStatusAndSayWhy) {
    TempDir work;
    const std::string pc = shell_quote(CliWithSample::pc());
    const std::string missing = shell_quote(work / "missing");
    const std::string outs = shell_quote(work / "psp") + " " + shell_quote(work / "game");
    write_file(work / "file", "a file");
    for (const char *sub : {"data", "gfx", "mus", "scripts", "sfx", "vox"})
        fs::create_directories(work / "nologo" / sub);
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        /* Typos. */
        {"genrate a b c", 2, "unknown command 'genrate'; did you mean 'generate'?"},
        {"--verison", 2, "did you mean '--version'?"},
        {"generate --jbos 3 a b c", 2, "unknown option '--jbos'; did you mean '--jobs'?"},
        {"reuse --yess a b", 2, "did you mean '--yes'?"},
        {"reuse -x a b", 2, "unknown option '-x'"},
        {"pkg lst f", 2, "did you mean 'list'?"},
        {"frobnicate", 2, "unknown command 'frobnicate'\nTry 'ostevin-psp --help'."},
        /* Values. */
        {"generate --jobs", 2, "missing argument for --jobs"},
        {"generate --jobs=0 a b c", 2, "--jobs wants a number from 1 to 1024, not 0"},
        {"generate -j 2000 a b c", 2, "not 2000"},
        {"generate -j many a b c", 2, "--jobs wants a number from 1 to 1024, not 'many'"},
        /* No value stands for the default: each is refused as it was given. */
        {"generate -j -1 a b c", 2, "--jobs wants a number from 1 to 1024, not -1"},
        {"generate --jobs=-1 a b c", 2, "not -1\n"},
        {"generate -j-1 a b c", 2, "not -1\n"},
        {"generate -j '' a b c", 2, "not ''"},
        {"generate -j ' 3' a b c", 2, "not ' 3'"},
        {"generate -j +3 a b c", 2, "not '+3'"},
        {"generate -j 0x4 a b c", 2, "not '0x4'"},
        {"generate -j 3x a b c", 2, "not '3x'"},
        {"generate -j 99999999999 a b c", 2, "not 99999999999\n"},
        {"generate --memory-limit=lots a b c", 2, "--memory-limit wants a size"},
        {"generate -j 1025 a b c", 2, "--jobs wants a number from 1 to 1024, not 1025"},
        /* An empty value (an unset variable in a script) is no default. */
        {"generate --module '' a b c", 2, "--module wants a file"},
        {"generate --module= a b c", 2, "--module wants a file"},
        {"reuse -q --module '' a b", 2, "--module wants a file"},
        {"generate --scripts '' a b c", 2, "--scripts wants a folder"},
        {"reuse -q --scripts= a b", 2, "--scripts wants a folder"},
        {"generate --cache-dir '' a b c", 2, "--cache-dir wants a folder"},
        {"cache --cache-dir '' clear", 2, "--cache-dir wants a folder"},
        {"cache --cache-dir= info", 2, "--cache-dir wants a folder"},
        {"generate --memory-limit '' a b c", 2, "--memory-limit wants a size"},
        {"generate --cache-limit= a b c", 2, "--cache-limit wants a size"},
        {"generate a b", 2, "wants PCDATA, PSPOUT and GAMEOUT"},
        {"generate a b c d", 2, "not also 'd'"},
        /* Every form of an option with a value reaches the build. */
        {"generate --jobs=2 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate --jobs 2 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate -j 2 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate -j 1024 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate -j 01 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate -j2 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate -yj2 " + missing + " " + outs, 1, "doesn't look like an Ostevin data"},
        {"generate " + missing + " -j 2 -- " + outs, 1, "doesn't look like an Ostevin data"},
        /* A refused folder says what is wrong with it. */
        {"generate " + missing + " " + outs, 1,
         "The folder \"" + (work / "missing").string() + "\" does not exist."},
        {"generate " + shell_quote(work / "file") + " " + outs, 1, "file\" is not a folder."},
        {"generate " + shell_quote(work / "nologo") + " " + outs, 1,
         "\n  missing: gfx/title/logo.png\n"},
        {"check " + shell_quote(work / "nologo"), 1, "(missing: gfx/title/logo.png)"},
        {"reuse " + pc + " " + shell_quote(work / "game"), 1,
         "This is a PC data folder, not a PSP data folder."},
        {"reuse " + shell_quote(work / "nologo") + " " + shell_quote(work / "game"), 1,
         "There is no \"data-version.txt\""},
        /* After "--" nothing is an option. */
        {"tex2png -- -v.tex " + shell_quote(work / "o.png"), 1, "cannot read -v.tex"},
        /* The same folder twice is refused before any question, --yes or not. */
        {"generate " + pc + " " + pc + " " + shell_quote(work / "game") + " --yes", 1,
         "You can't use the same folder for input and output!"},
        /* Help: every option, grouped. */
        {"--help", 0, "--show-filenames"},
        {"--help", 0, "-f, --force"},
        {"--help-all", 0, "Show only errors and the final line"},
        {"generate --help", 0, "-j, --jobs=N"},
        {"generate --help", 0, "--help-output"},
        {"generate --help-all", 0, "--show-filenames"},
        {"generate --help-output", 0, "-q, --quiet"},
        {"png2tex --help", 0, "-f, --force"},
        {"check -y " + pc, 2, "unknown option '-y'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(cli(c.args, &out), c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(cli("generate " + pc + " " + pc + " " + shell_quote(work / "game") + " --yes", &out),
              1);
    EXPECT_EQ(out.find("Continuing"), std::string::npos) << "a question came first:\n" << out;
    EXPECT_FALSE(fs::exists(work / "game")) << "a refusal writes nothing";
}

/* Memory that runs out is a message and status 1, never an uncaught
 * exception: standard input without end under a 256 MB ceiling. */
TEST(OneFileCommands, RunningOutOfMemoryIsAMessageAndStatus1) {
    if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds reserve address space of their own";
    TempDir dir;
    std::string out;
    EXPECT_EQ(run_command("cd " + shell_quote(dir.path()) + " && ulimit -v 262144 && " +
                              cli_path() + " png2tex - out.tex </dev/zero 2>&1",
                          &out),
              1)
        << out;
    EXPECT_NE(out.find("out of memory"), std::string::npos) << out;
    EXPECT_EQ(out.find("bad_alloc"), std::string::npos) << out;
}

/* A data file far larger than the memory limit is copied and packed piece
 * by piece: the build's peak stays a fraction of the file. */
TEST(GenerateCommand, ALargeDataFileIsCopiedAndPackedWithoutBeingHeldWhole) {
    if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds take memory of their own";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    constexpr uint64_t kSize = uint64_t{400} << 20;
    {
        /* Sparse: no disk for the input. */
        UniqueFd fd(open((dir / "pc/data/huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(kSize - 4)), 0);
        ASSERT_EQ(pwrite(fd.get(), "tail", 4, static_cast<off_t>(kSize - 4)), 4);
    }
    std::string out;
    ASSERT_EQ(cli("generate -q -j 2 --memory-limit 64M " + build_folders(dir), &out), 0) << out;
    struct rusage usage;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(uint64_t(usage.ru_maxrss) * 1024, kSize / 2) << "the largest child's peak";
    EXPECT_EQ(fs::file_size(dir / "psp/data/huge.bin"), kSize);
    EXPECT_EQ(cli("pkg verify " + shell_quote(dir / "game/ostevin.dat"), &out), 0) << out;
    std::ifstream copy(dir / "psp/data/huge.bin", std::ios::binary);
    copy.seekg(static_cast<std::streamoff>(kSize - 4));
    std::string tail(4, '\0');
    copy.read(tail.data(), 4);
    EXPECT_EQ(tail, "tail");
}

TEST(OneFileCommands, DashIsStandardInputAndOutputAndOutputsNeedForce) {
    TempDir dir;
    const fs::path png = dir / "in.png";
    // The picture has 24 pixels, so i * 9 reaches 207 and 255 - i goes down to 232. The values
    // stay within a byte and no two pixels are alike, so a moved or swapped pixel changes the
    // result.
    Picture pic(6, 4);
    for (size_t i = 0; i < pic.pixels.size(); i++)
        pic.pixels[i] = rgba(unsigned(i * 9), unsigned(255 - i), 40, 255);
    write_file(png, rgba_png(pic));
    const std::string in = shell_quote(png);
    const std::string tex = shell_quote(dir / "a.tex");
    std::string out;
    ASSERT_EQ(cli("png2tex " + in + " " + tex + " --path gfx/x.png", &out), 0) << out;
    // The reference for the runs below. Those compared with it pass the same --path, so that the
    // way of giving input and output is the only difference between them.
    const std::string converted = read_file(dir / "a.tex");
    ASSERT_EQ(converted.substr(0, 4), "TEX\n");

    /* "-" reads standard input and writes standard output. */
    ASSERT_EQ(run_command(cli_path() + " png2tex - - --path gfx/x.png <" + in + " >" +
                          shell_quote(dir / "b.tex")),
              0);
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, so that a mismatch does not print whole
    // binary files.
    EXPECT_TRUE(read_file(dir / "b.tex") == converted);
    ASSERT_EQ(run_command(cli_path() + " tex2png - " + shell_quote(dir / "c.png") + " <" + tex), 0);
    // The redirection is part of the argument text and is carried out by the shell, so the image
    // goes to d.png and not into out.
    ASSERT_EQ(cli("tex2png " + tex + " - >" + shell_quote(dir / "d.png"), &out), 0);
    EXPECT_TRUE(read_file(dir / "c.png") == read_file(dir / "d.png"));
    // A PNG begins with the byte 0x89, and the letters follow at offset 1.
    EXPECT_EQ(read_file(dir / "c.png").substr(1, 3), "PNG");

    /* An existing output is replaced only with --force (or -f). */
    write_file(dir / "keep.tex", "mine");
    EXPECT_EQ(cli("png2tex " + in + " " + shell_quote(dir / "keep.tex"), &out), 1);
    EXPECT_NE(out.find("keep.tex already exists; pass --force to replace it"), std::string::npos)
        << out;
    // The old content must survive a refusal: the existence check has to come before the output is
    // opened for writing, which would empty it.
    EXPECT_EQ(read_file(dir / "keep.tex"), "mine");
    EXPECT_EQ(cli("tex2png " + tex + " " + shell_quote(dir / "keep.tex"), &out), 1);
    EXPECT_EQ(read_file(dir / "keep.tex"), "mine");
    EXPECT_EQ(cli("png2tex -f --path gfx/x.png " + in + " " + shell_quote(dir / "keep.tex"), &out),
              0)
        << out;
    EXPECT_TRUE(read_file(dir / "keep.tex") == converted);
    // The output is named .tex but receives a PNG: the command decides the format, not the name.
    EXPECT_EQ(cli("tex2png --force " + tex + " " + shell_quote(dir / "keep.tex"), &out), 0) << out;
    EXPECT_TRUE(read_file(dir / "keep.tex") == read_file(dir / "c.png"));
}

TEST(ByteSizes, OneTextForFilesLimitsAndTheCache) {
    // Amounts are rounded to one decimal and a zero decimal is dropped: 12595 / 1024 is 12.2998
    // and gives 12.3. The unit is chosen with the rounding in mind: 1048575 bytes are 1023.999 KB,
    // which would round to 1024, so they move up to 1 MB. TB is the largest unit, so 4096 TB stays
    // as it is.
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {12595, "12.3 KB"},
        {(1u << 20) - 1, "1 MB"}, /* rounded up, not "1024 KB" */
        {uint64_t{512} << 20, "512 MB"},
        {uint64_t{3} << 29, "1.5 GB"},
        {uint64_t{5} << 40, "5 TB"},
        {uint64_t{4096} << 40, "4096 TB"},
    };
    for (const auto &[bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(BarLine, FitsTheWidthAndDropsPartsInOrder) {
    // The widths go down to 1, where no room is left at all and the line must be empty.
    for (int width : {200, 80, 60, 40, 30, 20, 12, 5, 1}) {
        SCOPED_TRACE(width);
        const std::string line =
            format_bar_line(width, 0.42, "123/4567", 61, "gfx/a/very/long/path/to/some/image.png");
        // One column stays free at each width, so 80 columns allow 79 characters. A character in
        // the last column could make a terminal wrap, and the clearing of one line would then
        // leave remains behind.
        EXPECT_LE(line.size(), static_cast<size_t>(std::max(width - 1, 0))) << line;
    }
    // Half the work in 10 seconds leaves an estimate of 10 * 0.5 / 0.5 = 10 seconds, hence 00:10
    // twice: time spent, then time left.
    const std::string wide = format_bar_line(200, 0.5, "1/2", 10, "gfx/title/logo.png");
    EXPECT_NE(wide.find(" 50%  1/2  00:10  00:10 left  gfx/title/logo.png"), std::string::npos)
        << wide;
    EXPECT_EQ(format_bar_line(80, 0.5, "1/2", 10, "").find("logo"), std::string::npos);
    const std::string narrow = format_bar_line(40, 0.5, "10/20", 10, "gfx/title/logo.png");
    EXPECT_EQ(narrow.find("left"), std::string::npos) << "the time left goes before the bar";
    EXPECT_EQ(narrow.substr(0, 1), "[") << narrow;
    // Without the bar the line starts with the percentage, padded to " 50%", so its first
    // character is a blank.
    EXPECT_EQ(format_bar_line(20, 0.5, "10/20", 10, "").substr(0, 1), " ") << "then the bar itself";
    // The escape sequence in this name would clear the screen if it were printed as it stands. The
    // end of the name must still show, as it is the part that tells files apart.
    const std::string tail = format_bar_line(120, 0.5, "1/2", 10, "gfx/\033[2Jsecret/name.png");
    EXPECT_EQ(tail.find('\033'), std::string::npos) << "a name cannot move the cursor";
    EXPECT_NE(tail.find("name.png"), std::string::npos) << tail;
}

// Answers two questions about the same damaged image. The first answer, r, finds the file still
// damaged and so brings the question back; the second, a, aborts the build with status 1.
TEST(TerminalOutput, BarFitsTheTerminalFollowsItsSizeAndMakesRoomForMessages) {
    TempDir dir;
    make_pc_with_damaged_image(dir / "pc");
    int asked = 0;
    size_t first_answer_at = 0;
    const PtyResult r = run_on_pty(
        generate_words(dir, {"-j", "1"}), 40, "xterm", [&](const std::string &output, int master) {
            // The hook sees all output so far, so a new question is there only when the count
            // exceeds the number already answered. Without this the first question would be
            // answered again after each read.
            if (count_of(output, "[R]etry or [A]bort?") <= static_cast<size_t>(asked)) return;
            asked++;
            if (asked == 1) {
                /* Wider now: the bar drawn after the answer is drawn anew. */
                struct winsize ws = {};
                ws.ws_row = 24;
                ws.ws_col = 70;
                // Setting the size through the master also sends SIGWINCH to the program in the
                // foreground. It is done before the answer is written, so the new width is in
                // force when the build goes on.
                ioctl(master, TIOCSWINSZ, &ws);
                // Marks where the output of the narrow terminal ends; the two parts are checked
                // against different widths below.
                first_answer_at = output.size();
                (void)!write(master, "r\n", 2);
            } else {
                (void)!write(master, "a\n", 2);
            }
        });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
    EXPECT_EQ(asked, 2) << r.output;

    const std::vector<std::string> before = bar_lines(r.output.substr(0, first_answer_at));
    const std::vector<std::string> after = bar_lines(r.output.substr(first_answer_at));
    ASSERT_FALSE(before.empty()) << r.output;
    ASSERT_FALSE(after.empty()) << r.output;
    // One less than the 40 columns of the terminal, the same free column that format_bar_line()
    // keeps.
    for (const std::string &line : before) EXPECT_LE(line.size(), 39u) << line;
    size_t widest_after = 0;
    for (const std::string &line : after) {
        EXPECT_LE(line.size(), 69u) << line;
        widest_after = std::max(widest_after, line.size());
    }
    // A bar that still used the old width would also pass the limit of 69. Only a line longer than
    // 39 proves that the new size was read.
    EXPECT_GT(widest_after, 39u) << "the bar did not follow the new width";

    /* The detail line starts a line of its own, and the bar comes back
     * after it. */
    const size_t detail = r.output.find("libpng error");
    ASSERT_NE(detail, std::string::npos) << r.output;
    // The message may follow a cleared bar, whose sequence ends in the three characters "\033[K",
    // or a line break. Anything else would mean it was printed onto the end of a bar.
    EXPECT_TRUE(r.output.compare(detail - 3, 3, "\033[K") == 0 || r.output[detail - 1] == '\n')
        << r.output.substr(detail - 20, 40);
    const size_t next_line = r.output.find('\n', detail);
    EXPECT_EQ(r.output.compare(next_line + 1, 4, "\r\033[K"), 0) << r.output.substr(detail, 200);
}

TEST(TerminalOutput, DumbTerminalGetsPlainLines) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    // No hook is needed: the output folders do not exist yet, so no question is expected. If one
    // came, the run would end at the time limit with a failure.
    const PtyResult r = run_on_pty(generate_words(dir), 40, "dumb", nullptr);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_EQ(r.output.find('\033'), std::string::npos) << r.output;
    // The "\r" comes from the terminal, which turns each line break into "\r\n"; it is no sign of
    // a bar being redrawn.
    EXPECT_NE(r.output.find("Generating PSP data files...\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("%  "), std::string::npos) << "no progress line:\n" << r.output;
    EXPECT_NE(r.output.find("Finished! in "), std::string::npos) << r.output;
}

TEST(TerminalOutput, QuietShowsErrorsAndTheFinalLineOnly) {
    TempDir dir;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(quiet_sample_build(dir, &out));
    EXPECT_EQ(out.substr(0, 13), "Finished! in ") << out;
    // One line break together with the opening words above means the final line is the whole
    // output.
    EXPECT_EQ(count_of(out, "\n"), 1u) << out;
}

namespace {

/* The ids of this process's threads. */
std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    for (const auto &e : fs::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return ids;
}

/* Where thread tid waits, once it sleeps: the system call and its
 * arguments as /proc shows them ("128 0x... 0x... 0x0 ..."). */
std::vector<std::string> wait_of(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (;;) {
        std::string stat = read_file(task + "/stat");
        /* The state follows the name in parentheses. */
        const char state = stat.at(stat.rfind(')') + 2);
        std::istringstream call(read_file(task + "/syscall"));
        std::vector<std::string> fields;
        for (std::string f; call >> f;) fields.push_back(f);
        if (state == 'S' && !fields.empty() && fields[0] != "running") return fields;
        sched_yield();
    }
}

}  // namespace

/* The stop watcher sleeps until a signal comes, with no time-out to wake it
 * for a look: so the end of a build, which ends the watch, waits for no
 * poll interval, and a Ctrl-C is taken when it comes.  Seen from /proc:
 * the watcher waits for signals with no time given (sigwaitinfo). */
TEST(StopBySignal, TheWatcherSleepsUntilASignalWithNoTimeOut) {
    const std::set<pid_t> before = thread_ids();
    std::optional<StopOnSignal> watcher(std::in_place, std::vector<StopFolder>{});
    std::vector<pid_t> added;
    for (const pid_t id : thread_ids()) {
        if (!before.count(id)) added.push_back(id);
    }
    ASSERT_EQ(added.size(), 1u) << "the watcher's thread";
    const std::vector<std::string> wait = wait_of(added[0]);
    ASSERT_GE(wait.size(), 4u);
    EXPECT_EQ(wait[0], std::to_string(SYS_rt_sigtimedwait)) << "waits for a signal";
    EXPECT_EQ(std::stoul(wait[3], nullptr, 16), 0u) << "with no time-out";
    watcher.reset();
    EXPECT_FALSE(thread_ids().count(added[0])) << "gone with the watch";
    /* The signals are the process's own again. */
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGINT), 0);
    EXPECT_EQ(sigismember(&blocked, SIGTERM), 0);
}

TEST(StopBySignal, CtrlCAtAQuestionSaysWhatIsLeftAndEndsWithTheSignal) {
    // Each signal gets a folder and a run of its own, since a stopped build leaves the output
    // folders half done.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        make_pc_with_damaged_image(dir / "pc");
        bool sent = false;
        pid_t child = 0;
        const PtyResult r =
            run_on_pty(generate_words(dir, {"-j", "1"}), 80, "xterm",
                       when_shown("[R]etry or [A]bort?", sent, [&](int master) {
                           // Ctrl-C takes the way a user's key takes: the terminal turns the byte
                           // into SIGINT for the foreground group. SIGTERM has no such key and is
                           // sent with kill().
                           if (sig == SIGINT) {
                               (void)!write(master, "\003", 1); /* Ctrl-C on the terminal */
                           } else {
                               // The program leads its own session and process group on this
                               // terminal, so the id of the foreground group is also its process
                               // id, which run_on_pty() does not hand to the hook.
                               child = tcgetpgrp(master);
                               kill(child, SIGTERM);
                           }
                       }));
        ASSERT_TRUE(sent) << r.output;
        // The program must end by the signal itself and not exit with a number of its own, so that
        // a calling shell or make can tell that it was stopped.
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
        EXPECT_EQ(WTERMSIG(r.status), sig);
        EXPECT_EQ(count_of(r.output, "Stopped."), 1u) << r.output;
        EXPECT_NE(
            r.output.find("Left incomplete: " + (dir / "psp").string() + " (no data-version.txt"),
            std::string::npos)
            << r.output;
        // A PSP folder without this file counts as incomplete, and reuse refuses it. Leaving the
        // file behind would let a half-built folder pass for a finished one.
        EXPECT_FALSE(fs::exists(dir / "psp/data-version.txt"));
        EXPECT_FALSE(fs::exists(dir / "game/ostevin.dat"));
        for (const fs::path &folder : {dir / "psp", dir / "game"}) {
            // The stop may come before a folder is made, and the iterator would throw on a missing
            // one.
            if (!fs::exists(folder)) continue;
            for (const auto &entry : fs::recursive_directory_iterator(folder)) {
                // rfind() with position 0 can match only at the start, so this tests for a prefix
                // without searching the whole name.
                EXPECT_EQ(entry.path().filename().string().rfind(".ostevin-tmp-", 0),
                          std::string::npos)
                    << entry.path();
            }
        }
    }
}

TEST(StopBySignal, BeforeTheBuildNothingIsChanged) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    // A file already in the output folder is what makes the program ask before it goes on, and it
    // is also the witness that nothing was touched.
    write_file(dir / "psp/mine.txt", "keep");
    bool sent = false;
    const PtyResult r = run_on_pty(
        generate_words(dir), 80, "xterm",
        when_shown("Continue? [y/n]", sent, [](int master) { (void)!write(master, "\003", 1); }));
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
    EXPECT_NE(r.output.find("Stopped before the build began; nothing was changed."),
              std::string::npos)
        << r.output;
    // The one entry is mine.txt: the stop left the old file in place and added none.
    EXPECT_EQ(read_tree(dir / "psp").size(), 1u);
}

/* However a build is stopped at its Abort/Retry question (Abort answered on
 * a terminal, the Abort without one, Ctrl-C, SIGTERM), it removes what it
 * kept beside its outputs: the files put aside for their names (the
 * outputs before the question, held in their batch without a cache) and
 * the locks of both folders, so that neither folder looks used. */
TEST(CleanStop, EveryEndAtAQuestionLeavesNoTemporaryFileAndNoLock) {
    enum class Stop { answer_abort, no_terminal, ctrl_c, sigterm };
    for (const Stop stop : {Stop::answer_abort, Stop::no_terminal, Stop::ctrl_c, Stop::sigterm}) {
        SCOPED_TRACE(int(stop));
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
        /* Last in path order: every other output waits in its batch. */
        write_file(dir / "pc/vox/zz-damaged.png", "not a PNG at all");
        const std::vector<std::string> words = generate_words(dir, {"--no-cache", "-j", "4"});
        std::string output;
        if (stop == Stop::no_terminal) {
            std::string command;
            for (const std::string &w : words) {
                /* Two appends: g++ 12 at -O3 warns of an overlap (a false
                 * -Wrestrict) in " " + a string. */
                command += ' ';
                command += shell_quote(w);
            }
            EXPECT_EQ(cli(command, &output), 1) << output;
            EXPECT_NE(output.find("Aborting the build (no terminal to ask whether to retry)."),
                      std::string::npos)
                << output;
        } else {
            bool asked = false;
            size_t kept_at_question = 0;
            const PtyResult r = run_on_pty(
                words, 80, "xterm", when_shown("[R]etry or [A]bort?", asked, [&](int master) {
                    kept_at_question = build_leftovers(dir / "psp").size();
                    if (stop == Stop::answer_abort) {
                        (void)!write(master, "a\n", 2);
                    } else if (stop == Stop::ctrl_c) {
                        (void)!write(master, "\003", 1);
                    } else {
                        kill(tcgetpgrp(master), SIGTERM);
                    }
                }));
            ASSERT_TRUE(asked) << r.output;
            output = r.output;
            /* The outputs' temporary files and the lock. */
            EXPECT_GT(kept_at_question, 1u) << output;
            if (stop == Stop::answer_abort) {
                ASSERT_TRUE(WIFEXITED(r.status)) << output;
                EXPECT_EQ(WEXITSTATUS(r.status), 1) << output;
            } else {
                ASSERT_TRUE(WIFSIGNALED(r.status)) << output;
                EXPECT_EQ(WTERMSIG(r.status), stop == Stop::ctrl_c ? SIGINT : SIGTERM);
                EXPECT_EQ(count_of(output, "Stopped."), 1u) << output;
            }
        }
        EXPECT_EQ(output.find("Finished!"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(dir / "psp/data-version.txt"));
        for (const char *folder : {"psp", "game"}) {
            EXPECT_EQ(build_leftovers(dir / folder), std::vector<std::string>()) << folder;
        }
    }
}

TEST(StopBySignal, RecordedTemporaryFilesAreRemoved) {
    TempDir dir;
    const std::string kept = (dir / "kept").string(), renamed = (dir / "renamed").string();
    const std::string made = (dir / ".tmp-made").string(), other = (dir / ".tmp-other").string();
    const std::string during = (dir / ".tmp-during").string();
    write_file(other, "another writer's");
    // The opener keeps a reference to the path, so it must be given a named string that outlives
    // it. O_EXCL makes the open fail with EEXIST when the name is taken, so a file of somebody
    // else is never opened as ours.
    auto make = [](const std::string &path) {
        return
            [&path] { return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); };
    };
    // The block runs in a child process, so the stop does not act on the test process itself; its
    // traces are read from the disk afterwards. The codes 2 and 3 tell which step went wrong, and
    // _Exit() leaves the child without running destructors or exit handlers.
    EXPECT_EXIT(
        {
            close(temp_file_open(made, make(made)));
            write_file(made, "half");
            close(temp_file_open(kept, make(kept)));
            temp_file_remove(kept);
            write_file(kept, "not a temporary file any more");
            /* Its name was taken: it is not ours to remove. */
            if (temp_file_open(other, make(other)) != -EEXIST) std::_Exit(2);
            const std::string tmp = (dir / ".tmp-renamed").string();
            close(temp_file_open(tmp, make(tmp)));
            write_file(tmp, "whole");
            temp_file_rename(tmp, [&] { return std::rename(tmp.c_str(), renamed.c_str()); });
            /* A stop that comes while a file is being made finds it made
             * and recorded, whenever the watching thread takes its turn. */
            std::thread stop;
            const int fd = temp_file_open(during, [&] {
                // The stop starts while the open is still in progress. It has to wait until the
                // file is both made and recorded; if it ran in between, it would miss a file that
                // appears a moment later and .tmp-during would stay.
                stop = std::thread(remove_temp_files_and_hold);
                return make(during)();
            });
            if (fd < 0) std::_Exit(3);
            stop.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Of the five names only the two still recorded at the stop are gone. Kept was given up by
    // temp_file_remove() before it was written again, renamed left the record with its rename, and
    // other was never recorded because its open failed.
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(during));
    EXPECT_EQ(read_file(kept), "not a temporary file any more");
    EXPECT_EQ(read_file(other), "another writer's");
    EXPECT_EQ(read_file(renamed), "whole");
}

TEST(CheckCommand, NamesTheFilesARealConversionFailsOnAndWritesNothing) {
    TempDir dir;
    const fs::path pc = dir / "pc";
    make_pc_with_damaged_files(pc);
    const auto before = read_tree(dir.path());

    /* What the converters of a build make of each file, in path order. */
    ScriptedFrontend quiet;
    FileListEntry *list = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(succeeded(list_data_files(pc.c_str(), &list, &n)));
    std::vector<std::string> failing;
    unsigned large = 0;
    for (uint32_t i = 0; i < n; i++) {
        const FileClass cls = file_class(list[i].path);
        if (cls == FileClass::png || cls == FileClass::ogg) {
            const std::string bytes = read_file(pc / list[i].path);
            void *out = nullptr;
            uint32_t size = 0;
            if (!class_info(cls)
                     .convert(list[i].path, bytes.data(), uint32_t(bytes.size()), &out, &size, 0, 1)
                     .ok()) {
                failing.push_back(list[i].path);
            } else if (cls == FileClass::png) {
                const uint8_t *h = static_cast<const uint8_t *>(out);
                const int width = h[4] << 8 | h[5], height = h[6] << 8 | h[7];
                if (width > 512 || height > 512) large++;
            }
            std::free(out);
        }
        std::free(list[i].path);
    }
    std::free(list);
    ASSERT_EQ(failing.size(), 8u) << "the folder holds eight damaged files";

    std::string out;
    ASSERT_EQ(cli_stdout("check --json " + shell_quote(pc), &out), 1);
    Json json;
    JsonObject *report = json.parse(out);
    ASSERT_TRUE(report);
    EXPECT_EQ(failure_paths(report), failing);
    EXPECT_FALSE(json_object_get_boolean_member(report, "ok"));
    EXPECT_EQ(json_object_get_int_member(report, "large_textures"), large);
    JsonObject *classes = json_object_get_object_member(report, "classes");
    JsonObject *png = json_object_get_object_member(classes, "png");
    EXPECT_GT(json_object_get_int_member(png, "files"), 20);
    EXPECT_GT(json_object_get_int_member(report, "estimated_output_bytes"), 0);
    EXPECT_EQ(read_tree(dir.path()), before) << "check wrote something";

    /* The text says the same, with the reasons. */
    EXPECT_EQ(cli("check " + shell_quote(pc), &out), 1);
    EXPECT_NE(out.find("Files a build would fail on (8):"), std::string::npos) << out;
    EXPECT_NE(out.find("  gfx/damaged/depth-4.png: Failed to convert PNG image to PSP texture: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Bit depth 4 not supported"), std::string::npos) << out;
    EXPECT_NE(out.find("Bad channel count 3"), std::string::npos) << out;
    EXPECT_NE(out.find("A build would fail."), std::string::npos) << out;
}

/* A file check cannot read is one a build would fail on: named with the
 * reason in the report, whose exit status says so; nothing is asked. */
TEST(CheckCommand, AFileThatCannotBeReadIsNamedInTheReport) {
    TempDir dir;
    const fs::path pc = dir / "pc";
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    for (const char *name : {"gfx/aa-locked.png", "sfx/locked.ogg"}) {
        // Permissions do not stop root, so an unreadable file has to be made another way.
        // /proc/self/mem can be opened, but reading it from the start fails because nothing is
        // mapped at address 0.
        if (getuid() == 0) {
            /* Root reads every file it may not; none reads this one. */
            fs::create_symlink("/proc/self/mem", pc / name);
        } else {
            write_file(pc / name, "secret");
            fs::permissions(pc / name, fs::perms::none);
        }
    }
    std::string out;
    EXPECT_EQ(cli("check " + shell_quote(pc), &out), 1);
    EXPECT_NE(out.find("Files a build would fail on (2):\n  gfx/aa-locked.png: cannot read it: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  sfx/locked.ogg: cannot read it: "), std::string::npos) << out;
    EXPECT_NE(out.find("A build would fail."), std::string::npos) << out;
    // Unlike a build at a damaged file, check must not stop to ask; it notes the file and goes on
    // to the second one.
    EXPECT_EQ(out.find("Retry"), std::string::npos) << out;

    ASSERT_EQ(cli_stdout("check --json " + shell_quote(pc), &out), 1);
    Json json;
    JsonObject *report = json.parse(out);
    ASSERT_TRUE(report) << out;
    EXPECT_FALSE(json_object_get_boolean_member(report, "ok"));
    EXPECT_EQ(failure_paths(report),
              (std::vector<std::string>{"gfx/aa-locked.png", "sfx/locked.ogg"}));
}

TEST_F(CliWithSample, CheckPassesACleanFolderAndRefusesAStranger) {
    std::string out;
    // Even with -q the verdict is printed, as it is the final line.
    EXPECT_EQ(cli("check -q " + shell_quote(pc()), &out), 0) << out;
    EXPECT_NE(out.find("A build would succeed."), std::string::npos) << out;
    TempDir dir;
    // A folder that does not exist still gives a valid JSON report on standard output, with the
    // reason in folder_problem, so a script need not handle plain text.
    EXPECT_EQ(cli_stdout("check --json " + shell_quote(dir / "none"), &out), 1);
    Json json;
    JsonObject *report = json.parse(out);
    ASSERT_TRUE(report);
    EXPECT_FALSE(json_object_get_boolean_member(report, "ok"));
    EXPECT_NE(std::string(json_object_get_string_member(report, "folder_problem")), "");
}

TEST(JsonText, StringsAreEscapedAndValid) {
    EXPECT_EQ(json_quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    EXPECT_EQ(json_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"") << "UTF-8 is kept";
    // The byte 0xff never occurs in UTF-8. Its replacement U+FFFD is the three bytes ef bf bd, so
    // the text stays valid for any reader.
    EXPECT_EQ(json_quote("bad\xff"), "\"bad\xef\xbf\xbd\"") << "a stray byte becomes U+FFFD";
    JsonWriter w;
    // Each call returns the writer, which allows the chain. A key() must be followed by exactly
    // one value, here the array with true, 1.5 and an empty object: the three elements counted
    // below.
    w.begin_object().member("n", 3u).member("s", "x\"y").key("a").begin_array();
    w.value(true).value(1.5).begin_object().end_object().end_array().end_object();
    Json json;
    JsonObject *o = json.parse(w.text());
    ASSERT_TRUE(o);
    EXPECT_EQ(json_object_get_int_member(o, "n"), 3);
    EXPECT_STREQ(json_object_get_string_member(o, "s"), "x\"y");
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(o, "a")), 3u);
}

TEST(JsonText, FailuresHaveTheirPathClassAndReason) {
    // A type local to the test is enough for write_failures(), which here needs nothing but the
    // members path and reason.
    struct Failure {
        std::string path, reason;
    };
    const std::vector<Failure> failures = {{"gfx/a.png", "bad"}, {"mus/b.ogg", "worse"}};
    JsonWriter plain, classed;
    plain.begin_object();
    write_failures(plain, failures).end_object();
    classed.begin_object();
    // The optional function gives the class for each failure. Without it, as in the plain writer,
    // no "class" member is written.
    write_failures(classed, failures, [](const Failure &f) {
        return f.path.ends_with(".png") ? "png" : "ogg";
    }).end_object();
    // Pins the exact layout, with two blanks for each level and a line break at the end, because
    // parsing alone would not notice a change in it.
    EXPECT_EQ(plain.text(),
              "{\n  \"failures\": [\n    {\n      \"path\": \"gfx/a.png\",\n      "
              "\"reason\": \"bad\"\n    },\n    {\n      \"path\": \"mus/b.ogg\",\n"
              "      \"reason\": \"worse\"\n    }\n  ]\n}\n");
    Json json;
    JsonObject *o = json.parse(classed.text());
    ASSERT_TRUE(o);
    JsonArray *list = json_object_get_array_member(o, "failures");
    ASSERT_EQ(json_array_get_length(list), 2u);
    JsonObject *second = json_array_get_object_element(list, 1);
    EXPECT_STREQ(json_object_get_string_member(second, "path"), "mus/b.ogg");
    EXPECT_STREQ(json_object_get_string_member(second, "class"), "ogg");
    EXPECT_STREQ(json_object_get_string_member(second, "reason"), "worse");
    JsonWriter none;
    none.begin_object();
    write_failures(none, std::vector<Failure>{}).end_object();
    // An empty list stays on one line as [], and the member is still written, so a reader need not
    // test whether it is there.
    EXPECT_EQ(none.text(), "{\n  \"failures\": []\n}\n");
}

// The steps depend on each other: reuse takes the PSP folder that generate has just made, and
// writes to a second game folder so that the first stays as it was.
TEST_F(CliWithSample, BuildSummariesAsJsonAgreeWithCheck) {
    TempDir dir;
    std::string check_out, build_out, reuse_out;
    ASSERT_EQ(cli_stdout("check --json " + shell_quote(pc()), &check_out), 0) << check_out;
    ASSERT_EQ(cli_stdout("generate --json -j 2 " + shell_quote(pc()) + " " +
                             shell_quote(dir / "psp") + " " + shell_quote(dir / "game"),
                         &build_out),
              0)
        << build_out;
    ASSERT_EQ(cli_stdout("reuse --json --yes " + shell_quote(dir / "psp") + " " +
                             shell_quote(dir / "game2"),
                         &reuse_out),
              0)
        << reuse_out;
    Json a, b, c;
    JsonObject *check = a.parse(check_out), *build = b.parse(build_out),
               *reuse = c.parse(reuse_out);
    // Stops here if a report did not parse, since the pointers are used without further tests.
    ASSERT_TRUE(check && build && reuse);
    EXPECT_TRUE(json_object_get_boolean_member(build, "ok"));
    EXPECT_EQ(json_object_get_int_member(build, "jobs"), 2);
    EXPECT_STREQ(json_object_get_string_member(build, "gameout"), (dir / "game").c_str());
    for (const char *cls : {"png", "ogg", "script", "other"}) {
        SCOPED_TRACE(cls);
        JsonObject *checked =
            json_object_get_object_member(json_object_get_object_member(check, "classes"), cls);
        JsonObject *built =
            json_object_get_object_member(json_object_get_object_member(build, "classes"), cls);
        EXPECT_EQ(json_object_get_int_member(checked, "files"),
                  json_object_get_int_member(built, "files"));
        // The same amount goes by two names: check has only the input to count, while a build
        // names it bytes_in.
        EXPECT_EQ(json_object_get_int_member(checked, "bytes"),
                  json_object_get_int_member(built, "bytes_in"));
    }
    EXPECT_TRUE(json_object_get_boolean_member(reuse, "ok"));
    EXPECT_STREQ(json_object_get_string_member(reuse, "command"), "reuse");
}

TEST(KeepGoing, EveryFileIsTriedAndTheRestConvertsAsACleanBuildDoes) {
    TempDir dir;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    ASSERT_EQ(cli("generate -q -j 1 " + shell_quote(dir / "pc") + " " + shell_quote(dir / "clean") +
                      " " + shell_quote(dir / "clean-game"),
                  &out),
              0)
        << out;
    auto expected = read_tree(dir / "clean");
    ASSERT_EQ(expected.erase("data-version.txt"), 1u);

    fs::copy(dir / "pc", dir / "damaged", fs::copy_options::recursive);
    write_file(dir / "damaged/sfx/words.ogg", "not a sound");
    write_file(dir / "damaged/data/empty.png", "");
    write_file(dir / "damaged/gfx/tiles/Words.PNG", "not an image");
    for (unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        const fs::path psp = dir / ("psp" + std::to_string(jobs));
        const fs::path game = dir / ("game" + std::to_string(jobs));
        /* What an earlier build made of a file that now fails goes too. */
        write_file(psp / "gfx/tiles/Words.PNG", "");
        write_file(psp / "gfx/tiles/Words.tex", "TEX\nold");
        EXPECT_EQ(
            cli("generate --keep-going --yes -j " + std::to_string(jobs) + " " +
                    shell_quote(dir / "damaged") + " " + shell_quote(psp) + " " + shell_quote(game),
                &out),
            1)
            << out;
        EXPECT_NE(out.find("Files left out (3):\n"
                           "  data/empty.png: Failed to convert PNG image to PSP texture: "),
                  std::string::npos)
            << out;
        const size_t image = out.find("\n  gfx/tiles/Words.PNG: Failed to convert PNG image");
        const size_t sound = out.find("\n  sfx/words.ogg: Failed to convert Ogg audio to MP3");
        EXPECT_NE(image, std::string::npos) << out;
        EXPECT_NE(sound, std::string::npos) << out;
        EXPECT_LT(image, sound) << "in path order";
        EXPECT_EQ(out.find("[R]etry"), std::string::npos) << "nothing is asked";
        /* The record of outputs lists the names of the files left out too
         * (their old outputs were removed), which a clean build has not. */
        std::map<std::string, std::string> built = read_tree(psp);
        EXPECT_EQ(built.erase(".ostevin-outputs"), 1u);
        expected.erase(".ostevin-outputs");
        EXPECT_EQ(built, expected) << "the rest differs from a clean build";
        EXPECT_FALSE(fs::exists(game / "ostevin.dat")) << out;
        EXPECT_FALSE(fs::exists(game / "EBOOT.PBP")) << out;
        EXPECT_EQ(cli("reuse --yes " + shell_quote(psp) + " " + shell_quote(game), &out), 1);
        EXPECT_NE(out.find("data-version.txt"), std::string::npos) << out;
    }
}

TEST(KeepGoing, CheckNamesTheFilesTheBuildLeavesOut) {
    TempDir dir;
    make_pc_with_damaged_files(dir / "pc");
    std::string check_out, build_out;
    EXPECT_EQ(cli_stdout("check --json " + shell_quote(dir / "pc"), &check_out), 1);
    EXPECT_EQ(cli_stdout("generate -k --json " + build_folders(dir), &build_out), 1);
    Json a, b;
    JsonObject *check = a.parse(check_out), *build = b.parse(build_out);
    ASSERT_TRUE(check && build);
    EXPECT_FALSE(json_object_get_boolean_member(build, "ok"));
    const std::vector<std::string> left_out = failure_paths(build);
    EXPECT_EQ(left_out.size(), 8u);
    // The lists must agree in order as well, so check foretells exactly what a build with -k would
    // leave out.
    EXPECT_EQ(failure_paths(check), left_out);
    EXPECT_EQ(json_object_get_int_member(check, "large_textures"),
              json_object_get_int_member(build, "large_textures"));
}

namespace {

/* levels nested folders "d" below folder, the last holding a file: made
 * and removed through descriptors, since their paths are longer than the
 * system takes (which std::filesystem would need). */
class DeepFolder {
  public:
    DeepFolder(const fs::path &folder, int levels) : top_(folder), levels_(levels) {
        UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int k = 0; k < levels && fd.get() >= 0; k++) {
            if (mkdirat(fd.get(), "d", 0755) != 0) ADD_FAILURE() << std::strerror(errno);
            fd.reset(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        UniqueFd file(openat(fd.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_GE(file.get(), 0) << std::strerror(errno);
    }
    ~DeepFolder() {
        UniqueFd fd(open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int k = 0; k < levels_ && fd.get() >= 0; k++) {
            fd.reset(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        unlinkat(fd.get(), "deep.txt", 0);
        for (int k = 0; k < levels_ && fd.get() >= 0; k++) {
            fd.reset(openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            unlinkat(fd.get(), "d", AT_REMOVEDIR);
        }
    }
    DeepFolder(const DeepFolder &) = delete;
    DeepFolder &operator=(const DeepFolder &) = delete;

  private:
    fs::path top_;
    int levels_;
};

}  // namespace

/* A folder nested deeper than a path can reach is the failure of that one
 * entry: named by check and by a build that keeps going, with the rest
 * tried, never the end of the whole run without a report. */
TEST(LongPaths, AFolderTooDeepForTheSystemIsTheFailureOfThatEntry) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    const DeepFolder deep(dir / "pc/data", 3000);
    std::string check_out, build_out, text;
    EXPECT_EQ(cli_stdout("check --json " + shell_quote(dir / "pc"), &check_out), 1);
    EXPECT_EQ(cli_stdout("generate -k -q --json " + build_folders(dir), &build_out), 1);
    Json a, b;
    JsonObject *check = a.parse(check_out), *build = b.parse(build_out);
    ASSERT_TRUE(check && build);
    for (JsonObject *report : {check, build}) {
        const std::vector<std::string> paths = failure_paths(report);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_TRUE(paths[0].starts_with("data/d/d/d/")) << paths[0].substr(0, 80);
        EXPECT_GT(paths[0].size(), 4000u);
        JsonObject *f =
            json_array_get_object_element(json_object_get_array_member(report, "failures"), 0);
        EXPECT_TRUE(std::string(json_object_get_string_member(f, "reason"))
                        .ends_with(std::strerror(ENAMETOOLONG)));
    }
    /* The rest was converted as ever. */
    EXPECT_TRUE(fs::exists(dir / "psp/gfx/title/logo.tex"));
    EXPECT_EQ(cli("check " + shell_quote(dir / "pc"), &text), 1);
    EXPECT_NE(text.find("Files a build would fail on (1):\n  data/d/d/d/"), std::string::npos)
        << text.substr(0, 2000);
}

/* A file name as long as the system takes (255 bytes) is built, packed and
 * unpacked like any other: the temporary names beside it fit too. */
TEST(LongPaths, FileNamesOf255BytesAreBuilt) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    const std::string stem(251, 'n');
    write_file(dir / "pc/data" / (stem + ".txt"), "long");
    fs::copy_file(dir / "pc/gfx/title/logo.png", dir / "pc/gfx" / (stem + ".png"));
    std::string out;
    for (const char *options : {"-j 1 --no-cache", "-j 4"}) {
        fs::remove_all(dir / "psp");
        EXPECT_EQ(cli("generate -q -y " + std::string(options) + " " + build_folders(dir), &out), 0)
            << out;
        EXPECT_EQ(read_file(dir / "psp/data" / (stem + ".txt")), "long");
        EXPECT_TRUE(fs::exists(dir / "psp/gfx" / (stem + ".tex")));
    }
    EXPECT_EQ(
        cli("pkg extract " + shell_quote(dir / "game/ostevin.dat") + " " + shell_quote(dir / "out"),
            &out),
        0)
        << out;
    EXPECT_EQ(read_file(dir / "out/data" / (stem + ".txt")), "long");
    EXPECT_EQ(
        cli("reuse -q --yes " + shell_quote(dir / "psp") + " " + shell_quote(dir / "game2"), &out),
        0)
        << out;
}

namespace {

/* What in text could drive a terminal or forge a line: ESC, BEL, the C1
 * CSI and U+009F written in UTF-8, a right-to-left override. */
std::string raw_controls_in(const std::string &text) {
    for (const char *bad : {"\x1B", "\x07", "\xC2\x9B", "\xC2\x9F", "\xE2\x80\xAE"}) {
        if (text.find(bad) != std::string::npos)
            return "raw bytes " + quote_text(bad) + " in:\n" + text;
    }
    return {};
}

}  // namespace

/* A name with escape bytes is shown by one rule wherever it reaches a
 * terminal or a log (quoted and escaped; a plain name stays bare), and as
 * itself in JSON, escaped by JSON's rules. */
TEST(QuotedNames, EscapeBytesReachNoTerminalOrLog) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    const std::string image = "gfx/evil\x1B]0;pwn\x07\x1B[2J\xC2\x9B\xC2\x9Fx.png";
    const std::string image_shown = "\"gfx/evil\\x1B]0;pwn\\a\\x1B[2J\\xC2\\x9B\\xC2\\x9Fx.png\"";
    const std::string copy = "data/red\x1B[31m\xE2\x80\xAE.txt";
    const std::string copy_shown = "\"data/red\\x1B[31m\\xE2\\x80\\xAE.txt\"";
    write_file(dir / "pc" / image, "not an image");
    write_file(dir / "pc" / copy, "copied");
    /* A link out of the folder is named in a warning, the window's Details
     * included. */
    write_file(dir / "outside/elsewhere.txt", "from outside");
    fs::create_symlink(dir / "outside", dir / "pc/sfx/out\x1B[0m");
    const std::string pc = shell_quote(dir / "pc");

    std::string out;
    EXPECT_EQ(cli("check " + pc, &out), 1);
    EXPECT_EQ(raw_controls_in(out), "");
    EXPECT_NE(
        out.find("Files a build would fail on (1):\n  " + image_shown + ": Failed to convert"),
        std::string::npos)
        << out;
    EXPECT_EQ(cli("generate -q " + build_folders(dir), &out), 1);
    EXPECT_EQ(raw_controls_in(out), "");
    EXPECT_NE(out.find("While reading " + image_shown + ": Failed to convert PNG image"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"" + (dir / "pc/sfx/out").string() +
                       "\\x1B[0m\" is a link to outside the folder being built"),
              std::string::npos)
        << out;
    EXPECT_EQ(cli("generate -y -k -v --show-filenames " + build_folders(dir), &out), 1);
    EXPECT_EQ(raw_controls_in(out), "");
    EXPECT_NE(out.find("Files left out (1):\n  " + image_shown + ": Failed to convert"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  " + copy_shown + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("left out: Failed to convert PNG image to PSP texture"), std::string::npos)
        << out;

    for (const std::string &command :
         {"check --json " + pc, "generate -y -k --json " + build_folders(dir)}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(cli_stdout(command, &out), 1);
        EXPECT_EQ(raw_controls_in(out), "");
        EXPECT_NE(out.find("\\u001b]0;pwn\\u0007\\u001b[2J\\u009b\\u009fx.png"), std::string::npos)
            << out;
        Json json;
        JsonObject *report = json.parse(out);
        ASSERT_TRUE(report);
        EXPECT_EQ(failure_paths(report), std::vector<std::string>{image});
    }
}

TEST(KeepGoing, ReuseReadsEveryFileBeforeItWritesTheGame) {
    TempDir dir;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(quiet_sample_build(dir, &out));
    // Two bad files in different folders: naming both proves that the reading went on after the
    // first failure.
    for (const char *name : {"data/locked-a.bin", "sfx/locked-b.bin"}) {
        if (getuid() == 0) {
            /* Root reads every file it may not; none reads this one. */
            fs::create_symlink("/proc/self/mem", dir / "psp" / name);
        } else {
            write_file(dir / "psp" / name, "secret");
            fs::permissions(dir / "psp" / name, fs::perms::none);
        }
    }
    EXPECT_EQ(cli("reuse -k " + shell_quote(dir / "psp") + " " + shell_quote(dir / "game2"), &out),
              1);
    EXPECT_NE(out.find("Files left out (2):\n  data/locked-a.bin: cannot read it: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  sfx/locked-b.bin: cannot read it: "), std::string::npos) << out;
    // A game file with parts missing must not be left behind, so the failures have to be known
    // before ostevin.dat is put in place.
    EXPECT_FALSE(fs::exists(dir / "game2/ostevin.dat"));
}

TEST(VerboseOutput, ALinePerFileInPathOrderForAnyThreadCount) {
    TempDir dir;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    std::vector<std::vector<std::string>> runs;
    for (unsigned jobs : {1u, 3u}) {
        const std::string n = std::to_string(jobs);
        ASSERT_EQ(cli("generate -v --show-filenames -j " + n + " " + shell_quote(dir / "pc") + " " +
                          shell_quote(dir / ("psp" + n)) + " " + shell_quote(dir / ("game" + n)),
                      &out),
                  0)
            << out;
        runs.push_back(verbose_lines(out));
    }
    ASSERT_GT(runs[0].size(), 50u) << out;
    EXPECT_EQ(runs[0], runs[1]);
    const std::string n = std::to_string(runs[0].size());
    EXPECT_EQ(runs[0].front().substr(0, 4 + n.size()), "[1/" + n + "]") << runs[0].front();
    EXPECT_EQ(runs[0].back().substr(0, 3 + 2 * n.size()), "[" + n + "/" + n + "]")
        << runs[0].back();
}

TEST(TerminalOutput, TimesLeaveOutTheWaitAtAQuestion) {
    TempDir dir;
    make_pc_with_damaged_image(dir / "pc");
    bool answered = false;
    // Measured from outside, so it includes the start and end of the program and can only be
    // longer than the time the program counts for itself, wait included.
    const auto started = std::chrono::steady_clock::now();
    const PtyResult r =
        run_on_pty(generate_words(dir, {"-j", "1"}), 100, "xterm",
                   when_shown("[R]etry or [A]bort?", answered, [&](int master) {
                       /* The user takes a while to mend the file. */
                       std::this_thread::sleep_for(std::chrono::seconds(6));
                       // A sound image takes the place of the damaged one before the answer is
                       // sent, so the retry succeeds and the build ends with status 0 and its time
                       // line.
                       fs::copy_file(dir / "pc/gfx/title/logo.png", dir / "pc/gfx/zz-damaged.png",
                                     fs::copy_options::overwrite_existing);
                       (void)!write(master, "r\n", 2);
                   }));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    const size_t at = r.output.find(" s in all");
    ASSERT_NE(at, std::string::npos) << r.output;
    // Goes back from " s in all" to the blank before the number; stod() then stops at the blank
    // after it.
    const double reported = std::stod(r.output.substr(r.output.rfind(' ', at - 1) + 1));
    // The pause lasts at least 6 seconds. Asking for a difference of only 5.5 leaves half a second
    // for the rounding of the printed time.
    EXPECT_LE(reported, wall - 5.5) << "the wait at the question was counted:\n" << r.output;
}

namespace {

/* The spans of a trace by track name: each a (name, category, start, end)
 * in microseconds, as the file lists them. */
struct TraceSpanRecord {
    std::string name, category;
    double start, end;
    double cpu; /* the thread's CPU time in it */
};
std::map<std::string, std::vector<TraceSpanRecord>> trace_tracks(JsonObject *trace) {
    std::map<int64_t, std::string> names;
    std::map<std::string, std::vector<TraceSpanRecord>> tracks;
    JsonArray *events = json_object_get_array_member(trace, "traceEvents");
    for (guint i = 0; events && i < json_array_get_length(events); i++) {
        JsonObject *e = json_array_get_object_element(events, i);
        const std::string ph = json_object_get_string_member(e, "ph");
        const int64_t tid = json_object_get_int_member(e, "tid");
        if (ph == "M" && std::string(json_object_get_string_member(e, "name")) == "thread_name") {
            names[tid] =
                json_object_get_string_member(json_object_get_object_member(e, "args"), "name");
        } else if (ph == "X") {
            const double ts = json_object_get_double_member(e, "ts");
            tracks[names.at(tid)].push_back({json_object_get_string_member(e, "name"),
                                             json_object_get_string_member(e, "cat"), ts,
                                             ts + json_object_get_double_member(e, "dur"),
                                             json_object_get_double_member(e, "tdur")});
        }
    }
    return tracks;
}

/* A two-job build of dir's folders ("pc", "psp", "game") with a trace:
 * its conversions, in the order they started. */
void traced_conversions(const TempDir &dir, std::vector<TraceSpanRecord> *started) {
    std::string out;
    ASSERT_EQ(cli("generate -q -j 2 --no-cache --trace " + shell_quote(dir / "trace.json") + " " +
                      build_folders(dir),
                  &out),
              0)
        << out;
    Json parser;
    JsonObject *trace = parser.parse(read_file(dir / "trace.json"));
    ASSERT_TRUE(trace);
    for (const auto &[track, spans] : trace_tracks(trace)) {
        for (const TraceSpanRecord &span : spans) {
            if (span.category == "convert") started->push_back(span);
        }
    }
    std::sort(started->begin(), started->end(),
              [](const TraceSpanRecord &a, const TraceSpanRecord &b) {
                  return std::tie(a.start, a.name) < std::tie(b.start, b.name);
              });
}

}  // namespace

TEST_F(CliWithSample, TraceShowsEveryFileOnItsThreadAndChangesNothingElse) {
    TempDir dir;
    std::string plain, traced;
    const std::string options = "generate -y -v --show-filenames -j 3 --cache-dir ";
    ASSERT_EQ(cli(options + shell_quote(dir / "cache1") + " " + shell_quote(pc()) + " " +
                      shell_quote(dir / "psp") + " " + shell_quote(dir / "game"),
                  &plain),
              0)
        << plain;
    const std::string package = read_file(dir / "game" / "ostevin.dat");
    ASSERT_EQ(cli(options + shell_quote(dir / "cache2") + " --trace " +
                      shell_quote(dir / "trace.json") + " " + shell_quote(pc()) + " " +
                      shell_quote(dir / "psp") + " " + shell_quote(dir / "game"),
                  &traced),
              0)
        << traced;
    EXPECT_EQ(verbose_lines(plain), verbose_lines(traced));
    EXPECT_EQ(read_file(dir / "game" / "ostevin.dat"), package);

    Json parser;
    JsonObject *trace = parser.parse(read_file(dir / "trace.json"));
    ASSERT_TRUE(trace);
    EXPECT_EQ(json_object_get_int_member(json_object_get_object_member(trace, "otherData"), "jobs"),
              3);
    const auto tracks = trace_tracks(trace);
    ASSERT_TRUE(tracks.count("main"));
    std::set<std::string> converted, stages;
    for (const auto &[track, spans] : tracks) {
        /* Spans on one thread nest: each starts after, or ends before, the
         * ones it does not lie in. */
        std::vector<double> open_ends;
        for (const TraceSpanRecord &span : spans) {
            while (!open_ends.empty() && span.start >= open_ends.back()) open_ends.pop_back();
            if (!open_ends.empty()) {
                EXPECT_LE(span.end, open_ends.back()) << track << " " << span.name;
            }
            open_ends.push_back(span.end);
            if (span.category == "convert") {
                EXPECT_EQ(track.substr(0, 7), "worker ") << span.name;
                converted.insert(span.name);
            }
            if (span.category == "step") stages.insert(span.name);
        }
    }
    for (const char *worker : {"worker 1", "worker 2", "worker 3"})
        EXPECT_TRUE(tracks.count(worker));
    /* Every image and Ogg file, converted on a worker. */
    size_t media = 0;
    for (const auto &entry : fs::recursive_directory_iterator(pc())) {
        const std::string path = fs::relative(entry.path(), pc()).string();
        const FileClass cls = file_class(path.c_str());
        if (!entry.is_regular_file() || !is_converted(cls)) continue;
        media++;
        EXPECT_TRUE(converted.count(path)) << path;
    }
    EXPECT_GT(media, 10u);
    EXPECT_EQ(converted.size(), media);
    for (const char *stage : {"read", "hash", "cache lookup", "convert", "decode", "halve",
                              "palette", "map", "swizzle", "Vorbis decode", "MP3 encode", "write",
                              "store", "flush", "flush and stamp", "package", "EBOOT.PBP"}) {
        EXPECT_TRUE(stages.count(stage)) << stage;
    }

    /* A reuse build traces its package step; a trace that cannot be
     * written is said, after a build that is done. */
    std::string out;
    ASSERT_EQ(cli("reuse -y --trace " + shell_quote(dir / "reuse.json") + " " +
                      shell_quote(dir / "psp") + " " + shell_quote(dir / "game2"),
                  &out),
              0)
        << out;
    Json reuse_parser;
    JsonObject *reuse = reuse_parser.parse(read_file(dir / "reuse.json"));
    ASSERT_TRUE(reuse);
    std::set<std::string> reuse_steps;
    const auto reuse_tracks = trace_tracks(reuse);
    ASSERT_TRUE(reuse_tracks.count("main"));
    for (const TraceSpanRecord &span : reuse_tracks.at("main")) reuse_steps.insert(span.name);
    EXPECT_TRUE(reuse_steps.count("package") && reuse_steps.count("EBOOT.PBP"));
    EXPECT_EQ(cli("reuse -y --trace " + shell_quote(dir / "no-such-folder" / "t.json") + " " +
                      shell_quote(dir / "psp") + " " + shell_quote(dir / "game3"),
                  &out),
              1);
    EXPECT_NE(out.find("ostevin-psp reuse: cannot write the trace "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(dir / "game3" / "ostevin.dat"));
}

/* A track's expected time comes from its length, not its bytes: a long
 * quiet track, smaller than a short loud one, takes longer to convert and
 * starts first (before the sample's own music too, which is shorter). */
TEST(ThreadedPass, TheLongestTrackByLengthStartsBeforeLargerOnes) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    auto ogg = [](const sample::Pcm &pcm, float quality) {
        sample::Bytes bytes;
        std::string error;
        EXPECT_TRUE(sample::encode_ogg(pcm, quality, 99, {}, &bytes, &error)) << error;
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string quiet = ogg(sample::synth_chirp(1, 22050, 90, 200, 400, 5), 0.0f);
    const std::string loud = ogg(sample::synth_noise_burst(2, 44100, 5, 1.0, 3), 1.0f);
    ASSERT_LT(quiet.size(), loud.size());
    write_file(dir / "pc" / "mus" / "quiet.ogg", quiet);
    write_file(dir / "pc" / "sfx" / "loud.ogg", loud);

    std::vector<TraceSpanRecord> started;
    ASSERT_NO_FATAL_FAILURE(traced_conversions(dir, &started));
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[0].name, "mus/quiet.ogg");
    std::map<std::string, double> cpu;
    for (const TraceSpanRecord &span : started) cpu[span.name] = span.cpu;
    EXPECT_GT(cpu["mus/quiet.ogg"], cpu["sfx/loud.ogg"]) << "the length tells the time";
}

/* Once no file is left to start, a core that would idle is lent to the
 * long track still converting, whose second thread decodes it; at no
 * moment do more threads work than the pass's jobs, and the track's MP3
 * is that of a conversion on one thread. */
TEST(ThreadedPass, AnIdleCoreIsLentToTheLastLongTrackAndNoMore) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    sample::Bytes bytes;
    std::string error;
    /* About twice the CPU time of all the sample's other files. */
    ASSERT_TRUE(
        sample::encode_ogg(sample::synth_tune(2, 44100, 90, 5), 0.2f, 99, {}, &bytes, &error))
        << error;
    const std::string ogg(bytes.begin(), bytes.end());
    write_file(dir / "pc" / "mus" / "long.ogg", ogg);

    std::string out;
    ASSERT_EQ(cli("generate -q -j 2 --no-cache --trace " + shell_quote(dir / "trace.json") + " " +
                      build_folders(dir),
                  &out),
              0)
        << out;
    void *mp3 = nullptr;
    uint32_t mp3_size = 0;
    ASSERT_TRUE(generate_mp3(ogg.data(), uint32_t(ogg.size()), &mp3, &mp3_size, 0, 1).ok());
    EXPECT_TRUE(read_file(dir / "psp" / "mus" / "long.mp3") ==
                std::string(static_cast<const char *>(mp3), mp3_size))
        << "not the bytes of a conversion on one thread";
    std::free(mp3);
    Json parser;
    JsonObject *trace = parser.parse(read_file(dir / "trace.json"));
    ASSERT_TRUE(trace);
    /* Work: a worker's file, a decoder's block. */
    std::vector<std::pair<double, int>> edges;
    bool decoded_aside = false;
    for (const auto &[track, spans] : trace_tracks(trace)) {
        for (const TraceSpanRecord &span : spans) {
            const bool decoder = track == "decoder" && span.name == "Vorbis decode";
            if (!decoder && !(track.rfind("worker", 0) == 0 && span.category == "convert"))
                continue;
            decoded_aside |= decoder;
            edges.emplace_back(span.start, 1);
            edges.emplace_back(span.end, -1);
        }
    }
    EXPECT_TRUE(decoded_aside) << "no core was lent";
    std::sort(edges.begin(), edges.end()); /* an end before a start at the same moment */
    int working = 0, most = 0;
    for (const auto &[at, step] : edges) most = std::max(most, working += step);
    EXPECT_LE(most, 2);
}

TEST(ThreadedPass, TheLongestTrackStartsBeforeALargerImage) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    /* Noise does not compress: the largest file by far, but quick to
     * convert beside a track. */
    std::string texels(512 * 512 * 4, '\0');
    uint32_t seed = 12345;
    for (char &c : texels) c = char((seed = seed * 1103515245 + 12345) >> 24);
    write_file(dir / "pc" / "gfx" / "noise.png", make_png(512, 512, 8, 6, texels));
    std::string longest_ogg;
    uintmax_t longest_bytes = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir / "pc")) {
        const std::string path = fs::relative(entry.path(), dir / "pc").string();
        if (file_class(path.c_str()) != FileClass::ogg || entry.file_size() <= longest_bytes)
            continue;
        longest_bytes = entry.file_size();
        longest_ogg = path;
    }
    ASSERT_FALSE(longest_ogg.empty());
    ASSERT_GT(fs::file_size(dir / "pc" / "gfx" / "noise.png"), 4 * longest_bytes);

    std::vector<TraceSpanRecord> started;
    ASSERT_NO_FATAL_FAILURE(traced_conversions(dir, &started));
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[0].name, longest_ogg);
}
