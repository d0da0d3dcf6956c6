// Text and JSON forms of the slot outcome records.
#pragma once

#include <string>

#include "boot/slots.hpp"
#include "util/output.hpp"

namespace vl::boot {

Json to_json(const AbState& s);

Json to_json(const SlotInstallOutcome& o);
std::string render_text(const SlotInstallOutcome& o);

Json to_json(const StateChangeOutcome& o);
// One line, ending in a line feed.
std::string render_text(const StateChangeOutcome& o);

Json to_json(const SlotInfo& i);

Json to_json(const ListOutcome& o);
std::string render_text(const ListOutcome& o);

} // namespace vl::boot
