/*
 * Saves a record of an unfinished key rotation or rekey in a state directory so that a later run
 * can find and describe it. render_intent and parse_intent convert between the Intent and a
 * line-based text whose lines must come in a fixed order: header, kind, container, then disk lines
 * for a rotation or retire and new for a rekey, then "end". Paths are percent-escaped so that they
 * contain no spaces. write_intent locks the directory and replaces the file atomically;
 * read_intent treats a missing directory or file as no intent; clear_intent deletes the file and
 * syncs the directory.
 */
#include "keyfile/intent.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/dir.hpp"

namespace vl::keyfile {

namespace {

constexpr std::string_view k_header = "vorlune key intent 1";
constexpr std::string_view k_file = "key-intent";
constexpr std::string_view k_temp = "key-intent.vltmp";

std::string encode(std::string_view raw) {
    std::string out;
    for (unsigned char c : raw) {
        // Spaces, control bytes, non-ASCII and '%' become "%XX" in upper case, so an encoded path
        // is a single word; "a b" becomes "a%20b".
        if (c <= 0x20 || c >= 0x7f || c == '%') {
            out += fmt::format("%{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> decode(std::string_view enc) {
    std::string out;
    for (std::size_t i = 0; i < enc.size(); ++i) {
        const auto c = static_cast<unsigned char>(enc[i]);
        if (c <= 0x20 || c >= 0x7f) {
            return std::nullopt;
        }
        if (c != '%') {
            out += static_cast<char>(c);
            continue;
        }
        // An escape needs two more characters: "%4" at the end of the text is rejected.
        if (i + 2 >= enc.size()) {
            return std::nullopt;
        }
        const int hi = hex_digit(enc[i + 1]);
        const int lo = hex_digit(enc[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        const auto byte = static_cast<unsigned char>(hi * 16 + lo);
        // Only bytes that encode would have escaped are accepted, and hex_digit takes upper case
        // only, so each path has exactly one accepted form: "%41" for 'A' and "%2f" are both
        // refused.
        if (byte > 0x20 && byte < 0x7f && byte != '%') {
            return std::nullopt; // written plainly, never escaped
        }
        out += static_cast<char>(byte);
        i += 2;
    }
    if (out.empty() || out.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::uint8_t> slot_number(std::string_view s) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Accepts 0 to 31 with no sign, sign of another kind or leading zero: "7" passes, while "07",
    // "32" and "" fail.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || value > 31 ||
        (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// "-" for none, else ascending slot numbers joined by commas.
std::optional<std::vector<std::uint8_t>> slot_list(std::string_view s) {
    std::vector<std::uint8_t> out;
    if (s == "-") {
        return out;
    }
    while (true) {
        const auto comma = s.find(',');
        auto slot = slot_number(s.substr(0, comma));
        // Each slot must be larger than the one before: "1,3" passes, "3,1", "1,1" and a trailing
        // comma ("1,") fail.
        if (!slot || (!out.empty() && *slot <= out.back())) {
            return std::nullopt;
        }
        out.push_back(*slot);
        if (comma == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(comma + 1);
    }
}

std::string render_slots(const std::vector<std::uint8_t>& slots) {
    if (slots.empty()) {
        return "-";
    }
    std::string out;
    for (auto s : slots) {
        out += (out.empty() ? "" : ",") + std::to_string(s);
    }
    return out;
}

// `text` split at single spaces.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const auto space = text.find(' ');
        // An empty line gives one empty word, so the parser can always read w[0].
        out.push_back(text.substr(0, space));
        if (space == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(space + 1);
    }
}

// The state directory, opened (made when missing) without following a link
// in its last component.
Result<dir::DirFd> open_state(const std::string& path, bool create) {
    std::filesystem::path p(path);
    // With a trailing slash, "/var/lib/x/" has no filename, so the parent path "/var/lib/x" names
    // the directory instead.
    if (!p.has_filename()) {
        p = p.parent_path();
    }
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
    if (create) {
        // A minimal root (a rescue system, an installer) may lack /var/lib.
        std::error_code ec;
        // Failure here is ignored; dir::open of the parent reports it instead.
        std::filesystem::create_directories(parent, ec);
    }
    auto up = dir::open(parent);
    if (!up) {
        return fail(up.error().context(fmt::format("open {}", parent)));
    }
    return dir::open_child(*up, p.filename().string(), create);
}

} // namespace

std::string render_intent(const Intent& intent) {
    std::string out = std::string(k_header) + "\n";
    out += intent.kind == Intent::Kind::Rotate ? "kind rotate\n" : "kind rekey\n";
    out += "container " + encode(intent.container) + "\n";
    if (intent.kind == Intent::Kind::Rotate) {
        for (const auto& d : intent.disks) {
            out +=
                fmt::format("disk {} {} {}\n", encode(d.path), d.old_slot, render_slots(d.before));
        }
    } else {
        out += fmt::format("retire {}\nnew {}\n", intent.retire_slot, intent.new_slot);
    }
    out += "end\n";
    return out;
}

Result<Intent> parse_intent(std::string_view text) {
    if (text.size() > k_intent_max_bytes) {
        return fail("intent record: larger than {} bytes", k_intent_max_bytes);
    }
    Intent intent;
    bool have_kind = false;
    bool have_container = false;
    bool have_retire = false;
    bool have_new = false;
    bool ended = false;
    std::size_t n = 0;
    while (!text.empty()) {
        ++n;
        const auto nl = text.find('\n');
        // Every line, "end" included, must end in a newline, so a file cut in the middle of its
        // last line is refused.
        if (nl == std::string_view::npos) {
            return fail("intent record: line {}: no line end", n);
        }
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        const auto bad = [&](std::string_view what) {
            return fail("intent record: line {}: {}", n, what);
        };
        if (ended) {
            return bad("text after the end");
        }
        if (n == 1) {
            if (line != k_header) {
                return bad("not a key intent record");
            }
            continue;
        }
        const auto w = words(line);
        if (w[0] == "end" && w.size() == 1) {
            ended = true;
        } else if (w[0] == "kind" && w.size() == 2 && n == 2) {
            if (w[1] == "rotate") {
                intent.kind = Intent::Kind::Rotate;
            } else if (w[1] == "rekey") {
                intent.kind = Intent::Kind::Rekey;
            } else {
                return bad("unknown kind");
            }
            have_kind = true;
        } else if (w[0] == "container" && w.size() == 2 && n == 3 && have_kind) {
            auto path = decode(w[1]);
            if (!path) {
                return bad("bad container path");
            }
            intent.container = std::move(*path);
            have_container = true;
        } else if (w[0] == "disk" && w.size() == 4 && have_container &&
                   intent.kind == Intent::Kind::Rotate) {
            auto path = decode(w[1]);
            auto old = slot_number(w[2]);
            auto before = slot_list(w[3]);
            if (!path || !old || !before) {
                return bad("bad disk line");
            }
            if (intent.disks.size() >= k_intent_max_disks) {
                return bad("too many disks");
            }
            intent.disks.push_back(
                {.path = std::move(*path), .old_slot = *old, .before = std::move(*before)});
        } else if (((w[0] == "retire" && n == 4) || (w[0] == "new" && n == 5 && have_retire)) &&
                   w.size() == 2 && have_container && intent.kind == Intent::Kind::Rekey) {
            auto slot = slot_number(w[1]);
            bool& seen = w[0] == "retire" ? have_retire : have_new;
            // `seen` rejects a second retire or new line; the line-number checks already stop most
            // repeats.
            if (!slot || seen) {
                return bad("bad slot line");
            }
            (w[0] == "retire" ? intent.retire_slot : intent.new_slot) = *slot;
            seen = true;
        } else {
            return bad("unexpected line");
        }
    }
    if (!ended) {
        return fail("intent record: cut short (no end line)");
    }
    if (!have_kind || !have_container) {
        return fail("intent record: kind or container missing");
    }
    if (intent.kind == Intent::Kind::Rotate && intent.disks.empty()) {
        return fail("intent record: a rotation without disks");
    }
    // A rekey must name two different slots; retire 2 and new 2 is refused.
    if (intent.kind == Intent::Kind::Rekey &&
        (!have_retire || !have_new || intent.retire_slot == intent.new_slot)) {
        return fail("intent record: a rekey without two different slots");
    }
    return intent;
}

std::string state_dir() {
    const char* env = std::getenv("VORLUNE_STATE_DIR");
    // An empty variable counts as unset and the default directory is used.
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return "/var/lib/vorlune-install";
}

Result<void> write_intent(const std::string& dir_path, const Intent& intent) {
    auto held = open_state(dir_path, true);
    if (!held) {
        return fail(held.error().context("write intent record"));
    }
    (void)::fchmod(held->fd.get(), 0700);
    // The lock is held until `held` goes out of scope, across staging and commit, so two writers
    // cannot interleave their temp files.
    if (auto locked = dir::lock(*held); !locked) {
        return fail(locked.error().context("write intent record"));
    }
    auto staged = atomic_file::stage_write(*held, render_intent(intent), k_file, k_temp, 0600);
    if (!staged) {
        return fail(staged.error().context("write intent record"));
    }
    if (auto c = staged->commit(); !c) {
        return fail(c.error().context("write intent record"));
    }
    return {};
}

Result<std::optional<Intent>> read_intent(const std::string& dir_path) {
    auto held = open_state(dir_path, false);
    if (!held) {
        return std::optional<Intent>();
    }
    const std::string path = held->child(k_file);
    auto text = dir::read_regular(held->fd.get(), std::string(k_file), k_intent_max_bytes);
    if (!text) {
        // A missing file is the normal state outside an interrupted run; every other read failure,
        // a file over the size limit among them, is an error.
        if (text.error().os_code() == ENOENT) {
            return std::optional<Intent>();
        }
        return fail(text.error().context(fmt::format("read intent record {}", path)));
    }
    auto intent = parse_intent(*text);
    if (!intent) {
        return fail(intent.error().context(fmt::format("read intent record {}", path)));
    }
    return std::optional<Intent>(std::move(*intent));
}

Result<void> clear_intent(const std::string& dir_path) {
    auto held = open_state(dir_path, false);
    if (!held) {
        return {};
    }
    // A file already gone is fine, so clearing twice succeeds; the directory sync then makes the
    // removal last through a crash.
    if (::unlinkat(held->fd.get(), std::string(k_file).c_str(), 0) != 0 && errno != ENOENT) {
        return fail_os(fmt::format("remove intent record {}", held->child(k_file)), errno);
    }
    return atomic_file::sync_dir(*held);
}

std::string describe_kind(const Intent& intent) {
    return fmt::format("the interrupted {} of {}",
                       intent.kind == Intent::Kind::Rotate ? "rotation" : "rekey",
                       intent.container);
}

} // namespace vl::keyfile
