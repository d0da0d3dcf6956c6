// Finding programs on a colon-separated search path, the way a shell would,
// behind an interface so that callers can be tested without the live host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl::system {

// The search path used when PATH is unset or not valid UTF-8.
inline constexpr std::string_view k_default_search_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a search path lookup accepts.
enum class Accept {
    Executable,  // a regular file with at least one execute bit
    RegularFile, // any regular file (execute permission not checked)
};

// Looks a program up by name.
class Which {
  public:
    virtual ~Which() = default;
    // The path of the executable `name` resolves to, or nothing when none qualifies.
    virtual std::optional<std::string> find(std::string_view name) const = 0;
};

// `Which` over one colon-separated search path.
class PathWhich final : public Which {
  public:
    // The search path from PATH; the built-in default when PATH is unset or not
    // valid UTF-8. A set but empty PATH is kept as it is.
    PathWhich();
    explicit PathWhich(std::string search_path, Accept accept = Accept::Executable)
        : m_search_path(std::move(search_path)), m_accept(accept) {}

    // The first `{piece}/{name}` (the bare name for an empty piece) that is a
    // regular file, symbolic links followed, with at least one execute bit
    // (Accept::Executable) or any (Accept::RegularFile).
    std::optional<std::string> find(std::string_view name) const override;
    const std::string& search_path() const { return m_search_path; }

  private:
    std::string m_search_path;
    Accept m_accept = Accept::Executable;
};

// Whether `path` names a regular file (symbolic links followed) with any execute bit set.
bool is_executable_file(const std::string& path);

} // namespace vl::system
