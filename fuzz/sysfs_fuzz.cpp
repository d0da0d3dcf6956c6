// Feeds arbitrary bytes to the readers of kernel attribute text and drive
// output: integer attributes, serial cleaning, smartctl's serial line,
// manufacturer names and the LUKS signature sniff, checking what each promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "disk/discovery.hpp"
#include "disk/luks.hpp"
#include "disk/manufacturer.hpp"
#include "disk/serial.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Whether `s` is an optional '+' then one or more ASCII digits.
bool plus_digits(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Whether the digits (no sign) name a value of at most 2^64 - 1.
bool fits_u64(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    constexpr std::string_view k_max = "18446744073709551615";
    return digits.size() < k_max.size() || (digits.size() == k_max.size() && digits <= k_max);
}

// Why `t` (not a valid value) fails, read left to right as the parser does:
// each character is checked to be a digit before the value is checked to fit.
std::string expected_reason(std::string_view t) {
    if (t.empty()) {
        return "cannot parse integer from empty string";
    }
    std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
    if (digits.empty()) {
        return "invalid digit found in string";
    }
    unsigned __int128 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return "invalid digit found in string";
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) {
            return "number too large to fit in target type";
        }
    }
    return "(valid)";
}

void integer_attribute(std::string_view data) {
    const std::string path = "/sys/block/x/size";
    auto r = vl::disk::parse_u64_attr(data, path);
    std::string_view t = vl::text::trim(data);
    std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
    bool valid = plus_digits(t) && fits_u64(digits);
    check(r.has_value() == valid);
    if (r) {
        check(std::to_string(*r) == std::string(digits.substr(std::min(
                                        digits.find_first_not_of('0'), digits.size() - 1))));
        return;
    }
    std::string msg = r.error().message();
    check(msg.starts_with("parse " + path + ": "));
    std::string reason = msg.substr(path.size() + 8);
    check(reason == expected_reason(t));
}

void serial_text(std::string_view data) {
    auto c = vl::disk::clean(std::string(data));
    check(c.has_value() == !vl::text::trim(data).empty());
    if (c) {
        check(!c->empty() && vl::text::trim(*c) == *c);
        check(vl::disk::clean(*c) == c);
        check(data.find(*c) != std::string_view::npos);
    }
    auto s = vl::disk::parse_smartctl_serial(data);
    if (s) {
        check(!s->empty() && vl::text::trim(*s) == *s);
        check(data.find("Serial Number:") != std::string_view::npos);
        check(data.find(*s) != std::string_view::npos);
    }
}

void manufacturer(std::string_view data) {
    std::string name = vl::disk::canonicalize(data);
    // Either a table name or the input unchanged.
    if (name != data) {
        check(!name.empty());
    }
    if (data.size() >= 2 && (data[0] | 0x20) == 's' && (data[1] | 0x20) == 't') {
        check(name == "Seagate");
    }
    auto bar = data.find('|');
    std::string_view vendor = data.substr(0, bar);
    std::string_view model =
        bar == std::string_view::npos ? std::string_view{} : data.substr(bar + 1);
    check(!vl::disk::from_vendor_and_model(vendor, model).empty());
}

void luks_signature(std::string_view data) {
    auto v = vl::disk::sniff_bytes(data);
    bool magic = data.size() >= 8 && std::memcmp(data.data(), "LUKS\xba\xbe", 6) == 0;
    check(v.has_value() == magic);
    if (v) {
        unsigned raw =
            (static_cast<unsigned char>(data[6]) << 8) | static_cast<unsigned char>(data[7]);
        vl::crypt::LuksVersion want = raw == 1   ? vl::crypt::LuksVersion::Luks1
                                      : raw == 2 ? vl::crypt::LuksVersion::Luks2
                                                 : vl::crypt::LuksVersion::Unknown;
        check(*v == want);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    integer_attribute(data);
    serial_text(data);
    manufacturer(data);
    luks_signature(data);
    return 0;
}
