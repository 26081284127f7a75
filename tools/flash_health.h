// The health of an image's flash, as check reports it beside its findings: blocks that are
// bad, worn close to their endurance, or whose stored bits needed correcting (due for
// scrubbing). None of it is damage to the file system, which keeps working around them.
#pragma once
#include <vector>

#include "sim/nandfs/flash.h"
#include "tools/findings.h"

namespace tools {

// A block is reported worn once its erases reach this fraction of its endurance.
inline constexpr uint32_t kWornNumerator = 9, kWornDenominator = 10;

// One record per block, in block order: kind "factory-bad", "grown-bad", "worn" or "scrub"
// (with the first page that needed correcting). Reads every programmed page of the blocks
// in use three times (a stored fault reads the same each time; a read error does not).
std::vector<Finding> flashHealth(nandfs::Flash& flash);

}  // namespace tools
