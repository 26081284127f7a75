// Format 1 metadata pages carry no code in their spare area: the page header alone (its
// magic, its format number, its payload length and its checksum) decides whether a page
// is metadata. A commit whose page header breaks any of these is not taken: the mount
// goes back to the state before it.
#include <gtest/gtest.h>

#include <functional>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"
#include "tests/nandfs/old_formats.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// The header's checksum over its first 24 bytes and the payload, as written.
void resealHeader(std::vector<uint8_t>& page) {
    uint32_t len = load32(&page[16]);
    uint32_t crc = checksum(page.data(), 24);
    crc = checksum(page.data() + kMetaHeaderBytes, len, crc);
    store32(&page[24], crc);
}

TEST(OldFormatHeader, AFormat1CommitWhoseHeaderIsWrongIsNotTaken) {
    const Geometry g = smallGeometry();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool taken;  // the page is still a valid header
    };
    const Case cases[] = {
        {"as written", [](std::vector<uint8_t>&) {}, true},
        {"one bit of the magic", [](std::vector<uint8_t>& p) { p[0] ^= 0x01; }, false},
        // Well-formed but for the magic: only the magic tells it.
        {"one bit of the magic, sealed again",
         [](std::vector<uint8_t>& p) {
             p[0] ^= 0x01;
             resealHeader(p);
         },
         false},
        {"format number 2, sealed again",
         [](std::vector<uint8_t>& p) {
             p[7] = kFormatVersionCoded;
             resealHeader(p);
         },
         false},
        {"format number 0, sealed again",
         [](std::vector<uint8_t>& p) {
             p[7] = 0;
             resealHeader(p);
         },
         false},
        {"one bit of the payload", [](std::vector<uint8_t>& p) { p[kMetaHeaderBytes] ^= 0x10; },
         false},
        {"one bit of the checksum", [](std::vector<uint8_t>& p) { p[24] ^= 0x80; }, false},
        // A length one past the page: refused before a byte past the page is read.
        {"a length one past the page",
         [&](std::vector<uint8_t>& p) { store32(&p[16], g.pageSize - kMetaHeaderBytes + 1); },
         false},
        {"a length far past the page",
         [](std::vector<uint8_t>& p) { store32(&p[16], 0xfffffff0u); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<Flash> flash = emptyImageOfFormat(kFormatVersionPlain, g);
        std::vector<RawPage> before;
        const std::vector<uint32_t> meta = metadataBlocks(*flash);
        {
            auto fs = remount(flash);
            ASSERT_TRUE(fs);
            ASSERT_EQ(fs->formatVersion(), kFormatVersionPlain);
            ASSERT_EQ(fs->createDir(kRoot, "/kept", access(3, 3, 3)), kOk);
            for (uint32_t b : meta) {
                for (uint32_t p = b * g.pagesPerBlock; p < (b + 1) * g.pagesPerBlock; p++) {
                    before.push_back(readRaw(*flash, p));
                }
            }
            ASSERT_EQ(fs->createDir(kRoot, "/last", access(3, 3, 3)), kOk);
        }
        // The page the last commit programmed.
        uint32_t commit = UINT32_MAX;
        size_t k = 0;
        for (uint32_t b : meta) {
            for (uint32_t p = b * g.pagesPerBlock; p < (b + 1) * g.pagesPerBlock; p++, k++) {
                if (before[k].erased && !readRaw(*flash, p).erased && commit == UINT32_MAX) {
                    commit = p;
                }
            }
        }
        ASSERT_NE(commit, UINT32_MAX);
        RawPage page = readRaw(*flash, commit);
        ASSERT_TRUE(std::all_of(page.spare.begin(), page.spare.end(), [](uint8_t x) {
            return x == 0xff;
        })) << "a format 1 page has no code in its spare area";
        c.damage(page.data);
        overwrite(*flash, commit, page);

        auto fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->formatVersion(), kFormatVersionPlain);
        Attr attr;
        EXPECT_EQ(fs->getAttr(kRoot, "/kept", attr), kOk);
        EXPECT_EQ(fs->getAttr(kRoot, "/last", attr), c.taken ? kOk : kErrNotFound);
    }
}

}  // namespace
}  // namespace nandfs
