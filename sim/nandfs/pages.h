// The spare area of a page as the file system writes it (formats 2 to 4): a 12-byte tag
// and the single-bit code of each 512-byte sector of the data (format 5: below).
//
//   @0  u32  CRC-32C of the data and of tag bytes 4-11 (after correction); in format 3 a
//            data page's also covers the number of the flash page it was written to, in
//            format 4 that and its block's allocation stamp
//   @4  u16  owning node (data pages; 0xffff on metadata pages)
//   @6  u32  the block's index in the file (0xffffffff on metadata pages)
//   @10 u8   logical page in the block (0xff on metadata pages)
//   @11 u8   kind: 'D' data, 'M' metadata
//   @12 4 bytes per sector: its code (ecc.h); the last sector's code also covers the tag
//   then, on a data page in format 4 where the spare area has room: u32 the allocation
//        stamp, also covered by the last sector's code
//   the rest 0xff
//
// Format 5 keeps a code per sector that mends several bits (sector_code.h):
//   @0  u32  CRC-32C of the data and of spare bytes 4-15; on a data page continued over
//            the number of the flash page it was written to
//   @4  owning node, file block, logical page and kind as above (8 bytes)
//   @12 u32  the block's allocation stamp on a data page; 0xffffffff on metadata pages
//   @16 the code of each sector, strongCodeBytes(g) bytes each, in order; the last
//       sector's code covers its 512 bytes and spare bytes 0-15 (a run of 528 bytes)
//   the rest 0xff
#pragma once
#include <cstdint>

#include "sim/nandfs/flash.h"

namespace nandfs {

constexpr uint32_t kPageTagBytes = 12;

enum PageKind : uint8_t { kPageData = 0x44, kPageMeta = 0x4d };

struct PageTag {
    uint8_t kind = kPageMeta;
    uint16_t node = 0xffff;
    uint32_t fileBlock = 0xffffffff;
    uint8_t page = 0xff;
};

// Spare bytes a page of this geometry needs for its tag and code.
uint32_t spareBytesNeeded(const Geometry& g);
constexpr uint32_t kStampBytes = 4;
// True when a data page of this geometry has room for its allocation stamp after the codes.
bool stampStored(const Geometry& g);

// What a data page is bound to besides its contents: the flash page it was written to
// (format 3 on) and the allocation stamp of its block (format 4), which names the version
// of the block within its erase cycles. A page read anywhere else, or under another
// stamp, fails its checksum.
struct PageBinding {
    uint32_t place = 0;
    bool stamped = false;
    uint32_t stamp = 0;
    // On a read: take the stamp the page carries (where stampStored) instead of stamp;
    // openPage reports it in PageCheck::stamp.
    bool stampFromSpare = false;
    // Format 5: the multi-bit sector codes and the spare layout that goes with them.
    bool strong = false;
};

// Format 5: the design strength of each sector's code in this geometry (it corrects one
// bit fewer, see sector_code.h), 0 when the spare area has no room for the weakest one
// format 5 takes (kMinStrongStrength).
constexpr uint32_t kMinStrongStrength = 4;
constexpr uint32_t kStrongSpareHead = 16;  // checksum, tag and stamp
uint32_t strongStrength(const Geometry& g);
// The bytes of each sector's code in format 5.
uint32_t strongCodeBytes(const Geometry& g);

// Fills spare (spareSize bytes) for data (pageSize bytes) with the tag and the code; all
// ones when the spare area has no room for them. A place (the flash page the page goes
// to) binds it to that page: read anywhere else, its checksum fails. A valid page copied
// or left over from an older version of the block thus never reads as the current one.
void sealPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
              const uint32_t* place = nullptr);
void sealPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
              const PageBinding& binding);

// What reading one page found.
struct PageCheck {
    bool intact = false;         // the data and tag are right (after any correction)
    uint32_t corrected = 0;      // bits corrected
    bool uncorrectable = false;  // a sector had more flipped bits than the code mends
    uint32_t stamp = 0;          // with PageBinding::stampFromSpare: the stamp it carries
};

// Checks a page read from flash, correcting single flipped bits per sector in data and
// spare in place. intact only when every sector was correctable and the CRC agrees (never
// when the spare area has no room for a code). place: as sealPage was given it.
PageCheck openPage(const Geometry& g, uint8_t* data, uint8_t* spare,
                   const uint32_t* place = nullptr);
PageCheck openPage(const Geometry& g, uint8_t* data, uint8_t* spare, const PageBinding& binding);

// Format 5 metadata pages: sealed and opened with the multi-bit codes, bound to nothing.
void sealStrongPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare);
PageCheck openStrongPage(const Geometry& g, uint8_t* data, uint8_t* spare);

PageTag pageTag(const uint8_t* spare);

// After a read needed correcting: true when the fault is in the stored bits, not in the
// read -- two more reads come back the same and still need correcting.
// strong: the page is of format 5.
bool storedBitsFlipped(Flash& flash, uint32_t page, bool strong = false);

}  // namespace nandfs
