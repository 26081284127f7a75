// Images as older formats of the file system wrote them, for the tests that must open
// them (the file system's own and the tools').
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"

namespace nandfs::test {

// An empty file system laid on a fresh flash as the format numbered version wrote it:
// the checkpoint in that format's layout, its last part twice from format 2 on.
inline std::shared_ptr<Flash> emptyImageOfFormat(uint8_t version, const Geometry& geometry) {
    auto flash = std::shared_ptr<Flash>(Flash::createInMemory(geometry, {}));
    const Geometry& g = flash->geometry();
    State empty;
    empty.nodes.assign(64, Node{});
    empty.nodes[0].type = kNodeDir;
    empty.nodes[0].ownerAccess = empty.nodes[0].groupAccess = empty.nodes[0].otherAccess = 3;
    empty.fat.assign(g.blockCount, kFatFree);
    for (uint32_t b : metadataBlocks(*flash)) {
        empty.fat[b] = kFatUnusable;
    }
    auto pages = buildCheckpoint(g.pageSize, empty, 1, version);
    for (uint32_t part = 0; part < pages.size(); part++) {
        EXPECT_EQ(programMetaPage(*flash, part, pages[part]), FlashResult::kOk);
        if (part + 1 == pages.size() && version != kFormatVersionPlain) {
            EXPECT_EQ(programMetaPage(*flash, part + 1, pages[part]), FlashResult::kOk);
        }
    }
    return flash;
}

}  // namespace nandfs::test
