#include "sim/titles/title_db.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/endian.h"
#include "sim/titles/beside.h"
#include "sim/titles/title_store.h"

namespace titles {

using namespace store;

void TitleDatabase::remember(const CheckedChain& chain) {
    for (const CheckedChain::Signer& s : chain.signers) {
        if (known_.find(s.path) == nullptr) {
            known_.signers.push_back(s);
        }
    }
}

int32_t TitleDatabase::checkDowngrade(const Tmd& tmd) {
    std::vector<std::string> paths{tmdPath(tmd.titleId)};
    // A committed import of this title whose moves into place are not finished is the
    // installed version already: the next start or import puts it in place.
    uint64_t committed = 0;
    if (committedTitle(fs_, committed) && committed == tmd.titleId) {
        paths.push_back(std::string(kStageContent) + "/title.tmd");
    }
    for (const std::string& path : paths) {
        Bytes raw;
        int32_t rc = readWhole(fs_, path, raw);
        if (rc == nandfs::kErrNotFound) {
            continue;
        }
        if (rc != 0) {
            return rc;
        }
        Tmd installed;
        DecodeError err;
        if (!decodeTmd(raw, installed, err)) {
            continue;  // a damaged TMD is replaced, whatever it said
        }
        if (int32_t code = checkVersion(tmd.titleVersion, installed.titleVersion).code) {
            return code;
        }
    }
    return 0;
}

void TitleDatabase::dropImport() {
    if (!import_) {
        return;
    }
    for (Staged::Slot& s : import_->slots) {
        if (s.open && s.fd >= 0) {
            (void)fs_.close(s.fd);
        }
    }
    import_.reset();
}

int32_t TitleDatabase::stageDirs() {
    if (import_->staged) {
        return 0;
    }
    int32_t rc = ensureDirs({"/tmp", kStage, kStageContent});
    import_->staged = rc == 0;
    return rc;
}

// A refused or failed step ends the import: its staging goes in one removal, so that the
// NAND holds what it held before the import began. A cut before that removal leaves
// staging without a commit record, which boot() throws away the same way.
int32_t TitleDatabase::abandonImport(int32_t rc) {
    dropImport();
    (void)rollForward();
    return rc;
}

// Builds the title's new ticket file (same ticket ID replaced) at stagedPath.
int32_t TitleDatabase::stageTicket(ByteSpan raw, const std::string& stagedPath, uint64_t& id) {
    id = be64(raw.data() + tikoff::titleId);
    uint64_t ticketId = be64(raw.data() + tikoff::ticketId);
    std::vector<Bytes> records;
    int32_t rc = readTickets(id, records);
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    Bytes file;
    for (const Bytes& r : records) {
        if (be64(r.data() + tikoff::ticketId) != ticketId) {
            file.insert(file.end(), r.begin(), r.end());
        }
    }
    file.insert(file.end(), raw.begin(), raw.begin() + kTicketSize);
    return writeWhole(fs_, stagedPath, file);
}

int32_t TitleDatabase::storeExtension(const Ticket& t) {
    // The extension first: a cut before the ticket file is replaced leaves an entry that
    // no ticket of another ID refers to.
    Bytes side;
    int32_t rc = readWhole(fs_, extensionPath(t.titleId), side);
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    rc = 0;
    std::vector<ExtEntry> entries = decodeExtensions(side);
    size_t before = entries.size();
    std::erase_if(entries, [&](const ExtEntry& e) { return e.ticketId == t.ticketId; });
    if (!t.extension.empty()) {
        entries.push_back({t.ticketId, t.extension});
    }
    if (entries.size() != before || !t.extension.empty()) {
        rc = ensureDirs({"/sys", "/sys/tkx", "/sys/tkx/" + upper(t.titleId)});
        if (rc == 0) {
            rc = entries.empty() ? fs_.remove(kSystem, extensionPath(t.titleId))
                                 : writeWhole(fs_, kExtNew, encodeExtensions(entries));
        }
        if (rc == 0 && !entries.empty()) {
            rc = fs_.rename(kSystem, kExtNew, extensionPath(t.titleId));
        }
    }
    return rc;
}

int32_t TitleDatabase::storeTicket(ByteSpan raw, const Ticket& t) {
    int32_t rc = storeExtension(t);
    if (rc != 0) {
        return rc;
    }
    uint64_t id;
    rc = ensureDirs({"/tmp", "/ticket", "/ticket/" + upper(t.titleId)});
    if (rc == 0) {
        rc = stageTicket(raw, kTicketNew, id);
    }
    return rc != 0 ? rc : fs_.rename(kSystem, kTicketNew, ticketPath(id));
}

int32_t TitleDatabase::importTicket(ByteSpan raw, ByteSpan chain) {
    // A ticket held and not taken up by a title import is stored before the next one.
    int32_t rc = flushTicket();
    if (rc != 0) {
        return rc;
    }
    auto held = std::make_unique<Held>();
    TrustRoot root = trustRoot();
    Verdict v = checkTicket(raw, chain, root, deviceId_, held->ticket);
    if (!v.ok()) {
        return v.code;
    }
    CheckedChain checked;
    (void)checkChain(chain, root, checked);
    remember(checked);
    held->raw.assign(raw.begin(), raw.end());
    held_ = std::move(held);
    return 0;
}

int32_t TitleDatabase::flushTicket() {
    if (!held_) {
        return 0;
    }
    std::unique_ptr<Held> h = std::move(held_);
    return storeTicket(h->raw, h->ticket);
}

int32_t TitleDatabase::importInit(ByteSpan rawTmd, ByteSpan chain, bool withChain) {
    if (import_) {
        (void)abandonImport(0);  // an import left open is over; its staging goes first
    }
    std::unique_ptr<Held> held = std::move(held_);  // taken up here, or dropped
    auto s = std::make_unique<Staged>();
    Verdict v;
    if (withChain) {
        TrustRoot root = trustRoot();
        v = checkTmd(rawTmd, chain, root, s->tmd);
        if (v.ok()) {
            CheckedChain checked;
            (void)checkChain(chain, root, checked);
            remember(checked);
        }
    } else {
        DecodeError err;
        v = decodeTmd(rawTmd, s->tmd, err) ? checkTmdFields(s->tmd)
                                           : Verdict{kErrBadRecord, err.what};
        if (v.ok()) {
            v = checkRecordSigner(rawTmd, s->tmd.issuer, known_, kSignsTmds);
        }
        if (v.ok()) {
            v = checkContentSizes(s->tmd);
        }
    }
    if (!v.ok()) {
        return v.code;
    }
    if (held) {
        v = checkTicketForTmd(held->ticket, s->tmd);
        if (!v.ok()) {
            return v.code;
        }
    } else {
        std::vector<Bytes> records;
        int32_t rc = readTickets(s->tmd.titleId, records);
        if (rc != 0 && rc != nandfs::kErrNotFound) {
            return rc;
        }
        bool usable = false;
        for (const Bytes& r : records) {
            uint32_t dev = be32(r.data() + tikoff::deviceId);
            usable = usable || dev == 0 || dev == deviceId_;
        }
        if (!usable) {
            return kErrNoTicket;
        }
    }
    int32_t rc = checkDowngrade(s->tmd);
    if (rc != 0) {
        return rc;
    }
    // Finish a committed import first and throw away old staging; the new staging is
    // made when the first content data arrives (stageDirs).
    rc = rollForward();
    if (rc != 0) {
        return abandonImport(rc);
    }
    s->tmdRaw.assign(rawTmd.begin(), rawTmd.end());
    s->slots.resize(s->tmd.contents.size());
    if (held) {
        s->ticketRaw = std::move(held->raw);
        s->ticket = std::move(held->ticket);
    }
    import_ = std::move(s);
    return 0;
}

int32_t TitleDatabase::importContentBegin(uint64_t id, uint32_t contentId) {
    if (!import_) {
        return kErrImportOrder;
    }
    if (import_->tmd.titleId != id) {
        return abandonImport(kErrImportOrder);
    }
    size_t i = 0;
    while (i < import_->tmd.contents.size() && import_->tmd.contents[i].contentId != contentId) {
        i++;
    }
    if (i == import_->tmd.contents.size()) {
        return abandonImport(kErrNotInTmd);
    }
    Staged::Slot& slot = import_->slots[i];
    if (slot.open) {
        return abandonImport(kErrImportOrder);
    }
    // The content's file is made with its first data: a sender that gives up between
    // here and its data leaves nothing behind. Room for its node (and the staging
    // folders' before the first) is asked for here, where a full volume refuses it.
    nandfs::Stats stats{};
    int32_t rc = fs_.getStats(stats);
    if (rc == 0 && stats.freeInodes < (import_->staged ? 1u : 3u)) {
        rc = nandfs::kErrNoSpace;
    }
    if (rc != 0) {
        return abandonImport(rc);
    }
    slot = Staged::Slot{};
    slot.open = true;
    slot.handle = nextHandle_;
    slot.hash = std::make_unique<Sha1>();
    nextHandle_ = (nextHandle_ + 1) & 0x7fffffff;
    return slot.handle;
}

namespace {
template <class Slots>
auto* findSlot(Slots& slots, int32_t handle, size_t& index) {
    for (size_t i = 0; i < slots.size(); i++) {
        if (slots[i].open && slots[i].handle == handle) {
            index = i;
            return &slots[i];
        }
    }
    return static_cast<typename Slots::value_type*>(nullptr);
}
}  // namespace

int32_t TitleDatabase::importContentData(int32_t handle, ByteSpan data) {
    size_t i = 0;
    if (!import_) {
        return kErrBadHandle;
    }
    Staged::Slot* slot = findSlot(import_->slots, handle, i);
    if (slot == nullptr) {
        return abandonImport(kErrBadHandle);
    }
    uint64_t size = import_->tmd.contents[i].size;
    // The sender may pad the content to a multiple of 16; the padding is not stored.
    if (slot->received + data.size() > roundUp16(size)) {
        return abandonImport(kErrLengthMismatch);
    }
    // Past the content's size only its zero padding may come, by the checker's rule.
    uint64_t padFrom = slot->received >= size ? 0 : size - slot->received;
    if (padFrom < data.size()) {
        if (Verdict pad =
                checkContentPadding(data.subspan(padFrom), i, import_->tmd.contents[i].contentId);
            !pad.ok()) {
            return abandonImport(pad.code);
        }
    }
    if (slot->fd < 0) {
        std::string path =
            std::string(kStageContent) + "/" + hex8(import_->tmd.contents[i].contentId) + ".app";
        int32_t rc = stageDirs();
        if (rc == 0) {
            rc = fs_.createFile(kSystem, path, nandfs::Attr{});
            rc = rc == nandfs::kErrExists ? 0 : rc;
        }
        if (rc == 0) {
            rc = fs_.openFile(kSystem, path, nandfs::kOpenWrite);
        }
        if (rc < 0) {
            return abandonImport(rc);
        }
        slot->fd = rc;
    }
    uint64_t plain =
        slot->received >= size ? 0 : std::min<uint64_t>(size - slot->received, data.size());
    if (plain > 0) {
        // A long piece is hashed on a second thread while it is written: both only read
        // the sender's bytes. The hash goes on in a copy that replaces the content's
        // hash only once the write succeeded, so that a failed piece adds nothing to it.
        const uint8_t* bytes = data.data();
        auto write = [&] { return fs_.write(slot->fd, bytes, uint32_t(plain)); };
        std::unique_ptr<Sha1> hash = slot->hash->copy();
        Sha1* h = hash.get();
        int32_t n = 0;
        if (plain >= kHashBesideMin) {
            n = runBeside([h, bytes, plain] { h->update(bytes, plain); }, write);
        } else {
            n = write();
            h->update(bytes, plain);
        }
        if (n < 0) {
            return abandonImport(n);
        }
        if (uint64_t(n) != plain) {
            return abandonImport(nandfs::kErrNoSpace);
        }
        slot->hash = std::move(hash);
    }
    slot->received += data.size();
    return 0;
}

int32_t TitleDatabase::importContentEnd(int32_t handle) {
    size_t i = 0;
    if (!import_) {
        return kErrBadHandle;
    }
    Staged::Slot* slot = findSlot(import_->slots, handle, i);
    if (slot == nullptr) {
        return abandonImport(kErrBadHandle);
    }
    const ContentRecord& rec = import_->tmd.contents[i];
    slot->open = false;
    int32_t rc = slot->fd < 0 ? 0 : fs_.close(slot->fd);
    if (rc == 0 && slot->received < rec.size) {
        rc = kErrLengthMismatch;
    }
    if (rc == 0 && slot->hash->finish() != rec.hash) {
        rc = kErrHashMismatch;
    }
    if (rc != 0) {
        return abandonImport(rc);
    }
    slot->done = true;
    return 0;
}

int32_t TitleDatabase::importDone() {
    if (!import_) {
        return kErrImportOrder;
    }
    for (const Staged::Slot& s : import_->slots) {
        if (!s.done || s.open) {
            return abandonImport(kErrIncomplete);
        }
    }
    uint64_t id = import_->tmd.titleId;
    Bytes marker(16, 0);
    setBe32(marker.data(), kCommitMagic);
    setBe64(marker.data() + 8, id);
    int32_t rc = stageDirs();
    if (rc == 0) {
        rc = writeWhole(fs_, std::string(kStageContent) + "/title.tmd", import_->tmdRaw);
    }
    if (rc == 0) {
        rc = writeWhole(fs_, kStageMeta, encodeTitleMeta(import_->tmd));
    }
    // The extension file as it was, to put back when done fails before its commit.
    Bytes oldSide;
    int32_t sideRc = nandfs::kErrNotFound;
    bool sideDir = false;
    bool sideTouched = false;
    if (rc == 0 && !import_->ticketRaw.empty()) {
        // The title's ticket goes in with the commit; its extension just before.
        sideRc = readWhole(fs_, extensionPath(id), oldSide);
        sideDir = exists(fs_, "/sys/tkx/" + upper(id));
        sideTouched = sideRc == 0 || sideRc == nandfs::kErrNotFound;
        uint64_t ticketTitle;
        rc = storeExtension(import_->ticket);
        if (rc == 0) {
            rc = stageTicket(import_->ticketRaw, kStageTicket, ticketTitle);
        }
    }
    if (rc == 0) {
        rc = writeWhole(fs_, kCommitNew, marker);
    }
    // Undoes what done wrote outside the staging, once the staging is gone (its room is
    // what the old file needs); a cut in here leaves what a cut before the commit leaves.
    auto putBack = [&] {
        (void)removeIfThere(fs_, kExtNew);
        if (!sideTouched) {
            return;
        }
        if (sideRc == 0) {
            if (writeWhole(fs_, kExtNew, oldSide) == 0) {
                (void)fs_.rename(kSystem, kExtNew, extensionPath(id));
            }
            (void)removeIfThere(fs_, kExtNew);
        } else if (removeIfThere(fs_, extensionPath(id)) == 0 && !sideDir) {
            (void)removeIfEmpty(fs_, "/sys/tkx/" + upper(id));
        }
    };
    if (rc != 0) {
        (void)abandonImport(rc);
        putBack();
        return rc;
    }
    import_.reset();
    closeReaders(id);
    // The commit point: from here on the new version is the installed one. A commit that
    // did not happen leaves staging without a record, which goes as above.
    rc = fs_.rename(kSystem, kCommitNew, kCommit);
    int32_t moved = rollForward();
    if (rc != 0 && !exists(fs_, kCommit)) {
        putBack();
    }
    return rc != 0 ? rc : moved;
}

int32_t TitleDatabase::importCancel() {
    if (!import_) {
        return kErrImportOrder;
    }
    dropImport();
    return removeIfThere(fs_, kStage);
}

int32_t TitleDatabase::importBoot(ByteSpan ticket, ByteSpan ticketChain, ByteSpan rawTmd,
                                  ByteSpan tmdChain, ByteSpan content) {
    if (import_) {
        (void)abandonImport(0);
    }
    held_.reset();
    Ticket t;
    Tmd tmd;
    TrustRoot root = trustRoot();
    Verdict v = checkTicket(ticket, ticketChain, root, deviceId_, t);
    if (v.ok()) {
        v = checkTmd(rawTmd, tmdChain, root, tmd);
    }
    if (v.ok() && tmd.titleId != kBootTitleId) {
        v = Verdict{kErrBadRecord, "not the boot program"};
    }
    if (v.ok()) {
        v = checkTicketForTmd(t, tmd);
    }
    if (!v.ok()) {
        return v.code;
    }
    if (int32_t rc = checkDowngrade(tmd); rc != 0) {
        return rc;
    }
    const ContentRecord& rec = tmd.contents[0];
    if (content.size() < rec.size || content.size() > roundUp16(rec.size)) {
        return kErrLengthMismatch;
    }
    // The padding by the same rule as an ordinary import's data.
    if (Verdict pad = checkContentPadding(content.subspan(rec.size), 0, rec.contentId); !pad.ok()) {
        return pad.code;
    }
    ByteSpan plain = content.first(rec.size);
    if (sha1(plain) != rec.hash) {
        return kErrHashMismatch;
    }
    int32_t rc = ensureDirs({"/tmp"});
    if (rc == 0) {
        rc = rollForward();
    }
    if (rc == 0) {
        rc = ensureDirs({kStage, kStageContent});
    }
    if (rc == 0) {
        rc =
            writeWhole(fs_, std::string(kStageContent) + "/" + hex8(rec.contentId) + ".app", plain);
    }
    if (rc == 0) {
        rc = writeWhole(fs_, std::string(kStageContent) + "/title.tmd", rawTmd);
    }
    uint64_t id;
    if (rc == 0) {
        rc = stageTicket(ticket, kStageTicket, id);
    }
    if (rc == 0) {
        rc = writeWhole(fs_, kStageMeta, encodeTitleMeta(tmd));
    }
    Bytes marker(16, 0);
    setBe32(marker.data(), kCommitMagic);
    setBe64(marker.data() + 8, tmd.titleId);
    if (rc == 0) {
        rc = writeWhole(fs_, kCommitNew, marker);
    }
    if (rc == 0) {
        closeReaders(tmd.titleId);
        rc = fs_.rename(kSystem, kCommitNew, kCommit);
    }
    // Installs what was committed; staging that never was goes whole.
    int32_t moved = rollForward();
    return rc != 0 ? rc : moved;
}

int32_t TitleDatabase::installPackage(const Package& p) {
    if (p.tmd.titleId == kBootTitleId) {
        Bytes padded = p.contents.empty() ? Bytes{} : p.contents[0];
        padded.resize(roundUp16(padded.size()), 0);
        return importBoot(ByteSpan(p.ticketRaw).first(kTicketSize), p.certChain, p.tmdRaw,
                          p.certChain, padded);
    }
    int32_t rc = importTicket(p.ticketRaw, p.certChain);
    if (rc == 0) {
        rc = importInit(p.tmdRaw, p.certChain);
    }
    held_.reset();
    for (size_t i = 0; rc == 0 && i < p.contents.size(); i++) {
        int32_t h = importContentBegin(p.tmd.titleId, p.tmd.contents[i].contentId);
        if (h < 0) {
            rc = h;
            break;
        }
        rc = importContentData(h, p.contents[i]);
        int32_t end = importContentEnd(h);
        rc = rc != 0 ? rc : end;
    }
    if (rc == 0) {
        rc = importDone();
    }
    if (rc != 0) {
        dropImport();
    }
    return rc;
}

}  // namespace titles
