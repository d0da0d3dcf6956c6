// The add-verify-wipe rekey over a fake backend: its checks in their fixed
// order and the state every failure leaves.
#include "keyfile/container.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "keyfile/fakes.hpp"
#include "support/fake_runner.hpp"
#include "support/forked.hpp"
#include "support/support.hpp"
#include "util/signals.hpp"

namespace vl::keyfile {
namespace {

using test::FakeBackend;
using Slots = std::map<std::uint8_t, std::string>;

// One rekey scenario: the starting slots, the two secrets, the slot pair, the dry-run flag, the
// forced failure, and the expected error, backend calls and final slots.
struct Row {
    const char* what;
    Slots slots;
    // current is meant to open the container now; fresh is the new secret to enrol.
    std::string current, fresh;
    std::uint8_t retire, new_slot;
    bool dry_run;
    // Which forced failure the backend gets: "", "header", "add", "open", "close", "destroy".
    std::string failing;
    std::string expected_error;              // empty: success
    std::vector<std::string> expected_calls; // "open" and "close" stand for the verify name
    Slots expected_slots;
};

// Mimics an EIO failure (os error 5). The message that comes back gains the "cryptsetup operation
// failed: " prefix, as the eio template shows.
Error forced(const std::string& what) {
    return Error::cryptsetup(what + ": IO error occurred: Input/output error (os error 5)");
}

// From top to bottom the rows follow the checks in order: slot range, equal slots, header read,
// retired slot enrolled, new slot free, new secret non-empty, current secret opens. A dry run
// stops there; otherwise come add, open and close with the new secret, then the old slot's wipe.
// For example, {0:"boot"} with retire 0 and new 2 records header, verify, add 2, open, close,
// destroy 0 and leaves {2:"true"}.
TEST(RekeyWithBackend, EveryRowOfTheTable) {
    const Slots daily{{0, "boot"}};
    const Slots both{{0, "boot"}, {2, "true"}};
    // A runtime format string, filled per row through fmt::runtime with the step name, such as
    // "load" or "add".
    const std::string eio =
        "cryptsetup operation failed: {}: IO error occurred: Input/output error (os error 5)";
    // clang-format off
    const Row rows[] = {
        {"retire slot above 7", daily, "boot", "true", 8, 2, false, "", "slots must be 0-7", {}, daily},
        {"new slot above 7", daily, "boot", "true", 0, 9, false, "", "slots must be 0-7", {}, daily},
        {"the slot check comes before the equality check", daily, "boot", "true", 8, 8, false, "",
         "slots must be 0-7", {}, daily},
        {"equal slots", daily, "boot", "true", 0, 0, false, "",
         "new slot must differ from the slot being retired (rekey adds-then-wipes; use `passwd` to change a slot in place)",
         {}, daily},
        {"header unreadable", daily, "boot", "true", 0, 2, false, "header",
         fmt::format(fmt::runtime(eio), "load"), {"header"}, daily},
        {"retire slot free", daily, "boot", "true", 3, 2, false, "",
         "slot 3 is not enrolled; nothing to retire", {"header"}, daily},
        {"new slot taken", Slots{{0, "boot"}, {1, "rec"}}, "boot", "true", 1, 0, false, "",
         "target slot 0 is already occupied; pick a free slot", {"header"}, Slots{{0, "boot"}, {1, "rec"}}},
        {"dry run stops after the checks, the secrets' included", daily, "boot", "true", 0, 2, true, "", "",
         {"header", "verify /k.luks"}, daily},
        {"dry run with an empty new secret", daily, "boot", "", 0, 2, true, "", "new secret must not be empty",
         {"header"}, daily},
        {"dry run with a current secret that opens nothing", daily, "wrong", "true", 0, 2, true, "",
         "the current secret does not open /k.luks: cryptsetup operation failed: activate: IO error occurred: "
         "Operation not permitted (os error 1)", {"header", "verify /k.luks"}, daily},
        {"dry run still checks", daily, "", "", 4, 2, true, "", "slot 4 is not enrolled; nothing to retire",
         {"header"}, daily},
        {"empty new secret", daily, "boot", "", 0, 2, false, "", "new secret must not be empty", {"header"},
         daily},
        {"current secret refused before anything is added", daily, "wrong", "true", 0, 2, false, "",
         "the current secret does not open /k.luks: cryptsetup operation failed: activate: IO error occurred: "
         "Operation not permitted (os error 1)", {"header", "verify /k.luks"}, daily},
        {"add fails", daily, "boot", "true", 0, 2, false, "add", fmt::format(fmt::runtime(eio), "add"),
         {"header", "verify /k.luks", "add 2"}, daily},
        {"verification fails: the added slot is taken out again", daily, "boot", "true", 0, 2, false, "open",
         "new secret failed to open the container after enrollment (cryptsetup operation failed: activate: IO "
         "error occurred: Input/output error (os error 5)); slot 0 left intact",
         {"header", "verify /k.luks", "add 2", "open", "destroy 2"}, daily},
        {"verification fails and taking the slot out fails too: both reported", daily, "boot", "true", 0, 2,
         false, "open+destroy",
         "new secret failed to open the container after enrollment (cryptsetup operation failed: activate: IO "
         "error occurred: Input/output error (os error 5)); slot 0 left intact; undoing slot 2 failed too: "
         "cryptsetup operation failed: destroy slot 2: IO error occurred: Input/output error (os error 5)",
         {"header", "verify /k.luks", "add 2", "open", "destroy 2"}, both},
        {"closing the verify mapping fails: the added slot is taken out again", daily, "boot", "true", 0, 2,
         false, "close", fmt::format(fmt::runtime(eio), "deactivate"),
         {"header", "verify /k.luks", "add 2", "open", "close", "destroy 2"}, daily},
        // The old slot may be half wiped: the verified new one must stay.
        {"destroy fails: both slots stay", daily, "boot", "true", 0, 2, false, "destroy",
         fmt::format(fmt::runtime(eio), "destroy slot 0"), {"header", "verify /k.luks", "add 2", "open", "close", "destroy 0"},
         both},
        {"success: add, verify, then wipe", daily, "boot", "true", 0, 2, false, "", "",
         {"header", "verify /k.luks", "add 2", "open", "close", "destroy 0"}, Slots{{2, "true"}}},
        {"into slot 0 from slot 1", Slots{{1, "boot"}}, "boot", "true", 1, 0, false, "", "",
         {"header", "verify /k.luks", "add 0", "open", "close", "destroy 1"}, Slots{{0, "true"}}},
    };
    // clang-format on
    for (const auto& row : rows) {
        // A fresh fake for each row, so calls and slots never carry over.
        FakeBackend b;
        b.slots = row.slots;
        b.mapping_path = "/dev/null";
        // Maps the row's failure name onto the fake's failure fields. "open+destroy" arms two, so
        // the undo also fails and slot 2 stays, which is why that row ends with both slots.
        if (row.failing == "header") {
            b.fail_header = forced("load");
        } else if (row.failing == "add") {
            b.fail_add = forced("add");
        } else if (row.failing == "open") {
            b.fail_open = forced("activate");
        } else if (row.failing == "open+destroy") {
            b.fail_open = forced("activate");
            b.fail_destroy = forced("destroy slot 2");
        } else if (row.failing == "close") {
            b.fail_close = forced("deactivate");
        } else if (row.failing == "destroy") {
            b.fail_destroy = forced("destroy slot 0");
        }
        // The row's dry_run flag reaches the rekey through this runner; rows with it set end after
        // the verify call.
        test::Changes changes(row.dry_run);
        auto out = rekey_with_backend(
            b, {.path = "/k.luks", .retire = row.retire, .new_slot = row.new_slot}, row.current,
            row.fresh, changes.runner());
        // An empty expected error means the row must succeed and report both slot numbers.
        if (row.expected_error.empty()) {
            ASSERT_TRUE(out) << row.what << ": " << out.error().message();
            EXPECT_EQ(out->path, "/k.luks");
            EXPECT_EQ(out->new_slot, row.new_slot) << row.what;
            EXPECT_EQ(out->retired_slot, row.retire) << row.what;
        } else {
            ASSERT_FALSE(out) << row.what;
            EXPECT_EQ(out.error().message(), row.expected_error) << row.what;
        }
        // Open and close calls carry a generated mapping name. After checking that it is
        // "vorlune-rekey-verify-" plus eight hex digits, only the verb is kept so the table can
        // stay fixed; for example, "open vorlune-rekey-verify-0a1b2c3d" becomes "open".
        std::vector<std::string> calls;
        for (const auto& c : b.calls) {
            if (c.starts_with("open ") || c.starts_with("close ")) {
                std::string verb = c.substr(0, c.find(' '));
                EXPECT_TRUE(std::regex_match(c.substr(verb.size() + 1),
                                             std::regex("vorlune-rekey-verify-[0-9a-f]{8}")))
                    << row.what << ": " << c;
                calls.push_back(verb);
            } else {
                calls.push_back(c);
            }
        }
        EXPECT_EQ(calls, row.expected_calls) << row.what;
        EXPECT_EQ(b.slots, row.expected_slots) << row.what;
        // With one mapping opened and the open not failed, the call at index 4 (after header,
        // verify, add and open) must close that same name.
        if (b.open_names.size() == 1 && !row.failing.starts_with("open")) {
            EXPECT_EQ(b.calls.at(4), "close " + b.open_names[0]) << "the same mapping is closed";
        }
    }
}

// The mapping must be opened with "true", the new secret, not "boot", so the check concerns the
// slot just added.
TEST(RekeyWithBackend, VerificationUsesTheNewSecret) {
    FakeBackend b;
    b.slots = {{0, "boot"}};
    b.mapping_path = "/dev/null";
    ASSERT_TRUE(rekey_with_backend(b, {.path = "/k", .retire = 0, .new_slot = 3}, "boot", "true",
                                   vl::process::system_runner()));
    EXPECT_EQ(b.open_secrets, std::vector<std::string>{"true"});
    EXPECT_EQ(b.slots, (Slots{{3, "true"}}));
}

// A signal between the add and the wipe: the added slot is taken out again
// before the process ends with the signal.
TEST(RekeyWithBackend, SignalTakesTheAddedSlotOutBeforeTheProcessEnds) {
    // Raises the signal during the verification, and keeps a record of the
    // slots it destroys outside the process that ends.
    struct SignalledBackend : FakeBackend {
        int sig = 0;
        // The file destroy_slot appends to. The forked child's memory is lost when the signal
        // kills it; the file is not.
        std::filesystem::path record;
        // Open comes after the add in the sequence, so the signal lands while slot 2 exists and
        // slot 0 is not yet wiped.
        Result<std::string> open(const std::string& p, std::string_view pass,
                                 const std::string& name) override {
            ::raise(sig); // as if it came during the verification's key derivation
            return FakeBackend::open(p, pass, name);
        }
        Result<void> destroy_slot(const std::string& p, std::uint8_t slot) override {
            // Reads, appends and writes back, so several destroys would all be listed in order.
            test::write_file(record, test::read_file(record) + fmt::format("destroy {} ", slot));
            return FakeBackend::destroy_slot(p, slot);
        }
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        test::TempDir tmp;
        SignalledBackend b;
        b.sig = sig;
        b.record = tmp / "destroyed";
        b.slots = {{0, "boot"}};
        b.mapping_path = "/dev/null";
        // Runs in a forked child so the signal ends that process, not the test runner.
        test::Forked child([&] {
            auto out = rekey_with_backend(b, {.path = "/k", .retire = 0, .new_slot = 2}, "boot",
                                          "true", vl::process::system_runner());
            // Written only if rekey returns; the check that the file is missing shows the process
            // ended first.
            test::write_file(tmp / "returned", out ? "ok" : out.error().message());
        });
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(std::filesystem::exists(tmp / "returned"));
        // Slot 2, the added one, is destroyed, and slot 0 is never touched.
        EXPECT_EQ(test::read_file(b.record), "destroy 2 ") << "only the added slot, undone";
    }
}

// Inside work that defers termination itself, the rekey returns its error
// and leaves the ending to that work.
TEST(RekeyWithBackend, SignalInsideAnOuterScopeIsReturnedAsAnError) {
    test::TempDir tmp;
    // The whole scenario runs in the child; the outer DeferTermination holds the signal until the
    // lambda's scope ends.
    test::Forked child([&] {
        struct SignalledBackend : FakeBackend {
            Result<std::string> open(const std::string& p, std::string_view pass,
                                     const std::string& name) override {
                ::raise(SIGTERM);
                return FakeBackend::open(p, pass, name);
            }
        } b;
        b.slots = {{0, "boot"}};
        b.mapping_path = "/dev/null";
        signals::DeferTermination outer;
        auto out = rekey_with_backend(b, {.path = "/k", .retire = 0, .new_slot = 2}, "boot", "true",
                                      vl::process::system_runner());
        // Remaining slot numbers, space separated, for example "0 ".
        std::string slots;
        for (const auto& [slot, pass] : b.slots) {
            slots += std::to_string(slot) + " ";
        }
        // The report is written while the outer scope still defers the signal; the process then
        // ends with SIGTERM as that scope unwinds.
        test::write_file(tmp / "report",
                         (out ? std::string("ok") : out.error().message()) + "|" + slots);
    });
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The error names the signal, and only slot 0 remains: the added slot 2 was taken out before
    // rekey returned.
    EXPECT_EQ(test::read_file(tmp / "report"), "interrupted by SIGTERM|0 ");
}

} // namespace
} // namespace vl::keyfile
