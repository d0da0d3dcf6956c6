#include "cli/completion.hpp"

#include <algorithm>
#include <cctype>

#include "cli/cli11.hpp"
#include <fmt/format.h>

#include "util/text.hpp"

namespace vl::cli::completion {

namespace {

// A word the shell can offer as it stands.
bool is_plain_word(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// Splits `text` at `sep`, trimming spaces; nothing unless every part is a plain word.
std::vector<std::string> plain_words(std::string_view text, char sep) {
    std::vector<std::string> out;
    for (std::string_view part : text::split(text, sep)) {
        while (!part.empty() && part.front() == ' ') {
            part.remove_prefix(1);
        }
        while (!part.empty() && part.back() == ' ') {
            part.remove_suffix(1);
        }
        if (!is_plain_word(part)) {
            return {};
        }
        out.emplace_back(part);
    }
    return out;
}

// The option's value name without the validator descriptions CLI11 appends.
std::string value_name(const CLI::Option& opt) {
    std::string full = opt.get_type_name();
    return full.substr(0, full.find(':'));
}

ValueKind kind_of(const CLI::Option& opt, const std::vector<std::string>& values) {
    if (!values.empty()) {
        return ValueKind::Fixed;
    }
    std::string name = value_name(opt);
    return name == "DIR" ? ValueKind::Directory : ValueKind::File;
}

OptionSpec option_spec(const CLI::Option& opt) {
    OptionSpec entry;
    for (const auto& s : opt.get_snames()) {
        entry.names.push_back("-" + s);
    }
    for (const auto& l : opt.get_lnames()) {
        entry.names.push_back("--" + l);
    }
    entry.takes_value = opt.get_expected_max() != 0; // flags expect nothing
    entry.values = fixed_values(opt);
    entry.kind = kind_of(opt, entry.values);
    return entry;
}

// Options that the root declares for every level (it lets them fall through).
std::vector<OptionSpec> global_options(const CLI::App& root) {
    std::vector<OptionSpec> out;
    for (const CLI::Option* opt : root.get_options()) {
        if (opt == root.get_help_ptr() || opt == root.get_version_ptr() ||
            opt->get_lnames().empty()) {
            continue;
        }
        out.push_back(option_spec(*opt));
    }
    return out;
}

void walk(const CLI::App& app, const std::string& path, const std::vector<OptionSpec>& globals,
          std::vector<CommandSpec>& out) {
    CommandSpec entry;
    entry.path = path;
    auto subs = app.get_subcommands([](const CLI::App*) { return true; });
    for (const CLI::App* sub : subs) {
        entry.subcommands.push_back(sub->get_name());
    }
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->nonpositional()) {
            entry.options.push_back(option_spec(*opt));
        } else if (!entry.has_positional) {
            entry.has_positional = true;
            entry.positional_values = fixed_values(*opt);
            entry.positional_kind = kind_of(*opt, entry.positional_values);
            // The boot environment a `be` command acts on (BE, or the SRC of a clone).
            if (path.starts_with("be ") &&
                (opt->get_name(true) == "BE" || opt->get_name(true) == "SRC")) {
                entry.positional_kind = ValueKind::Environment;
            }
        }
    }
    if (!path.empty()) {
        entry.options.insert(entry.options.end(), globals.begin(), globals.end());
    }
    out.push_back(std::move(entry));
    for (const CLI::App* sub : subs) {
        walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), globals, out);
    }
}

// The names of `options`; with `only_valued`, of those that take a value.
std::string all_names(const std::vector<OptionSpec>& options, bool only_valued) {
    std::vector<std::string> names;
    for (const auto& o : options) {
        if (o.takes_value || !only_valued) {
            names.insert(names.end(), o.names.begin(), o.names.end());
        }
    }
    return text::join(names, " ");
}

// The shell words that complete a value of `kind`.
std::string reply_for(ValueKind kind, const std::vector<std::string>& values) {
    switch (kind) {
    case ValueKind::Fixed:
        return fmt::format("_vorlune_install_words '{}'", text::join(values, " "));
    case ValueKind::Directory:
        return "_vorlune_install_files -d";
    case ValueKind::Environment:
        return "_vorlune_install_environments";
    case ValueKind::File:
        break;
    }
    return "_vorlune_install_files -f";
}

} // namespace

std::vector<std::string> fixed_values(const CLI::Option& opt) {
    std::string full = opt.get_type_name();
    // A set validator describes itself as ":{a,b,c}" after the value name.
    if (auto open = full.find(":{"); open != std::string::npos && full.back() == '}') {
        return plain_words(std::string_view(full).substr(open + 2, full.size() - open - 3), ',');
    }
    std::string name = value_name(opt);
    if (name.find('|') != std::string::npos) {
        return plain_words(name, '|');
    }
    // A parenthesised alternation anywhere in the help text: "(single|mirror|raidz1)".
    std::string_view help = opt.get_description();
    for (std::size_t open = help.find('('); open != std::string_view::npos;
         open = help.find('(', open + 1)) {
        std::size_t close = help.find(')', open);
        if (close == std::string_view::npos) {
            break;
        }
        std::string_view inside = help.substr(open + 1, close - open - 1);
        if (inside.find('|') != std::string_view::npos) {
            if (auto words = plain_words(inside, '|'); !words.empty()) {
                return words;
            }
        }
    }
    return {};
}

std::vector<CommandSpec> describe(const CLI::App& root) {
    std::vector<CommandSpec> out;
    walk(root, "", global_options(root), out);
    // `help COMMAND` names a command of the root.
    for (auto& c : out) {
        if (c.path == "help") {
            c.subcommands = out.front().subcommands;
            std::erase(c.subcommands, "help");
        }
    }
    return out;
}

std::string bash_script(const std::vector<CommandSpec>& commands, std::string_view program) {
    std::string levels;
    std::string values;
    for (const auto& c : commands) {
        levels += fmt::format(
            "    '{}')\n        subs='{}'\n        opts='{}'\n        valued='{}'\n        ;;\n",
            c.path, text::join(c.subcommands, " "), all_names(c.options, false),
            all_names(c.options, true));
        for (const auto& o : c.options) {
            if (o.takes_value) {
                for (const auto& n : o.names) {
                    values +=
                        fmt::format("    '{}|{}') {} ;;\n", c.path, n, reply_for(o.kind, o.values));
                }
            }
        }
        if (c.has_positional) {
            values += fmt::format("    '{}|') {} ;;\n", c.path,
                                  reply_for(c.positional_kind, c.positional_values));
        }
    }
    std::string fn = fmt::format("_{}", program);
    std::replace(fn.begin(), fn.end(), '-', '_');
    return fmt::format(
        R"SH(# bash completion for {program}                       -*- shell-script -*-
# Generated from the program's command grammar at build time; do not edit.

# Sets subs, opts and valued for the command level "$1".
_vorlune_install_level()
{{
    subs='' opts='' valued=''
    case "$1" in
{levels}    esac
}}

_vorlune_install_words()
{{
    local w
    for w in $(compgen -W "$1" -- "$cur"); do
        COMPREPLY+=("$w")
    done
}}

_vorlune_install_files()
{{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen "$1" -- "$cur"))
}}

# The boot environments the program lists (names only, no files); nothing
# when it cannot list them.
_vorlune_install_environments()
{{
    local IFS=$'\n' names w
    names=$("${{COMP_WORDS[0]}}" --json be list 2>/dev/null |
        sed -n 's/^ *"dataset": "\([A-Za-z0-9_.:@\/ -]*\)",\{{0,1\}}$/\1/p')
    for w in $(compgen -W "$names" -- "$cur"); do
        COMPREPLY+=("$w")
    done
}}

# Completes the value of option "$2" at level "$1" ("$2" empty: a positional).
_vorlune_install_value()
{{
    case "$1|$2" in
{values}    *) _vorlune_install_files -f ;;
    esac
}}

{fn}()
{{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local level='' subs opts valued word skip=0 i
    COMPREPLY=()
    _vorlune_install_level ''
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        if [[ $word == = ]]; then
            : # --option=value, split by the shell: the value follows
        elif ((skip)); then
            skip=0
        elif [[ $word == -* ]]; then
            [[ $word != *=* && " $valued " == *" $word "* ]] && skip=1
        elif [[ " $subs " == *" $word "* ]]; then
            level="${{level:+$level }}$word"
            _vorlune_install_level "$level"
        fi
    done
    if [[ $cur == = ]]; then
        cur=''
        _vorlune_install_value "$level" "${{COMP_WORDS[COMP_CWORD - 1]}}"
    elif ((skip)) && [[ ${{COMP_WORDS[COMP_CWORD - 1]}} == = ]]; then
        _vorlune_install_value "$level" "${{COMP_WORDS[COMP_CWORD - 2]}}"
    elif ((skip)); then
        _vorlune_install_value "$level" "${{COMP_WORDS[COMP_CWORD - 1]}}"
    elif [[ $cur == --*=* ]]; then
        local option="${{cur%%=*}}"
        cur="${{cur#*=}}"
        _vorlune_install_value "$level" "$option"
    elif [[ $cur == -* ]]; then
        _vorlune_install_words "$opts"
    elif [[ -n $subs ]]; then
        _vorlune_install_words "$subs"
    else
        _vorlune_install_value "$level" ''
    fi
}} &&
    complete -F {fn} {program}

# ex: filetype=sh
)SH",
        fmt::arg("program", program), fmt::arg("levels", levels), fmt::arg("values", values),
        fmt::arg("fn", fn));
}

} // namespace vl::cli::completion
