// A table-driven stand-in for the serial lookups: answers per (lookup, device)
// and a record of every question asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/serial.hpp"

namespace vl::disk::test {

class FakeSources : public Sources {
  public:
    // Answer `value` when `lookup` ("udev_short" ... "smartctl") is asked about `device`.
    FakeSources &set(const std::string &lookup, const std::string &device, std::string value) {
        m_answers[{lookup, device}] = std::move(value);
        return *this;
    }
    std::optional<std::string> udev_short(const std::string &d) const override {
        return ask("udev_short", d);
    }
    std::optional<std::string> udev_long(const std::string &d) const override {
        return ask("udev_long", d);
    }
    std::optional<std::string> sysfs(const std::string &d) const override {
        return ask("sysfs", d);
    }
    std::optional<std::string> lsblk(const std::string &d) const override {
        return ask("lsblk", d);
    }
    std::optional<std::string> smartctl(const std::string &d) const override {
        return ask("smartctl", d);
    }
    // "lookup:device" for every question, in order.
    const std::vector<std::string> &asked() const { return m_asked; }

  private:
    std::optional<std::string> ask(const std::string &lookup, const std::string &device) const {
        m_asked.push_back(lookup + ":" + device);
        auto it = m_answers.find({lookup, device});
        if (it == m_answers.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    std::map<std::pair<std::string, std::string>, std::string> m_answers;
    mutable std::vector<std::string> m_asked;
};

} // namespace vl::disk::test
