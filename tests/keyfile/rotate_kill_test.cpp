// Rotations killed with SIGKILL at every step, on a container file and LUKS1
// loop devices of the test's own with the library backend: what a killed run
// leaves (a disk slot no container key opens, the old key still enrolled
// after the payload changed), and that the next rotation reports it,
// finishes or undoes it, so that every disk opens with the container's key
// alone. Nothing of a killed run is left in /run, /dev/shm or /tmp.
#include <csignal>

#include <gtest/gtest.h>

#include "keyfile/enroll_fixture.hpp"
#include "keyfile/intent.hpp"
#include "keyfile/luks_tools.hpp"
#include "keyfile/rotate.hpp"
#include "support/fake_runner.hpp"
#include "support/forked.hpp"
#include "support/loopdev.hpp"
#include "util/runner.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

std::string_view secret(std::span<const std::uint8_t> key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The library backend, ending the process with SIGKILL before (or after)
// its `kill_at`-th call.
class KillingBackend : public test::QuickFfiBackend {
  public:
    KillingBackend(int kill_at, bool after) : m_kill_at(kill_at), m_after(after) {}

    template <class F> auto step(F&& call) {
        const int n = ++m_calls;
        if (n == m_kill_at && !m_after) {
            ::raise(SIGKILL);
        }
        auto result = call();
        if (n == m_kill_at && m_after) {
            ::raise(SIGKILL);
        }
        return result;
    }
    Result<DataDisk> data_disk(const std::string& d) override {
        return step([&] { return QuickFfiBackend::data_disk(d); });
    }
    Result<Key> read_payload(const std::string& p, std::string_view pass) override {
        return step([&] { return QuickFfiBackend::read_payload(p, pass); });
    }
    Result<void> write_payload(const std::string& p, std::string_view pass,
                               std::span<const std::uint8_t> key) override {
        return step([&] { return QuickFfiBackend::write_payload(p, pass, key); });
    }
    Result<std::optional<std::uint8_t>> slot_of_key(const std::string& d,
                                                    std::span<const std::uint8_t> key) override {
        return step([&] { return QuickFfiBackend::slot_of_key(d, key); });
    }
    Result<std::uint8_t> add_key(const std::string& d, std::span<const std::uint8_t> current,
                                 std::span<const std::uint8_t> fresh) override {
        return step([&] { return QuickFfiBackend::add_key(d, current, fresh); });
    }
    Result<void> destroy_slot(const std::string& d, std::uint8_t slot) override {
        return step([&] { return QuickFfiBackend::destroy_slot(d, slot); });
    }
    int calls() const { return m_calls; }

  private:
    int m_kill_at;
    bool m_after;
    int m_calls = 0;
};

// Files named like staged keys in the machine's staging directories.
std::size_t staged_anywhere() {
    std::size_t n = 0;
    for (const char* d : {"/run", "/dev/shm", "/tmp"}) {
        n += test::staged_files(d).size();
    }
    return n;
}

struct KillLab {
    test::TempDir tmp;
    std::string why;
    std::optional<test::LoopDevice> d1 = test::LoopDevice::scratch(tmp / "d1.img", 4u << 20, why);
    std::optional<test::LoopDevice> d2 = test::LoopDevice::scratch(tmp / "d2.img", 4u << 20, why);
    std::string container = (tmp / "keyfile.luks").string();
    std::string state = (tmp / "state").string();
    test::QuickFfiBackend backend;
    Key first;

    std::vector<std::string> disks() const { return {d1->node(), d2->node()}; }
    // A fresh container whose payload `first` is the only key of both disks.
    void reset() {
        fs::remove(container);
        fs::remove_all(state);
        test::make_blank(container);
        ASSERT_TRUE(backend.format_and_add_first_key(container, test::fast_params(), "daily"));
        first = *generate_key();
        ASSERT_TRUE(backend.write_payload(container, "daily", first.span()));
        for (const auto& d : disks()) {
            auto made =
                backend.format_and_add_first_key(d, test::fast_params(), secret(first.span()));
            ASSERT_TRUE(made) << made.error().message();
        }
    }
    Result<RotateOutcome> rotate(Backend& b) {
        return keyfile_rotate_with_backend(
            b, {.path = container, .passphrase = "daily", .disks = disks()},
            {.state_dir = state, .luks_devices = disks()}, process::system_runner());
    }
    // What the disks hold against the container's key now.
    struct Faults {
        int orphan_slots = 0; // slots the container's key does not open
        int old_key_left = 0; // disks the first key still opens after the payload changed
        int not_openable = 0; // disks the container's key does not open
    };
    Faults faults() {
        Faults f;
        auto payload = backend.read_payload(container, "daily");
        EXPECT_TRUE(payload) << payload.error().message();
        const bool changed = payload->bytes != first.bytes;
        for (const auto& d : disks()) {
            auto info = backend.data_disk(d);
            auto opens = backend.slot_of_key(d, payload->span());
            if (!opens || !*opens) {
                ++f.not_openable;
                continue;
            }
            f.orphan_slots += static_cast<int>(info->occupied.size()) - 1;
            auto old = backend.slot_of_key(d, first.span());
            if (changed && old && *old) {
                ++f.old_key_left;
            }
        }
        return f;
    }
};

TEST(RotateKilled, AtEveryStepTheNextRunReportsAndHeals) {
    SKIP_WITHOUT_CRYPTSETUP();
    KillLab lab;
    if (!lab.d1 || !lab.d2) {
        GTEST_SKIP() << "no loop device: " << lab.why;
    }
    // How many backend calls a whole rotation makes.
    lab.reset();
    KillingBackend counting(0, false);
    ASSERT_TRUE(lab.rotate(counting));
    const int steps = counting.calls();
    ASSERT_GE(steps, 10);

    const std::size_t staged_before = staged_anywhere();
    int killed = 0;
    int with_orphans = 0;
    int with_old_key = 0;
    int with_record = 0;
    for (int at = 1; at <= steps; ++at) {
        for (bool after : {false, true}) {
            SCOPED_TRACE(fmt::format("SIGKILL {} backend call {}", after ? "after" : "before", at));
            lab.reset();
            test::Forked child([&] {
                KillingBackend b(at, after);
                (void)lab.rotate(b);
            });
            int status = child.wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            ++killed;
            EXPECT_EQ(staged_anywhere(), staged_before) << "no key is left in a file";
            const auto left = lab.faults();
            EXPECT_EQ(left.not_openable, 0) << "every disk opens from the container at all times";
            with_orphans += left.orphan_slots > 0 ? 1 : 0;
            with_old_key += left.old_key_left > 0 ? 1 : 0;
            auto record = read_intent(lab.state);
            ASSERT_TRUE(record) << record.error().message();
            if (*record) {
                ++with_record;
                const auto lines = describe_rotation_left(lab.backend, **record);
                ASSERT_EQ(lines.size(), 2u);
                EXPECT_TRUE(lines[0].starts_with(lab.d1->node() + ": ")) << lines[0];
                EXPECT_TRUE(lines[1].starts_with(lab.d2->node() + ": ")) << lines[1];
            } else {
                EXPECT_EQ(left.orphan_slots + left.old_key_left, 0)
                    << "a change is never made without a record";
            }
            // The next run finishes or undoes what was left, then rotates.
            auto next = lab.rotate(lab.backend);
            ASSERT_TRUE(next) << next.error().message();
            const auto healed = lab.faults();
            EXPECT_EQ(healed.orphan_slots, 0);
            EXPECT_EQ(healed.old_key_left, 0);
            EXPECT_EQ(healed.not_openable, 0);
            auto gone = read_intent(lab.state);
            EXPECT_TRUE(gone && !*gone);
        }
    }
    EXPECT_EQ(killed, 2 * steps);
    // The kills reached the states that a rotation without its record left
    // standing: extra slots on disks, and the old key still enrolled after
    // the payload changed.
    EXPECT_GT(with_orphans, 0);
    EXPECT_GT(with_old_key, 0);
    EXPECT_GT(with_record, 0);
}

// A LUKS loop device that is not named but opens with the container's key is
// found and refused before anything changes, dry run or not; named, it is
// rotated with the others. The devices checked are the test's own.
TEST(RotateUnnamed, RealLoopDeviceWithTheKeyIsRefused) {
    SKIP_WITHOUT_CRYPTSETUP();
    KillLab lab;
    if (!lab.d1 || !lab.d2) {
        GTEST_SKIP() << "no loop device: " << lab.why;
    }
    lab.reset();
    std::string why;
    auto d3 = test::LoopDevice::scratch(lab.tmp / "d3.img", 4u << 20, why);
    auto d4 = test::LoopDevice::scratch(lab.tmp / "d4.img", 4u << 20, why);
    ASSERT_TRUE(d3 && d4) << why;
    ASSERT_TRUE(lab.backend.format_and_add_first_key(d3->node(), test::fast_params(),
                                                     secret(lab.first.span())));
    ASSERT_TRUE(lab.backend.format_and_add_first_key(d4->node(), test::fast_params(), "other"));
    const std::vector<std::string> machine{lab.d1->node(), lab.d2->node(), d3->node(), d4->node()};
    const std::string before = test::luks_dump(lab.d1->node()) + test::luks_dump(d3->node());
    for (bool dry : {true, false}) {
        test::Changes changes(dry);
        auto out = keyfile_rotate_with_backend(
            lab.backend, {.path = lab.container, .passphrase = "daily", .disks = lab.disks()},
            {.state_dir = lab.state, .luks_devices = machine}, changes.runner());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(),
                  "also enrolled with this key: " + d3->node() + "; name it with --disk");
    }
    EXPECT_EQ(test::luks_dump(lab.d1->node()) + test::luks_dump(d3->node()), before);
    EXPECT_EQ(lab.backend.read_payload(lab.container, "daily")->bytes, lab.first.bytes);
    auto named = keyfile_rotate_with_backend(
        lab.backend,
        {.path = lab.container,
         .passphrase = "daily",
         .disks = {lab.d1->node(), lab.d2->node(), d3->node()}},
        {.state_dir = lab.state, .luks_devices = machine}, process::system_runner());
    ASSERT_TRUE(named) << named.error().message();
    auto now = lab.backend.read_payload(lab.container, "daily");
    for (const auto& d : {lab.d1->node(), lab.d2->node(), d3->node()}) {
        EXPECT_TRUE(lab.backend.slot_of_key(d, now->span()).value()) << d;
        EXPECT_FALSE(lab.backend.slot_of_key(d, lab.first.span()).value()) << d;
    }
}

} // namespace
} // namespace vl::keyfile
