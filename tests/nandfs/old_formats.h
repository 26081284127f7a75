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
    std::vector<uint8_t> payload = encodeCheckpoint(empty);
    uint32_t per = g.pageSize - kMetaHeaderBytes;
    uint32_t parts = uint32_t((payload.size() + per - 1) / per);
    for (uint32_t part = 0; part < parts; part++) {
        uint32_t len = std::min<uint32_t>(per, uint32_t(payload.size()) - part * per);
        auto page = buildMetaPage(g.pageSize, kMetaCheckpoint, uint8_t(part), uint8_t(parts),
                                  1 + part, &payload[part * per], len, version);
        EXPECT_EQ(programMetaPage(*flash, part, page), FlashResult::kOk);
        if (part + 1 == parts && version != kFormatVersionPlain) {
            EXPECT_EQ(programMetaPage(*flash, part + 1, page), FlashResult::kOk);
        }
    }
    return flash;
}

}  // namespace nandfs::test
