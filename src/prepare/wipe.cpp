#include "prepare/wipe.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace vl::prepare {

namespace {

constexpr std::string_view k_target = "vorlune::install::wipe";

} // namespace

Result<WipeOutcome> wipe_disks(const std::vector<std::string>& disks, bool dry_run) {
    if (disks.empty()) {
        return fail("no disks to wipe");
    }
    WipeOutcome out;
    for (const auto& dev : disks) {
        TRY(run_wipe_step("sgdisk", {"--zap-all", dev}, dry_run));
        TRY(run_wipe_step("wipefs", {"--all", "--force", dev}, dry_run));
        out.wiped.push_back(dev);
    }
    out.dry_run = dry_run;
    return out;
}

Result<void> run_wipe_step(const std::string& program, const std::vector<std::string>& args,
                     bool dry_run) {
    if (dry_run) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        LOG_INFO(k_target, "[dry-run] {}", text::lossy_utf8(process::join(argv)));
        return {};
    }
    process::Command cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto ran = process::run(cmd);
    if (!ran) {
        return fail("{}", ran.error().describe(program));
    }
    if (!ran->success()) {
        return fail("{} failed (exit {}): {}", program, ran->status.code_or_minus1(),
                    text::trim(text::lossy_utf8(ran->err)));
    }
    return {};
}

Json to_json(const WipeOutcome& o) {
    Json j = Json::object();
    j["wiped"] = o.wiped;
    j["dry_run"] = o.dry_run;
    return j;
}

std::string render_text(const WipeOutcome& o) {
    std::string out = fmt::format("wiped {} disk(s)\n", o.wiped.size());
    for (const auto& disk : o.wiped) {
        out += fmt::format("  {}\n", text::lossy_utf8(disk));
    }
    if (o.dry_run) {
        out += "(dry-run; no commands executed)\n";
    }
    return out;
}

} // namespace vl::prepare
