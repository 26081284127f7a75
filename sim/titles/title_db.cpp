/*
 * Lists, reads and deletes the titles, tickets and contents stored on the NAND, and finishes
 * imports that were committed but not yet moved into place. Listings and lookups read the
 * directories and files anew on each call; what stays in memory here is the table of open content
 * files, keyed by handles that are separate from file-system descriptors. boot() comes first,
 * since it makes the top directories and settles leftover staging through rollForward(), which the
 * import code also runs. Files that must change whole are written under a temporary name and then
 * renamed over the old one.
 */
#include "sim/titles/title_db.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/endian.h"
#include "sim/titles/title_store.h"

namespace titles {

using namespace store;

// The two halves of the ID become two directory levels: 0x0000000100000002 lives in
// /title/00000001/00000002. The listing methods rebuild IDs from these names, so both sides must
// keep the same form.
std::string titleDir(uint64_t id) {
    return "/title/" + upper(id) + "/" + lower(id);
}
std::string contentDir(uint64_t id) {
    return titleDir(id) + "/content";
}
std::string dataDir(uint64_t id) {
    return titleDir(id) + "/data";
}
std::string tmdPath(uint64_t id) {
    return contentDir(id) + "/title.tmd";
}
std::string contentPath(uint64_t id, uint32_t cid) {
    return contentDir(id) + "/" + hex8(cid) + ".app";
}
std::string ticketPath(uint64_t id) {
    return "/ticket/" + upper(id) + "/" + lower(id) + ".tik";
}
std::string metaPath(uint64_t id) {
    return "/meta/" + upper(id) + "/" + lower(id) + "/title.met";
}
std::string extensionPath(uint64_t id) {
    return "/sys/tkx/" + upper(id) + "/" + lower(id) + ".tkx";
}

// The fields fill the 32 bytes without a gap, the last being 8 bytes at offset 24. The content
// count is cut to 16 bits.
Bytes encodeTitleMeta(const Tmd& tmd) {
    Bytes m(32, 0);
    setBe32(m.data() + 0, kMetaMagic);
    setBe32(m.data() + 4, 1);
    setBe64(m.data() + 8, tmd.titleId);
    setBe16(m.data() + 16, tmd.titleVersion);
    setBe16(m.data() + 18, uint16_t(tmd.contents.size()));
    setBe32(m.data() + 20, tmd.titleType);
    setBe64(m.data() + 24, tmd.sysVersion);
    return m;
}

TitleDatabase::TitleDatabase(nandfs::FileSystem& fs, uint32_t deviceId)
    : fs_(fs), deviceId_(deviceId) {}

// Staged files are closed but stay on the NAND; without a commit record the next rollForward()
// discards them. A ticket still held in memory is not stored here.
TitleDatabase::~TitleDatabase() {
    dropImport();
    for (auto& [h, r] : readers_) {
        (void)fs_.close(r.fd);
    }
}

// Parents must stand before their children in the list. A directory that exists already counts as
// made, which lets rollForward() repeat its steps; the first other error stops the loop and leaves
// the earlier directories in place.
int32_t TitleDatabase::ensureDirs(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        int32_t rc = fs_.createDir(kSystem, p, nandfs::Attr{});
        if (rc != 0 && rc != nandfs::kErrExists) {
            return rc;
        }
    }
    return 0;
}

int32_t TitleDatabase::boot() {
    int32_t rc = ensureDirs({"/title", "/ticket", "/meta", "/tmp", "/sys", "/sys/tkx"});
    if (rc != 0) {
        return rc;
    }
    rc = rollForward();
    if (rc != 0) {
        return rc;
    }
    // A temporary file found here was never renamed, so the ticket or extension file it was meant
    // to replace is still the old, whole one.
    rc = removeIfThere(fs_, kTicketNew);
    return rc != 0 ? rc : removeIfThere(fs_, kExtNew);
}

// With a commit record the staged title is complete: move it into place, step by step,
// each step safe to repeat. Without one the staging is thrown away.
int32_t TitleDatabase::rollForward() {
    Bytes marker;
    int32_t rc = readWhole(fs_, kCommit, marker);
    // The size is tested before the magic is read, so a short record is never read past its end. A
    // damaged record counts as none, but a read that fails for another reason returns below and
    // leaves the staging alone.
    if (rc == nandfs::kErrNotFound ||
        (rc == 0 && (marker.size() != 16 || be32(marker.data()) != kCommitMagic))) {
        return removeIfThere(fs_, kStage);
    }
    if (rc != 0) {
        return rc;
    }
    uint64_t id = be64(marker.data() + 8);
    std::string u = "/" + upper(id), l = u + "/" + lower(id);
    rc = ensureDirs({"/title", "/title" + u, "/title" + l, dataDir(id)});
    // The staged folder's presence tells whether this step is still to do. On a repeat after the
    // rename it is gone, so the content just installed is not removed. The title's data directory
    // is outside this swap and survives an update.
    if (rc == 0 && exists(fs_, kStageContent)) {
        rc = removeIfThere(fs_, contentDir(id));
        if (rc == 0) {
            rc = fs_.rename(kSystem, kStageContent, contentDir(id));
        }
    }
    // No removal is needed first, as the rename replaces the old file. Tickets of the same title
    // with other IDs are kept because stageTicket() copied them into the staged file.
    if (rc == 0 && exists(fs_, kStageTicket)) {
        rc = ensureDirs({"/ticket", "/ticket" + u});
        if (rc == 0) {
            rc = fs_.rename(kSystem, kStageTicket, ticketPath(id));
        }
    }
    if (rc == 0 && exists(fs_, kStageMeta)) {
        rc = ensureDirs({"/meta", "/meta" + u, "/meta" + l});
        if (rc == 0) {
            rc = fs_.rename(kSystem, kStageMeta, metaPath(id));
        }
    }
    // An error leaves the commit record and the pieces not yet moved, so that a later call can go
    // on from there.
    return rc != 0 ? rc : removeIfThere(fs_, kStage);
}

int32_t TitleDatabase::listTitles(std::vector<uint64_t>& ids) {
    ids.clear();
    std::vector<std::string> groups;
    int32_t rc = fs_.readDir(kSystem, "/title", groups);
    if (rc != 0) {
        return rc;
    }
    for (const std::string& g : groups) {
        uint32_t u;
        std::vector<std::string> names;
        // A group that is not eight hex digits or cannot be read is skipped, so one bad entry does
        // not hide the other titles.
        if (!parseHex8(g, u) || fs_.readDir(kSystem, "/title/" + g, names) != 0) {
            continue;
        }
        for (const std::string& n : names) {
            uint32_t l;
            if (parseHex8(n, l)) {
                // The cast comes before the shift because u has only 32 bits: groups 00000001 and
                // 00000002 give 0x0000000100000002.
                ids.push_back(uint64_t(u) << 32 | l);
            }
        }
    }
    return 0;
}

int32_t TitleDatabase::listContentsOnNand(uint64_t id, std::vector<uint32_t>& out) {
    out.clear();
    std::vector<std::string> names;
    int32_t rc = fs_.readDir(kSystem, contentDir(id), names);
    if (rc != 0) {
        return rc;
    }
    Bytes raw;
    Tmd tmd;
    DecodeError err;
    // A TMD that is there but does not decode is treated like a missing one, and the content files
    // themselves are listed.
    bool haveTmd = readWhole(fs_, tmdPath(id), raw) == 0 && decodeTmd(raw, tmd, err);
    std::vector<uint32_t> present;
    for (const std::string& n : names) {
        uint32_t cid;
        if (parseAppName(n, cid)) {
            present.push_back(cid);
        }
    }
    if (!haveTmd) {
        if (present.empty()) {
            return nandfs::kErrNotFound;
        }
        out = present;
        return 0;
    }
    // The result follows the TMD's order and leaves out files it does not name. With a good TMD
    // and no content files the list is empty and the call still succeeds.
    for (const ContentRecord& c : tmd.contents) {
        if (std::find(present.begin(), present.end(), c.contentId) != present.end()) {
            out.push_back(c.contentId);
        }
    }
    return 0;
}

int32_t TitleDatabase::readTmd(uint64_t id, Bytes& raw) {
    int32_t rc = readWhole(fs_, tmdPath(id), raw);
    if (rc != 0) {
        return rc;
    }
    Tmd tmd;
    DecodeError err;
    // On kErrBadRecord raw already holds the bytes that did not decode.
    return decodeTmd(raw, tmd, err) ? 0 : kErrBadRecord;
}

int32_t TitleDatabase::readTickets(uint64_t id, std::vector<Bytes>& records) {
    records.clear();
    Bytes raw;
    int32_t rc = readWhole(fs_, ticketPath(id), raw);
    if (rc != 0) {
        return rc;
    }
    // The file is plain records end to end, and a tail shorter than a record is ignored: 1400
    // bytes give records at 0 and 676, and the last 48 bytes are dropped.
    for (size_t off = 0; off + kTicketSize <= raw.size(); off += kTicketSize) {
        records.emplace_back(raw.begin() + off, raw.begin() + off + kTicketSize);
    }
    return 0;
}

int32_t TitleDatabase::readTicket(uint64_t id, uint64_t ticketId, Bytes& out) {
    std::vector<Bytes> records;
    int32_t rc = readTickets(id, records);
    if (rc != 0) {
        return rc;
    }
    for (const Bytes& r : records) {
        if (be64(r.data() + tikoff::ticketId) != ticketId) {
            continue;
        }
        out = r;
        // Format 0 records are returned without looking for an extension. For the others, a
        // missing extension file or entry is no error: the caller gets the bare record.
        if (r[tikoff::formatVersion] != 0) {
            Bytes side;
            if (readWhole(fs_, extensionPath(id), side) == 0) {
                for (const ExtEntry& e : decodeExtensions(side)) {
                    if (e.ticketId == ticketId) {
                        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
                        break;
                    }
                }
            }
        }
        return 0;
    }
    return nandfs::kErrNotFound;
}

int32_t TitleDatabase::listOwnedTitles(std::vector<uint64_t>& ids) {
    ids.clear();
    std::vector<std::string> groups;
    int32_t rc = fs_.readDir(kSystem, "/ticket", groups);
    if (rc != 0) {
        return rc;
    }
    for (const std::string& g : groups) {
        uint32_t u;
        std::vector<std::string> names;
        if (!parseHex8(g, u) || fs_.readDir(kSystem, "/ticket/" + g, names) != 0) {
            continue;
        }
        for (const std::string& n : names) {
            uint32_t l;
            // The length test must come first, since compare throws when its start lies past the
            // end of the name. A title listed here need not be installed.
            if (n.size() == 12 && n.compare(8, 4, ".tik") == 0 && parseHex8(n.substr(0, 8), l)) {
                ids.push_back(uint64_t(u) << 32 | l);
            }
        }
    }
    return 0;
}

int32_t TitleDatabase::deleteTitle(uint64_t id) {
    int32_t rc = fs_.remove(kSystem, titleDir(id));
    // Not found is kept in rc for now, because the title may exist only as a committed import
    // still in staging.
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    // A committed import of the title that a failure left unfinished would come back at
    // the next start: it goes too, after the folder, so that a cut between them leaves
    // the committed version.
    uint64_t committed = 0;
    // While an import is open the staging belongs to it and must stay.
    if (!import_ && committedTitle(fs_, committed) && committed == id) {
        int32_t staged = removeIfThere(fs_, kStage);
        if (staged != 0) {
            return staged;
        }
        // Removing the committed staging counts as deleting the title, even if its folder was
        // absent.
        rc = 0;
    }
    if (rc != 0) {
        return rc;
    }
    return removeIfEmpty(fs_, "/title/" + upper(id));
}

int32_t TitleDatabase::deleteTicket(uint64_t id, uint64_t ticketId) {
    std::vector<Bytes> records;
    int32_t rc = readTickets(id, records);
    if (rc != 0) {
        return rc;
    }
    Bytes keep;
    bool found = false;
    for (const Bytes& r : records) {
        if (be64(r.data() + tikoff::ticketId) == ticketId) {
            found = true;
        } else {
            keep.insert(keep.end(), r.begin(), r.end());
        }
    }
    if (!found) {
        return nandfs::kErrNotFound;
    }
    // The last ticket takes the file with it, and the group directory if that is now empty.
    // Otherwise the remaining records go through a temporary file, so a cut leaves either the old
    // file or the new one.
    if (keep.empty()) {
        rc = fs_.remove(kSystem, ticketPath(id));
        if (rc == 0) {
            rc = removeIfEmpty(fs_, "/ticket/" + upper(id));
        }
    } else {
        rc = writeWhole(fs_, kTicketNew, keep);
        if (rc == 0) {
            rc = fs_.rename(kSystem, kTicketNew, ticketPath(id));
        }
    }
    if (rc != 0) {
        return rc;
    }
    // Its extension, if one is stored.
    Bytes side;
    // The ticket is already gone at this point. A cut before the extension follows leaves an entry
    // that readTicket() does not reach, as it looks for the record first.
    if (readWhole(fs_, extensionPath(id), side) != 0) {
        return 0;
    }
    std::vector<ExtEntry> entries = decodeExtensions(side);
    size_t before = entries.size();
    std::erase_if(entries, [&](const ExtEntry& e) { return e.ticketId == ticketId; });
    if (entries.size() == before) {
        return 0;
    }
    if (entries.empty()) {
        return fs_.remove(kSystem, extensionPath(id));
    }
    rc = writeWhole(fs_, kExtNew, encodeExtensions(entries));
    return rc != 0 ? rc : fs_.rename(kSystem, kExtNew, extensionPath(id));
}

// A null contentId means all content files. That loop stops at the first failure, with the earlier
// files already removed.
int32_t TitleDatabase::deleteContents(uint64_t id, const uint32_t* contentId) {
    if (contentId != nullptr) {
        return fs_.remove(kSystem, contentPath(id, *contentId));
    }
    std::vector<std::string> names;
    int32_t rc = fs_.readDir(kSystem, contentDir(id), names);
    if (rc != 0) {
        return rc;
    }
    for (const std::string& n : names) {
        uint32_t cid;
        if (parseAppName(n, cid)) {
            rc = fs_.remove(kSystem, contentPath(id, cid));
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

int32_t TitleDatabase::openContent(uint64_t id, uint16_t index) {
    Bytes raw;
    Tmd tmd;
    DecodeError err;
    int32_t rc = readWhole(fs_, tmdPath(id), raw);
    if (rc != 0) {
        return rc;
    }
    if (!decodeTmd(raw, tmd, err)) {
        return kErrBadRecord;
    }
    for (const ContentRecord& c : tmd.contents) {
        // The index is the record's own field, not its position in the TMD. This lookup needs a
        // TMD that decodes; openContentById() does not.
        if (c.index == index) {
            return openContentById(id, c.contentId);
        }
    }
    return nandfs::kErrNotFound;
}

int32_t TitleDatabase::openContentById(uint64_t id, uint32_t contentId) {
    int32_t fd = fs_.openFile(kSystem, contentPath(id, contentId), nandfs::kOpenRead);
    if (fd < 0) {
        return fd;
    }
    // Import content handles come from the same counter, so the two kinds do not share numbers as
    // it counts up. Handles are not negative, which keeps them apart from error codes.
    int32_t h = nextHandle_;
    nextHandle_ = (nextHandle_ + 1) & 0x7fffffff;
    readers_[h] = Reader{fd, id};
    return h;
}

// Open content files of a title that is about to be replaced would keep its old
// directory busy.
void TitleDatabase::closeReaders(uint64_t id) {
    for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->second.titleId == id) {
            (void)fs_.close(it->second.fd);
            // erase returns the next entry, as the erased iterator may not be advanced. Later
            // calls with a handle closed here get kErrBadHandle.
            it = readers_.erase(it);
        } else {
            ++it;
        }
    }
}

int32_t TitleDatabase::readContent(int32_t handle, uint8_t* buf, uint32_t len) {
    auto it = readers_.find(handle);
    return it == readers_.end() ? kErrBadHandle : fs_.read(it->second.fd, buf, len);
}

int32_t TitleDatabase::seekContent(int32_t handle, int32_t offset, int32_t origin) {
    auto it = readers_.find(handle);
    return it == readers_.end() ? kErrBadHandle : fs_.seek(it->second.fd, offset, origin);
}

int32_t TitleDatabase::closeContent(int32_t handle) {
    auto it = readers_.find(handle);
    if (it == readers_.end()) {
        return kErrBadHandle;
    }
    int32_t rc = fs_.close(it->second.fd);
    // The handle goes even when the close fails, so it cannot be used again; the caller still gets
    // the error.
    readers_.erase(it);
    return rc;
}

}  // namespace titles
