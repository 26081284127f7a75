// The findings of vardo-nand check and the changes of check --repair as records: a kind,
// where (a NAND path, a node, a block, a page, a title), and the line the text output
// prints. Text output stays one line each; --json prints the records.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/nandfs/flash.h"

namespace tools {

struct Finding {
    std::string kind;  // see kFindingKinds
    std::optional<std::string> path;
    std::optional<uint32_t> node;
    std::optional<uint32_t> block;
    std::optional<uint32_t> page;
    std::optional<uint64_t> titleId;
    std::string text;
};

// The path of each node of the newest metadata state that reads ("" for a free node or
// one that the root does not reach), for naming where a finding is. Empty when no state
// reads.
std::vector<std::string> nodePaths(nandfs::Flash& flash);

// A finding's line as a record. Its kind: "mount" (the image does not mount), "data" (a
// page of a file's data), "node" (a file or folder of the node table), "block" (an erase
// block of the block table), "title" (the title service's records), "leftover" (a file put
// stages under, left by an interrupted put), "repair" (what check
// --repair could not do), "statistics",
// "metadata" (the metadata pages, or power lost), "other" for a line no rule knows.
Finding classifyFinding(const std::string& text, const std::vector<std::string>& paths = {});

// A change of check --repair as a record; its kind is what was done, the line's first word
// ("dropped", "freed", "removed", "made", "finished", ...), and path the NAND path it names.
Finding classifyChange(const std::string& text);

// {"kind", "text"} and each of "path", "node", "block", "page", "titleId" that it has.
nlohmann::json findingJson(const Finding& finding);
nlohmann::json findingsJson(const std::vector<std::string>& lines,
                            const std::vector<std::string>& paths = {});
nlohmann::json changesJson(const std::vector<std::string>& lines);

}  // namespace tools
