// The structural rules a metadata state keeps on its flash.
#include <algorithm>
#include <set>

#include "sim/nandfs/metadata.h"

namespace nandfs {

// Checks a metadata state against its flash and returns one line per broken rule, or an empty list
// when none is broken. It first works out which blocks must be unusable and compares that with the
// allocation table. Then it walks the nodes, checking names, the way up to the root and each
// file's block chain, and notes an owner for the blocks it passes. The last pass needs that owner
// table complete, to find blocks in use that no chain reached. Nothing is changed in the state or
// the flash.
std::vector<std::string> validateState(const State& state, const Flash& flash,
                                       const std::vector<uint32_t>& metaBlocks) {
    std::vector<std::string> findings;
    const Geometry& g = flash.geometry();
    const uint32_t blockBytes = g.blockSize();
    auto node = [](size_t i) { return "node " + std::to_string(i); };
    // Everything below indexes fat by block number and reads node 0, so a mismatch here has to end
    // the check at once.
    if (state.fat.size() != g.blockCount || state.nodes.empty()) {
        findings.push_back("tables do not fit the flash geometry");
        return findings;
    }
    const Node& root = state.nodes[0];
    if (root.type != kNodeDir || root.parent != 0 || root.name[0] != 0) {
        findings.push_back("node 0 is not the root directory");
    }
    // Which blocks must be unusable.
    std::vector<bool> unusable(g.blockCount, false);
    for (uint32_t b : metaBlocks) {
        unusable[b] = true;
    }
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b)) {
            unusable[b] = true;
        }
        if (state.fat[b] == kFatBad) {
            if (unusable[b]) {
                findings.push_back("block " + std::to_string(b) +
                                   " marked grown bad but is factory bad or metadata");
            }
            continue;
        }
        bool marked = state.fat[b] == kFatUnusable;
        // Compared both ways: a data block marked unusable is lost space, and an unmarked bad or
        // metadata block could be taken for file data.
        if (marked != unusable[b]) {
            findings.push_back("block " + std::to_string(b) +
                               (marked ? " marked unusable but is a data block"
                                       : " is bad or metadata but not marked unusable"));
        }
    }
    std::vector<int64_t> owner(g.blockCount, -1);
    std::set<std::pair<uint32_t, std::string>> names;
    for (size_t i = 0; i < state.nodes.size(); i++) {
        const Node& n = state.nodes[i];
        if (n.type == kNodeFree) {
            continue;
        }
        // Skipped nodes claim no blocks, so a chain that such a node still heads turns up in the
        // last pass as owned by no file.
        if (n.type != kNodeFile && n.type != kNodeDir) {
            findings.push_back(node(i) + " has an unknown type");
            continue;
        }
        if (n.ownerAccess > 3 || n.groupAccess > 3 || n.otherAccess > 3) {
            findings.push_back(node(i) + " has an access value above 3");
        }
        if (i != 0) {
            if (!validName(n.nameString()) ||
                (n.nameString().size() < kNameMax && n.name[kNameMax - 1] != 0)) {
                findings.push_back(node(i) + " has an invalid name");
            }
            // Reachable from the root through directories, without a cycle?
            size_t up = i;
            size_t steps = 0;
            // The step limit ends a parent cycle. With 3 nodes where 1 and 2 are each other's
            // parent, steps reaches 4 and the node is reported.
            while (up != 0 && steps <= state.nodes.size()) {
                up = state.nodes[up].parent;
                if (up >= state.nodes.size() || state.nodes[up].type != kNodeDir) {
                    break;
                }
                steps++;
            }
            if (up != 0 || steps > state.nodes.size()) {
                findings.push_back(node(i) + " is not reachable from the root");
            }
            // The key pairs parent and name, so equal names in different directories pass.
            if (!names.insert({n.parent, n.nameString()}).second) {
                findings.push_back(node(i) + " repeats a name in its directory");
            }
        }
        if (n.type == kNodeDir) {
            if (n.size != 0 || n.head != kFatEnd || n.tailFrom != 0 || n.tailAt != 0) {
                findings.push_back(node(i) + " is a directory holding data");
            }
            continue;
        }
        // A moved tail: after its own start, and its last page still inside the block.
        if (n.tailFrom != 0 || n.tailAt != 0) {
            // Bytes used in the last block, 1 to blockBytes: an exactly full block gives
            // blockBytes, not 0.
            uint64_t inLast = n.size == 0 ? 0 : (uint64_t(n.size) - 1) % blockBytes + 1;
            uint64_t lastPage = inLast == 0 ? 0 : (inLast - 1) / g.pageSize;
            // With 64 pages of 2048 bytes per block, tailFrom 1 and tailAt 63, 4096 bytes in the
            // last block end at page 63 and pass; one byte more needs page 64 and fails.
            if (n.tailAt <= n.tailFrom || inLast == 0 || lastPage < n.tailFrom ||
                n.tailAt + (lastPage - n.tailFrom) >= g.pagesPerBlock) {
                findings.push_back(node(i) + " has an invalid tail mapping");
            }
        }
        // The file's chain: as long as its size needs, each block its own.
        uint64_t want = (uint64_t(n.size) + blockBytes - 1) / blockBytes;
        uint64_t have = 0;
        uint32_t b = n.head;
        // Going one block past want is enough to show a chain that is too long, and bounds the
        // walk.
        while (b != kFatEnd && have <= want) {
            if (b >= g.blockCount || unusable[b] || !blockInUse(state.fat[b])) {
                findings.push_back(node(i) + " chains into an invalid or free block");
                break;
            }
            // A chain that loops back meets its own block here, and the finding names the same
            // node twice.
            if (owner[b] >= 0) {
                findings.push_back("block " + std::to_string(b) + " owned twice (" +
                                   node(size_t(owner[b])) + ", " + node(i) + ")");
                break;
            }
            owner[b] = int64_t(i);
            have++;
            b = state.fat[b];
        }
        if (have != want) {
            findings.push_back(node(i) + " has " + std::to_string(have) + " blocks for " +
                               std::to_string(n.size) + " bytes");
        }
    }
    for (uint32_t b = 0; b < g.blockCount; b++) {
        uint32_t v = state.fat[b];
        if (owner[b] < 0 && blockInUse(v)) {
            findings.push_back("block " + std::to_string(b) + " in use but owned by no file");
        }
    }
    return findings;
}

}  // namespace nandfs
