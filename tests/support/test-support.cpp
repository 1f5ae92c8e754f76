#include "test-support.h"

#include "atomic-file.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace ostevin {

namespace {

/* Every test process, and every program it starts, keeps its conversion
 * cache in a folder of its own: never in the user's, and never one that
 * another test filled.  Removed when the process that made it ends (not
 * by a forked child). */
class PrivateCacheHome {
  public:
    // Only picks the name and exports it; the folder itself is not created here. setenv copies the
    // string, so the variable does not depend on path_ staying alive.
    PrivateCacheHome() : owner_(getpid()) {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("ostevin-test-cache-" + std::to_string(rd()) + std::to_string(rd()));
        setenv("XDG_CACHE_HOME", path_.c_str(), 1);
    }
    ~PrivateCacheHome() {
        std::error_code ec;
        // A forked child that leaves through exit() destroys its own copy of this object; its pid
        // differs from owner_, so the parent keeps its cache. The error_code form keeps a failed
        // removal from throwing out of a destructor.
        if (getpid() == owner_) std::filesystem::remove_all(path_, ec);
    }

  private:
    pid_t owner_;
    std::filesystem::path path_;
};

// Nothing reads this object: it exists for its constructor, which runs before main, and its
// destructor, which runs at exit.
const PrivateCacheHome private_cache_home;

}  // namespace

ScriptedFrontend::ScriptedFrontend() {
    ui_set_frontend(this);
}

// Sets no front end rather than the one before, so the lifetimes of two of these must not overlap.
ScriptedFrontend::~ScriptedFrontend() {
    ui_set_frontend(nullptr);
}

void ScriptedFrontend::set_progress(double fraction, const char *text) {
    // Both lists grow together, so progress_text[i] belongs to progress[i]. text must not be null.
    progress.push_back(fraction);
    progress_text.push_back(text);
}

void ScriptedFrontend::pump_events() {
    pumps++;
    if (on_pump) on_pump();
}

void ScriptedFrontend::set_status(const char *text) {
    statuses.push_back(text);
    transcript.push_back(std::string("status: ") + text);
    // Ties the status to the progress list: a status set after two fractions stores 2, so
    // progress[2] is the first fraction reported under it.
    status_at.push_back(progress.size());
}

void ScriptedFrontend::show_current_file(const char *path) {
    files.push_back(path ? path : "");
    transcript.push_back("file: " + files.back());
}

void ScriptedFrontend::set_file_count(const char *text, bool) {
    // A null text is left out of all three lists, which keeps counts and count_at the same length.
    if (!text) return;
    counts.push_back(text);
    count_at.push_back(progress.size());
    transcript.push_back(std::string("count: ") + text);
}

testing::AssertionResult succeeded(const Result &result) {
    switch (result.kind()) {
        case Result::Kind::ok:
            return testing::AssertionSuccess();
        case Result::Kind::failed:
            return testing::AssertionFailure() << "failed: " << result.line();
        case Result::Kind::refused:
            return testing::AssertionFailure() << "refused: " << result.message();
        case Result::Kind::aborted:
            return testing::AssertionFailure() << "aborted at a question";
    }
    return testing::AssertionFailure() << "no such result";
}

void end_like_a_front_end(const Result &result) {
    if (result.ok()) return;
    if (result.kind() == Result::Kind::refused) ui_show_error("%s", result.message().c_str());
    if (result.kind() == Result::Kind::failed) ui_show_error("%s", result.line().c_str());
    ui_end_process(1);
}

bool ScriptedFrontend::ask_retry(const char *line) {
    retry_lines.push_back(line);
    transcript.push_back(std::string("ask: ") + line);
    // The question is recorded before the limit is checked: with a limit of 20, the 21st makes the
    // size 21 and fails the test, and on_retry is not asked.
    if (retry_lines.size() > max_questions) {
        ADD_FAILURE() << "the build asked more than " << max_questions
                      << " Abort/Retry questions; answering Abort to the last: \"" << line << "\"";
        return false;
    }
    if (on_retry) return on_retry(line);
    /* The build ends here (status 1): say why. */
    std::fprintf(stderr, "Abort/Retry question answered with Abort: %s\n", line);
    return false;
}

void ScriptedFrontend::show_error(const char *message) {
    errors.push_back(message);
    transcript.push_back(std::string("error: ") + message);
}

void ScriptedFrontend::show_diagnostic(const char *text) {
    diagnostics.emplace_back(text);
    transcript.push_back(std::string("detail: ") + text);
    Frontend::show_diagnostic(text);
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("ostevin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights to this folder, and without them its entries
    // could not be removed. Only the top folder is changed, not those below it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    // A bare file name has an empty parent path, which cannot be created.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_files(const std::filesystem::path &root,
                 const std::map<std::string, std::string> &files) {
    for (const auto &[path, bytes] : files) write_file(root / path, bytes);
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // An empty or missing file inserts no characters and sets the fail bit of s, but str() still
    // gives the empty string.
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> read_tree(const std::filesystem::path &root) {
    std::map<std::string, std::string> files;
    // Throws when root is missing, unlike list_tree. Folders are not entered in the map, so an
    // empty one leaves no trace.
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            files[std::filesystem::relative(e.path(), root).generic_string()] = read_file(e.path());
        }
    }
    return files;
}

namespace {

/* Regular files below root, relative paths in order; a missing root has none. */
std::set<std::string> list_tree(const std::filesystem::path &root) {
    std::set<std::string> paths;
    std::error_code ec;
    // With an error_code a missing root gives an end iterator instead of an exception, and a later
    // error ends the walk with the paths found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            paths.insert(std::filesystem::relative(it->path(), root).generic_string());
        }
    }
    return paths;
}

}  // namespace

std::string file_differences(const std::filesystem::path &a, const std::filesystem::path &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    // Two unreadable files count as equal, so a file missing on both sides is no difference;
    // otherwise the one that failed to open is named.
    if (!fa || !fb) return !fa && !fb ? "" : (fa ? b : a).string() + " cannot be read";
    std::error_code ea, eb;
    // The sizes serve only the message; the loop below finds the difference from the bytes read.
    const uintmax_t sa = std::filesystem::file_size(a, ea), sb = std::filesystem::file_size(b, eb);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (uint64_t at = 0;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        const size_t na = static_cast<size_t>(fa.gcount()), nb = static_cast<size_t>(fb.gcount());
        const size_t n = std::min(na, nb);
        // Compares only the part both blocks have. For "abc" and "abcd", n is 3 and no byte
        // differs, but na and nb do, so the result is "sizes 3 and 4, first difference at byte 3".
        // Offsets count from 0.
        const auto diff =
            std::mismatch(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(n), bb.begin());
        if (diff.first != ba.begin() + static_cast<std::ptrdiff_t>(n) || na != nb) {
            std::ostringstream s;
            s << "sizes " << sa << " and " << sb << ", first difference at byte "
              << at + static_cast<uint64_t>(diff.first - ba.begin());
            return s.str();
        }
        // Equal counts of zero mean both files have ended. A short last block still goes round
        // once more, and the next read then yields nothing.
        if (n == 0) return "";
        at += n;
    }
}

std::string tree_differences(const std::filesystem::path &a, const std::filesystem::path &b,
                             size_t max_shown) {
    const std::set<std::string> in_a = list_tree(a), in_b = list_tree(b);
    std::vector<std::string> lines;
    size_t more = 0;
    // Keeps the first max_shown lines and only counts the rest: seven differences with a limit of
    // 5 give five lines and "... and 2 more differences". The comparison therefore goes on past
    // the limit.
    auto note = [&](const std::string &line) {
        if (lines.size() < max_shown) {
            lines.push_back(line);
        } else {
            more++;
        }
    };
    for (const std::string &p : in_a) {
        if (!in_b.count(p)) note("only in " + a.string() + ": " + p);
    }
    for (const std::string &p : in_b) {
        if (!in_a.count(p)) note("only in " + b.string() + ": " + p);
    }
    for (const std::string &p : in_a) {
        if (!in_b.count(p)) continue;
        const std::string diff = file_differences(a / p, b / p);
        if (!diff.empty()) note(p + ": " + diff);
    }
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    if (more) out += "... and " + std::to_string(more) + " more differences\n";
    return out;
}

// Inside single quotes the shell takes every character as it is, except the quote itself. That one
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::filesystem::path &path) {
    std::string word = "'";
    for (char c : path.string()) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

std::filesystem::path testdata_dir() {
    const char *dir = std::getenv("OSTEVIN_TESTDATA");
    // A variable set to nothing counts as unset.
    if (!dir || !*dir) dir = OSTEVIN_TESTDATA_DEFAULT;
    if (!std::filesystem::is_directory(dir)) return {};
    return dir;
}

std::string cli_path() {
    const char *cli = std::getenv("OSTEVIN_CLI");
    return cli && *cli ? cli : OSTEVIN_CLI_DEFAULT;
}

int run_command(const std::string &command, std::string *output) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // Waits for the shell, so the output is read to its end first; a command blocked on a full
    // pipe would never finish.
    int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_command_within(const std::string &command, double seconds, std::string *output,
                       bool *finished) {
    char log[] = "/tmp/ostevin-test-output-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fd);
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    *finished = true;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            *finished = false;
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); /* the next look */
    }
    if (output) *output = read_file(log);
    unlink(log);
    return *finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> build_leftovers(const std::filesystem::path &folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (is_temp_file_name(name.c_str()) || name == kLockFileName) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

void call_within(double seconds, const std::string &what, const std::function<void()> &fn) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread call([&] {
        fn();
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_one();
    });
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; })) {
        ADD_FAILURE() << what << " did not end within " << seconds << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    lock.unlock();
    call.join();
}

PtyResult run_on_terminal(const std::vector<std::string> &argv, int columns,
                          const std::vector<std::pair<std::string, const char *>> &env,
                          const std::function<void(const std::string &, int)> &on_output) {
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &ws : nullptr);
    if (pid == 0) {
        for (const auto &[name, value] : env) {
            if (value) {
                setenv(name.c_str(), value, 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    PtyResult result;
    if (pid < 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break; /* EIO: the program has ended */
            result.output.append(buf, static_cast<size_t>(n));
            if (on_output) on_output(result.output, master);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no end within 120 s:\n" << result.output;
            kill(pid, SIGKILL);
            break;
        }
    }
    waitpid(pid, &result.status, 0);
    close(master);
    return result;
}

int cli(const std::string &args, std::string *output) {
    // A program that reads its input gets end of file at once instead of waiting for the terminal.
    return run_command(cli_path() + " " + args + " </dev/null", output);
}

void write_sample_pcdata(const std::filesystem::path &dir, const std::string &options) {
    std::string out;
    // options goes in unquoted so that the shell splits it into words, while dir has to stay one
    // word.
    ASSERT_EQ(cli("sample-data --size small " + options + " " + shell_quote(dir), &out), 0) << out;
}

}  // namespace ostevin
