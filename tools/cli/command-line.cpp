#include "command-line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace ostevin {

namespace {

struct KnownOption {
    bool takes_value;
};

/* The long and short names of every option a context knows, --help and its
 * kin included. */
struct KnownOptions {
    std::map<std::string, KnownOption> longs;
    std::map<char, KnownOption> shorts;
};

// Tells whether an option uses up a value, which decides if the rest of a word or the next word
// belongs to it. A callback option does unless it is flagged as taking none.
bool takes_value(const GOptionEntry &e) {
    if (e.arg == G_OPTION_ARG_NONE) return false;
    if (e.arg == G_OPTION_ARG_CALLBACK) return !(e.flags & G_OPTION_FLAG_NO_ARG);
    return true;
}

}  // namespace

size_t edit_distance(const std::string &a, const std::string &b) {
    /* Rows i - 2, i - 1 and i of the table; two neighbours swapped count as
     * one slip. */
    std::vector<size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
    // Turning an empty prefix of a into j letters of b takes j insertions.
    for (size_t j = 0; j <= b.size(); j++) above[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            row[j] =
                std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (a[i - 1] != b[j - 1])});
            // With "inof" and "info" the last two letters are crossed, so the cell two rows up and
            // two columns left (0) plus one gives 1, where two replacements would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the three rows without copying: the finished row becomes above, the old above
        // becomes before, and the oldest is overwritten in the next round.
        std::swap(before, above);
        std::swap(above, row);
    }
    return above[b.size()];
}

std::string nearest_name(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string &c : candidates) {
        const size_t d = edit_distance(word, c);
        // The strict comparison lets the earlier candidate win a tie.
        if (d < best_distance) best_distance = d, best = c;
    }
    /* Two slips at most, and fewer than half of the word's letters. */
    const size_t limit = std::min<size_t>(2, std::max<size_t>(1, word.size() / 3));
    // An exact match gives no suggestion either. A word of up to five letters may be one slip away
    // and a longer one two: "clera" (5 / 3 = 1) still finds "clear".
    if (best_distance == 0 || best_distance > limit) return {};
    return best;
}

std::string did_you_mean(const std::string &word, const std::vector<std::string> &candidates,
                         const char *prefix) {
    const std::string near = nearest_name(word, candidates);
    return near.empty() ? "" : "; did you mean '" + std::string(prefix) + near + "'?";
}

int command_usage_error(const char *command, const std::string &message) {
    std::fprintf(stderr, "ostevin-psp %s: %s\nTry 'ostevin-psp %s --help'.\n", command,
                 message.c_str(), command);
    return 2;
}

// GLib keeps the address of remaining_ from here on, which is why the class cannot be copied.
CommandLine::CommandLine(const CommandHelp &help)
    : help_(help), context_(g_option_context_new(help.parameters)) {
    /* The usage line names the program as GLib knows it. */
    g_set_prgname(("ostevin-psp " + std::string(help.name)).c_str());
    g_option_context_set_summary(context_, help.summary);
    if (help.description) g_option_context_set_description(context_, help.description);
    /* The operands, and everything after "--". */
    add_main(
        {{G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &remaining_, nullptr, nullptr}});
}

CommandLine::~CommandLine() {
    g_option_context_free(context_);
    g_strfreev(remaining_);
}

void CommandLine::add_main(std::vector<GOptionEntry> entries) {
    // The empty row marks the end of the table for GLib. The loops over tables_ meet it too and
    // pass over it because its names are null.
    entries.push_back({});
    tables_.push_back(std::move(entries));
    g_option_context_add_main_entries(context_, tables_.back().data(), nullptr);
}

void CommandLine::add_group(const char *name, const char *title, const char *help_title,
                            std::vector<GOptionEntry> entries) {
    entries.push_back({});
    tables_.push_back(std::move(entries));
    GOptionGroup *group = g_option_group_new(name, title, help_title, nullptr, nullptr);
    g_option_group_add_entries(group, tables_.back().data());
    g_option_context_add_group(context_, group);
}

// Walks argv by the rules parse() uses and returns the message for the first name no table has. An
// empty result means that nothing was found, and parse() then falls back on GLib's own text.
std::string CommandLine::unknown_option(int argc, char **argv) const {
    KnownOptions known;
    known.longs["help"] = {false};
    known.longs["help-all"] = {false};
    known.shorts['h'] = {false};
    known.shorts['?'] = {false};
    std::vector<std::string> names = {"help", "help-all"};
    for (const auto &table : tables_) {
        for (const GOptionEntry &e : table) {
            // Skips the closing row and the row for operands, whose long name is the empty string.
            if (!e.long_name || !*e.long_name) continue;
            known.longs[e.long_name] = {takes_value(e)};
            names.push_back(e.long_name);
            if (e.short_name) known.shorts[e.short_name] = {takes_value(e)};
        }
    }
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;
        if (arg[1] == '-') {
            // Cuts the name out between the dashes and the equals sign: "--cache-dri=x" gives
            // "cache-dri". Without an equals sign the length is huge and substr() stops at the end
            // of the word.
            const std::string name = arg.substr(2, arg.find('=') - 2);
            auto it = known.longs.find(name);
            if (it == known.longs.end() && name.rfind("help-", 0) != 0) {
                return "unknown option '--" + name + "'" + did_you_mean(name, names, "--");
            }
            // The next word is this option's value and must not be taken for an option, even if it
            // begins with a dash.
            if (it != known.longs.end() && it->second.takes_value &&
                arg.find('=') == std::string::npos)
                i++;
            continue;
        }
        for (size_t k = 1; k < arg.size(); k++) {
            auto it = known.shorts.find(arg[k]);
            if (it == known.shorts.end()) return std::string("unknown option '-") + arg[k] + "'";
            if (it->second.takes_value) {
                // A value option that ends the word takes the next word; otherwise the remaining
                // letters are its value, not more options.
                if (k + 1 == arg.size()) i++;
                break;
            }
        }
    }
    return {};
}

std::optional<int> CommandLine::parse(int argc, char **argv, size_t min_operands,
                                      size_t max_operands, const char *wanted) {
    /* GLib takes the parsed words out of the array it is given.  It reads
     * "-j 4" but not "-j4" nor "-yj4": such groups of short options are
     * split first, as getopt reads them. */
    std::map<char, bool> shorts;
    for (const auto &table : tables_) {
        for (const GOptionEntry &e : table) {
            if (e.short_name) shorts[e.short_name] = takes_value(e);
        }
    }
    std::vector<std::string> split;
    bool options_end = false;
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--") options_end = true;
        if (i == 0 || options_end || arg.size() < 3 || arg[0] != '-' || arg[1] == '-') {
            split.push_back(arg);
            continue;
        }
        std::vector<std::string> parts;
        bool known = true;
        for (size_t k = 1; k < arg.size() && known; k++) {
            auto it = shorts.find(arg[k]);
            if (it == shorts.end()) {
                known = false;
            } else {
                parts.push_back(std::string("-") + arg[k]);
                if (it->second) {
                    if (k + 1 < arg.size()) parts.push_back(arg.substr(k + 1));
                    break;
                }
            }
        }
        if (known) {
            split.insert(split.end(), parts.begin(), parts.end());
        } else {
            split.push_back(arg);
        }
    }
    std::vector<char *> words;
    for (std::string &w : split) words.push_back(w.data());
    words.push_back(nullptr);
    int count = static_cast<int>(split.size());
    char **array = words.data();
    GError *error = nullptr;
    if (!g_option_context_parse(context_, &count, &array, &error)) {
        std::string message;
        if (error->code == G_OPTION_ERROR_UNKNOWN_OPTION) message = unknown_option(argc, argv);
        if (message.empty()) {
            message = error->message;
            if (!message.empty()) message[0] = g_ascii_tolower(message[0]);
        }
        g_error_free(error);
        return command_usage_error(help_.name, message);
    }
    operands_.clear();
    for (gchar **p = remaining_; p && *p; p++) operands_.push_back(*p);
    if (operands_.size() < min_operands || operands_.size() > max_operands) {
        std::string message = "wants " + std::string(wanted);
        if (operands_.size() > max_operands)
            message += ", not also '" + operands_[max_operands] + "'";
        return command_usage_error(help_.name, message);
    }
    return std::nullopt;
}

std::string CommandLine::help(bool all) const {
    // GLib's flag asks for the main section alone, hence the negation.
    gchar *text = g_option_context_get_help(context_, !all, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::string CommandLine::option_list() const {
    std::string list;
    for (const auto &table : tables_) {
        for (const GOptionEntry &e : table) {
            if (!e.long_name || !*e.long_name) continue;
            // Builds the left column, such as "--cache-dir=DIR"; VALUE stands in where a table
            // names no argument.
            std::string item = e.short_name ? std::string("-") + e.short_name + ", " : "";
            item += std::string("--") + e.long_name;
            if (takes_value(e))
                item += std::string("=") + (e.arg_description ? e.arg_description : "VALUE");
            char line[512];
            std::snprintf(line, sizeof(line), "    %-22s %s\n", item.c_str(),
                          e.description ? e.description : "");
            list += line;
        }
    }
    return list;
}

}  // namespace ostevin
