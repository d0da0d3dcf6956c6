// Every line the logger emits while the object lives, instead of standard
// output: its level, target and message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace vl::test {

class LogCapture {
  public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };

    // Keeps what the logger's filter lets through now.
    LogCapture() { start(); }
    // Sets the logger's filter to `filter` ("vorlune=debug") for the scope; the
    // default filter ("vorlune=info,warn") is back afterwards.
    explicit LogCapture(std::string_view filter) : m_filtered(true) {
        log::install_filter(*log::parse_filter(filter), false);
        start();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        log::set_sink({});
        if (m_filtered) {
            log::install_filter(*log::parse_filter("vorlune=info,warn"), false);
        }
    }

    // The messages of every level, in order.
    std::vector<std::string> lines;
    // The same lines with their levels and targets.
    std::vector<Line> entries;

    // The messages of one level, optionally of one target only.
    std::vector<std::string> at(log::Level level,
                                std::optional<std::string_view> target = std::nullopt) const {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            if (e.level == level && (!target || e.target == *target)) {
                out.push_back(e.message);
            }
        }
        return out;
    }
    // Each message after its level in capitals ("DEBUG running: ...").
    std::vector<std::string> with_levels() const {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            out.push_back(std::string(level_name(e.level)) + " " + e.message);
        }
        return out;
    }
    // The "[dry-run] ..." messages only.
    std::vector<std::string> dry_run_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.starts_with("[dry-run]")) {
                out.push_back(l);
            }
        }
        return out;
    }
    // Every message, each ended by a newline.
    std::string all() const {
        std::string s;
        for (const auto& l : lines) {
            s += l + "\n";
        }
        return s;
    }

  private:
    void start() {
        log::set_sink([this](log::Level level, std::string_view target, std::string_view msg) {
            lines.emplace_back(msg);
            entries.push_back({level, std::string(target), std::string(msg)});
        });
    }
    static std::string_view level_name(log::Level level) {
        switch (level) {
        case log::Level::Trace:
            return "TRACE";
        case log::Level::Debug:
            return "DEBUG";
        case log::Level::Info:
            return "INFO";
        case log::Level::Warn:
            return "WARN";
        case log::Level::Error:
            return "ERROR";
        case log::Level::Off:
            break;
        }
        return "OFF";
    }

    bool m_filtered = false;
};

} // namespace vl::test
