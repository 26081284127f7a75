// The title service at its request boundary, for callers of both byte orders: the
// requests the monitor makes, the -106 answers its commands rely on, checked and
// replacing imports, and malformed requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "runtime/endian.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"
#include "tests/titles/es_caller.h"
#include "tests/titles/fs_util.h"
#include "tests/titles/memfs.h"

namespace titles::test {
namespace {

// Drives the title service through its numbered requests and then looks at the file system beneath
// it to see what they left. An import runs in a fixed order: ticket (1), title init (2), then
// begin, data and end for each content (3, 4, 5), and finish (6), with 47 to cancel. Work in
// progress is staged under /tmp/es, and a commit record there decides whether a failed finish is
// undone or completed by the next start. The parameterized tests repeat this for both byte orders
// and both file systems; the write-error and power-cut tests need the in-memory one, whose tree
// they can reset and whose writes they can make fail.
constexpr uint32_t kDeviceId = 0x0403ac68;
constexpr uint64_t kApp = 0x0001000154455354ull;

// The bytes depend on the arguments alone, so a test can compare a stored file with a second call.
// Byte i is seed * 7 + i * 13 modulo 256: fill(20, 1) starts 7, 20, 33.
Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed * 7 + i * 13);
    }
    return b;
}

PackageRecipe appRecipe(uint16_t version, std::vector<ContentInput> contents) {
    PackageRecipe s;
    s.titleId = kApp;
    s.titleVersion = version;
    s.contents = std::move(contents);
    // The version becomes part of the ticket ID, so version 2 gets 0x5151000000000002. Packages of
    // two versions therefore leave two tickets side by side, while the same version imported again
    // replaces its own.
    s.ticket.ticketId = 0x5151000000000000ull | version;
    return s;
}

// The sizes cover the padding cases: 20 bytes are sent as 32, 16 stay 16, and 1 becomes 16.
// Content 0x21 is the shared one, which the requests for shared contents later count, list by hash
// and delete.
PackageRecipe appV1() {
    return appRecipe(1, {{0x20, 0, kContentNormal, fill(20, 1)},
                         {0x21, 1, kContentShared, fill(16, 2)},
                         {0x22, 2, kContentNormal, fill(1, 3)}});
}

Package parsed(const PackageRecipe& recipe) {
    Package p;
    DecodeError err;
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function returning
    // void. After a failure the package is still returned, as far as it was filled.
    EXPECT_TRUE(parsePackage(buildPackage(recipe), p, err)) << err.what;
    return p;
}

// Callers of both byte orders, on the in-memory file system and on the real NAND one.
struct Setup {
    bool bigEndian;
    bool realNand;
};

class EsServiceTest : public ::testing::TestWithParam<Setup> {
  protected:
    EsServiceTest()
        : fsp(GetParam().realNand ? realNand() : std::unique_ptr<nandfs::FileSystem>(new MemFs)),
          fs(*fsp) {}
    void SetUp() override {
        ASSERT_NE(fsp, nullptr);
        restart();
    }
    // Starts a new service on the same file system, so that it knows only what is stored there; an
    // import in progress is forgotten by the service object. The caller goes first because it was
    // built on the service, and the old service is gone before the new one is made, so two never
    // work on one file system.
    void restart() {
        caller.reset();
        service.reset();
        service = makeEsService(fs, kDeviceId);
        ASSERT_NE(service, nullptr);
        caller = std::make_unique<EsCaller>(*service, GetParam().bigEndian);
        ASSERT_TRUE(caller->open());
    }
    EsCaller& es() { return *caller; }

    // The order of these members matters. fs refers to what fsp owns, so fsp must be initialised
    // first; destruction runs backwards, so the caller goes before its service and the service
    // before its file system.
    std::unique_ptr<nandfs::FileSystem> fsp;
    nandfs::FileSystem& fs;
    std::unique_ptr<tarn::Service> service;
    std::unique_ptr<EsCaller> caller;
};

TEST_P(EsServiceTest, DeviceIdAndTitleListInTheCallersOrder) {
    tarn::UserBuffer id = es().buffer(4);
    ASSERT_EQ(es().call(7, {}, {id}), 0);
    EXPECT_EQ(EsCaller::get32(id), kDeviceId);

    std::vector<uint64_t> ids;
    ASSERT_EQ(es().titles(ids), 0);
    EXPECT_TRUE(ids.empty());

    ASSERT_EQ(installSampleTitles(fs), 0);
    ASSERT_EQ(es().titles(ids), 0);
    // The test relies on no order in the answer, so it sorts; the expected IDs below must
    // therefore stand in ascending order of value.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{kSampleLobbyId, kSampleKernelId, kSampleAppId}));

    // The raw bytes of the array follow the caller's order.
    tarn::UserBuffer list = es().buffer(3 * 8);
    ASSERT_EQ(es().call(15, {es().slot32(3)}, {list}), 0);
    bool found = false;
    for (int i = 0; i < 3; i++) {
        const uint8_t* e = list.data() + i * 8;
        uint64_t asBig = be64(e);
        uint64_t asLittle = 0;
        // Going from the last byte to the first makes the last one the most significant, which is
        // the little-endian reading. The title counts as found only if it shows up in the caller's
        // own order.
        for (int k = 7; k >= 0; k--) {
            asLittle = asLittle << 8 | e[k];
        }
        found |= (GetParam().bigEndian ? asBig : asLittle) == kSampleAppId;
    }
    EXPECT_TRUE(found);
}

TEST_P(EsServiceTest, ViewRoadOfAnInstalledTitle) {
    Package p = parsed(appV1());
    ASSERT_EQ(es().importPackage(p), 0);

    std::vector<uint32_t> contents;
    ASSERT_EQ(es().contents(kApp, contents), 0);
    EXPECT_EQ(contents, (std::vector<uint32_t>{0x20, 0x21, 0x22}));

    Bytes view;
    ASSERT_EQ(es().tmdView(kApp, view), 0);
    // 92 fixed bytes and 16 for each of three contents make 140. The view is a byte record and not
    // a number, so its fields are read as big-endian below for callers of both orders.
    ASSERT_EQ(view.size(), 92u + 3 * 16);
    EXPECT_EQ(view, tmdViewFromRaw(p.tmdRaw));
    EXPECT_EQ(be64(&view[12]), kApp);
    EXPECT_EQ(be16(&view[88]), 1);
    EXPECT_EQ(be64(&view[92 + 2 * 16 + 8]), 1u);

    std::vector<Bytes> tickets;
    ASSERT_EQ(es().ticketViews(kApp, tickets), 0);
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(be64(&tickets[0][4]), p.ticket.ticketId);
    EXPECT_EQ(be64(&tickets[0][16]), kApp);

    // The NAND holds the layout and the plain bytes.
    EXPECT_EQ(fileBytes(fs, contentPath(kApp, 0x20)), fill(20, 1));
    EXPECT_EQ(fileBytes(fs, contentPath(kApp, 0x22)), fill(1, 3));
    EXPECT_EQ(fileBytes(fs, tmdPath(kApp)), p.tmdRaw);
    EXPECT_EQ(fileBytes(fs, ticketPath(kApp)), p.ticketRaw);
    EXPECT_TRUE(exists(fs, dataDir(kApp)));
    EXPECT_EQ(fileBytes(fs, metaPath(kApp)).size(), 32u);
    // A finished import leaves no staging directory behind.
    EXPECT_FALSE(exists(fs, "/tmp/es"));
}

// States of the NAND that lead the monitor's view and del down their -106 roads.
struct Planted {
    const char* name;
    std::function<void(nandfs::FileSystem&)> damage;
    int32_t contentCount;  // result of request 16 (or the count when >= 0)
    int32_t tmdViewSize;   // result of request 20: 0 for success, else the code
    int32_t ticketCount;   // result of request 18, or the count
};

// The three counts depend on different files. The content count comes from the files present, so
// it is 2 with one gone and still 3 without the TMD; it is -106 when neither is left. The TMD view
// needs the TMD, and the ticket count does not look at the title at all.
TEST_P(EsServiceTest, NothingThereAnswers106) {
    const Planted table[] = {
        {"whole title", [](nandfs::FileSystem&) {}, 3, 0, 1},
        {"content directory gone",
         [](nandfs::FileSystem& f) { ASSERT_EQ(f.remove(kSys, contentDir(kApp)), 0); }, -106, -106,
         1},
        {"TMD gone", [](nandfs::FileSystem& f) { ASSERT_EQ(f.remove(kSys, tmdPath(kApp)), 0); }, 3,
         -106, 1},
        {"one content gone",
         [](nandfs::FileSystem& f) { ASSERT_EQ(f.remove(kSys, contentPath(kApp, 0x21)), 0); }, 2, 0,
         1},
        {"TMD and contents gone",
         [](nandfs::FileSystem& f) {
             for (uint32_t c : {0x20u, 0x21u, 0x22u}) {
                 ASSERT_EQ(f.remove(kSys, contentPath(kApp, c)), 0);
             }
             ASSERT_EQ(f.remove(kSys, tmdPath(kApp)), 0);
         },
         -106, -106, 1},
        {"ticket file gone",
         [](nandfs::FileSystem& f) { ASSERT_EQ(f.remove(kSys, ticketPath(kApp)), 0); }, 3, 0, -106},
        {"ticket directory gone",
         [](nandfs::FileSystem& f) { ASSERT_EQ(f.remove(kSys, "/ticket/00010001"), 0); }, 3, 0,
         -106},
        {"ticket file empty",
         [](nandfs::FileSystem& f) {
             ASSERT_EQ(f.remove(kSys, ticketPath(kApp)), 0);
             // An empty ticket file is a title with no tickets, answered with a count of 0; a file
             // that is not there answers -106.
             ASSERT_EQ(f.createFile(kSys, ticketPath(kApp), {}), 0);
         },
         3, 0, 0},
        {"title directory gone",
         [](nandfs::FileSystem& f) { ASSERT_EQ(f.remove(kSys, titleDir(kApp)), 0); }, -106, -106,
         1},
    };
    for (const Planted& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fs.format(), 0);
        // The format also removed the root key, without which the import below would be refused as
        // untrusted. The restart comes after it so that the service sets up its directories on the
        // empty image.
        ASSERT_EQ(provisionRoot(fs, *devRootKey()), 0);
        restart();
        ASSERT_EQ(es().importPackage(parsed(appV1())), 0);
        c.damage(fs);
        uint32_t n = 0;
        int32_t rc = es().count(16, kApp, n);
        EXPECT_EQ(rc < 0 ? rc : int32_t(n), c.contentCount);
        rc = es().count(20, kApp, n);
        // Only the code is compared here, as n holds a view size on success. For the two counts,
        // the code and the count are folded into one number: negative is the code, otherwise the
        // count.
        EXPECT_EQ(rc, c.tmdViewSize);
        rc = es().count(18, kApp, n);
        EXPECT_EQ(rc < 0 ? rc : int32_t(n), c.ticketCount);
    }
    // A title never installed.
    uint32_t n;
    EXPECT_EQ(es().count(16, 0x0001000199999999ull, n), -106);
    EXPECT_EQ(es().count(20, 0x0001000199999999ull, n), -106);
    EXPECT_EQ(es().count(18, 0x0001000199999999ull, n), -106);
    EXPECT_EQ(es().call(23, {es().slot64(0x0001000199999999ull)}, {}), -106);
}

// The caller's title (set by 33, read back by 32) is set only to an installed title; a
// refused set keeps the title set before it.
TEST_P(EsServiceTest, TheCallersTitleIsSetOnlyToAnInstalledTitle) {
    tarn::UserBuffer id = es().buffer(8);
    EXPECT_EQ(es().call(32, {}, {id}), -106);
    EXPECT_EQ(es().call(33, {es().slot64(kSampleAppId)}, {}), -106);
    EXPECT_EQ(es().call(32, {}, {id}), -106);
    ASSERT_EQ(installSampleTitles(fs), 0);
    ASSERT_EQ(es().call(33, {es().slot64(kSampleAppId)}, {}), 0);
    ASSERT_EQ(es().call(32, {}, {id}), 0);
    EXPECT_EQ(EsCaller::get64(id), kSampleAppId);
    EXPECT_EQ(es().call(33, {es().slot64(0x0001000199999999ull)}, {}), -106);
    ASSERT_EQ(es().call(32, {}, {id}), 0);
    EXPECT_EQ(EsCaller::get64(id), kSampleAppId);
}

TEST_P(EsServiceTest, DeleteTitleAndTickets) {
    ASSERT_EQ(es().importPackage(parsed(appV1())), 0);
    PackageRecipe second = appV1();
    // Another ticket ID for the same title, so request 1 adds a record instead of replacing the
    // first. The ticket shows up in the views straight after that request, with no title init or
    // finish.
    second.ticket.ticketId = 0x77;
    Package p2 = parsed(second);
    ASSERT_EQ(es().call(1, {es().bytes(p2.ticketRaw), es().bytes(p2.certChain), es().none()}, {}),
              0);
    std::vector<Bytes> views;
    ASSERT_EQ(es().ticketViews(kApp, views), 0);
    ASSERT_EQ(views.size(), 2u);

    // Deleting the title leaves its tickets alone; they are removed below through views that were
    // read before the deletion.
    ASSERT_EQ(es().call(23, {es().slot64(kApp)}, {}), 0);
    EXPECT_FALSE(exists(fs, titleDir(kApp)));
    EXPECT_FALSE(exists(fs, "/title/00010001"));  // emptied group directory
    EXPECT_EQ(es().call(23, {es().slot64(kApp)}, {}), -106);
    std::vector<uint64_t> ids;
    ASSERT_EQ(es().titles(ids), 0);
    EXPECT_TRUE(ids.empty());

    // Tickets go one by one, by the view's ticket ID; the last takes the file and group.
    ASSERT_EQ(es().call(24, {es().bytes(views[0])}, {}), 0);
    // The same view again names a ticket that is no longer there, which answers -106 although the
    // title still has another one.
    EXPECT_EQ(es().call(24, {es().bytes(views[0])}, {}), -106);
    ASSERT_EQ(es().ticketViews(kApp, views), 0);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(be64(&views[0][4]), 0x77u);
    ASSERT_EQ(es().call(24, {es().bytes(views[0])}, {}), 0);
    EXPECT_FALSE(exists(fs, ticketPath(kApp)));
    EXPECT_FALSE(exists(fs, "/ticket/00010001"));
    uint32_t n;
    EXPECT_EQ(es().count(18, kApp, n), -106);
}

// One broken import step each; the title installed before stays exactly as it was.
struct ImportFault {
    const char* name;
    // Each function sends the good requests before its broken step itself and hands back the code
    // of the first one that fails, so trouble in an earlier step shows up as an unexpected code.
    std::function<int32_t(EsCaller&, const Package&)> run;
    int32_t expect;
};

// No ticket needs to come first in the same session: the fault table below calls this right after
// a restart, for a title whose earlier ticket is already installed.
int32_t initOnly(EsCaller& es, const Package& p) {
    return es.call(2, {es.bytes(p.tmdRaw), es.bytes(p.certChain), es.none(), es.slot32(1)}, {});
}

// Sends the data as one piece, exactly as given. Padding is left to the caller, which is how the
// tests send contents that are too short or too long. Request 3 answers a handle of 0 or more or a
// negative code, and the end is not sent if the data was refused.
int32_t sendContent(EsCaller& es, const Package& p, size_t i, Bytes data) {
    int32_t h = es.call(3, {es.slot64(p.tmd.titleId), es.slot32(p.tmd.contents[i].contentId)}, {});
    if (h < 0) {
        return h;
    }
    int32_t rc = es.call(4, {es.slot32(uint32_t(h)), es.bytes(data)}, {});
    return rc != 0 ? rc : es.call(5, {es.slot32(uint32_t(h))}, {});
}

// A package imported whole by a service of its own on fs.
void install(MemFs& fs, const Package& p) {
    // Service and caller end with this function, so a test can go on with a service of its own on
    // the same tree. A fatal assertion in a helper returns from the helper alone, which is why
    // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    auto service = makeEsService(fs, kDeviceId);
    EsCaller es(*service, false);
    ASSERT_TRUE(es.open());
    ASSERT_EQ(es.importPackage(p), 0);
}

// An import of a one-content package brought up to its done: the ticket taken, the TMD
// started and the content sent whole (padded to 16 bytes).
void importUpToDone(EsCaller& es, const Package& p) {
    // The caller is opened here, so tests pass one just made. Only content 0 is sent below: a
    // package with a second content would be incomplete at its finish.
    ASSERT_TRUE(es.open());
    ASSERT_EQ(es.call(1, {es.bytes(p.ticketRaw), es.bytes(p.certChain), es.none()}, {}), 0);
    ASSERT_EQ(initOnly(es, p), 0);
    Bytes d = p.contents[0];
    d.resize(roundUp16(d.size()));
    ASSERT_EQ(sendContent(es, p, 0, d), 0);
}

TEST_P(EsServiceTest, ImportsAreCheckedAndLeaveTheOldVersion) {
    Package v1 = parsed(appV1());
    ASSERT_EQ(es().importPackage(v1), 0);
    const Dump before = dumpTree(fs);
    // Version 2 changes content 0x20, drops 0x21 and 0x22 and adds 0x23, so anything of it that
    // reached the title's folder would show as a changed or an extra file.
    Package v2 = parsed(appRecipe(
        2, {{0x20, 0, kContentNormal, fill(40, 9)}, {0x23, 1, kContentNormal, fill(100, 8)}}));
    const ImportFault table[] = {
        {"ticket one byte short",
         [](EsCaller& es, const Package& p) {
             return es.call(1,
                            {es.bytes(Bytes(p.ticketRaw.begin(), p.ticketRaw.end() - 1)),
                             es.bytes(p.certChain), es.none()},
                            {});
         },
         kErrBadRecord},
        {"ticket without a chain that certifies it",
         [](EsCaller& es, const Package& p) {
             // The zeros are as long as one certificate, so their length is not what gets them
             // refused.
             return es.call(1, {es.bytes(p.ticketRaw), es.bytes(Bytes(kCertSize, 0)), es.none()},
                            {});
         },
         kErrBadRecord},
        {"TMD longer than its count",
         [](EsCaller& es, const Package& p) {
             Bytes tmd = p.tmdRaw;
             tmd.resize(tmd.size() + 36);
             return es.call(2, {es.bytes(tmd), es.bytes(p.certChain), es.none(), es.slot32(1)}, {});
         },
         kErrBadRecord},
        {"TMD count above its length",
         [](EsCaller& es, const Package& p) {
             Bytes tmd = p.tmdRaw;
             // A count of 3 asks for 484 + 108 = 592 bytes, but this TMD has two records and 556
             // bytes. The case before has the opposite mismatch, with bytes for one record too
             // many.
             setBe16(&tmd[478], 3);
             return es.call(2, {es.bytes(tmd), es.bytes(p.certChain), es.none(), es.slot32(1)}, {});
         },
         kErrBadRecord},
        {"content hash wrong",
         [](EsCaller& es, const Package& p) {
             Bytes d = p.contents[0];
             d[5] ^= 0x40;
             d.resize(roundUp16(d.size()));
             int32_t rc = initOnly(es, p);
             return rc != 0 ? rc : sendContent(es, p, 0, d);
         },
         kErrHashMismatch},
        {"content short",
         [](EsCaller& es, const Package& p) {
             Bytes d = p.contents[0];
             // 39 bytes where the TMD says 40. The missing byte is not made up by padding, so the
             // length is wrong before the hash matters.
             d.resize(d.size() - 1);
             int32_t rc = initOnly(es, p);
             return rc != 0 ? rc : sendContent(es, p, 0, d);
         },
         kErrLengthMismatch},
        {"content longer than its padding",
         [](EsCaller& es, const Package& p) {
             Bytes d = p.contents[0];
             // 40 bytes may arrive padded to 48; these 64 go one block beyond that.
             d.resize(roundUp16(d.size()) + 16);
             int32_t rc = initOnly(es, p);
             return rc != 0 ? rc : sendContent(es, p, 0, d);
         },
         kErrLengthMismatch},
        {"data on a handle never opened",
         [](EsCaller& es, const Package& p) {
             int32_t rc = initOnly(es, p);
             return rc != 0 ? rc : es.call(4, {es.slot32(77), es.bytes(p.contents[0])}, {});
         },
         kErrBadHandle},
        {"end on a handle never opened",
         [](EsCaller& es, const Package& p) {
             int32_t rc = initOnly(es, p);
             return rc != 0 ? rc : es.call(5, {es.slot32(77)}, {});
         },
         kErrBadHandle},
        {"data after the content ended",
         [](EsCaller& es, const Package& p) {
             int32_t rc = initOnly(es, p);
             int32_t h = es.call(3, {es.slot64(p.tmd.titleId), es.slot32(0x20)}, {});
             Bytes d = p.contents[0];
             d.resize(roundUp16(d.size()));
             // The handle is good for this data and for the end after it. Ending the content
             // closes it, so the same request sent once more must answer kErrBadHandle.
             rc = rc != 0 ? rc : es.call(4, {es.slot32(uint32_t(h)), es.bytes(d)}, {});
             rc = rc != 0 ? rc : es.call(5, {es.slot32(uint32_t(h))}, {});
             return rc != 0 ? rc : es.call(4, {es.slot32(uint32_t(h)), es.bytes(d)}, {});
         },
         kErrBadHandle},
        {"content the TMD does not list",
         [](EsCaller& es, const Package& p) {
             int32_t rc = initOnly(es, p);
             return rc != 0 ? rc : es.call(3, {es.slot64(p.tmd.titleId), es.slot32(0x99)}, {});
         },
         kErrNotInTmd},
        {"content of another title",
         [](EsCaller& es, const Package& p) {
             int32_t rc = initOnly(es, p);
             // Content 0x20 is in the TMD just started, so the title ID is the one thing wrong. A
             // title other than the one being imported is an error of order, not a missing
             // content.
             return rc != 0 ? rc : es.call(3, {es.slot64(kApp + 1), es.slot32(0x20)}, {});
         },
         kErrImportOrder},
        {"done with a content missing",
         [](EsCaller& es, const Package& p) {
             Bytes d = p.contents[0];
             d.resize(roundUp16(d.size()));
             int32_t rc = initOnly(es, p);
             rc = rc != 0 ? rc : sendContent(es, p, 0, d);
             return rc != 0 ? rc : es.call(6, {}, {});
         },
         kErrIncomplete},
        {"content begin without title init",
         [](EsCaller& es, const Package& p) {
             return es.call(3, {es.slot64(p.tmd.titleId), es.slot32(0x20)}, {});
         },
         kErrImportOrder},
        {"done without title init", [](EsCaller& es, const Package&) { return es.call(6, {}, {}); },
         kErrImportOrder},
    };
    for (const ImportFault& f : table) {
        SCOPED_TRACE(f.name);
        restart();  // no import in progress
        EXPECT_EQ(f.run(es(), v2), f.expect);
        // What a later import finds: the old version, nothing staged in its place.
        Bytes view;
        ASSERT_EQ(es().tmdView(kApp, view), 0);
        EXPECT_EQ(view, tmdViewFromRaw(v1.tmdRaw));
        Dump now = dumpTree(fs);
        for (const auto& [path, node] : before) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. The
            // loop walks the old dump and finds what was lost or changed, but not what was added;
            // the new content 0x23 is therefore looked for separately below.
            if (path.rfind("/title", 0) == 0 || path.rfind("/meta", 0) == 0) {
                ASSERT_EQ(now.count(path), 1u) << path;
                EXPECT_EQ(now.at(path), node) << path;
            }
        }
        EXPECT_FALSE(exists(fs, contentPath(kApp, 0x23)));
    }
}

// Pieces long enough to be hashed beside their write, at that length and one byte either
// side, whole or split: a right content is stored byte for byte, one with its last byte
// changed is refused at its end and leaves nothing of the new version.
TEST_P(EsServiceTest, LongContentPiecesAreHashedAndStoredLikeShortOnes) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> pieces;  // lengths sent in turn; the rest goes in a last piece
    };
    const size_t at = size_t(kHashBesideMin);
    const Case table[] = {
        {"one piece a byte below the threaded length", at - 1, {}},
        {"one piece of the threaded length", at, {}},
        {"one piece a byte above the threaded length", at + 1, {}},
        {"a short piece between two long ones", 3 * at + 7, {at, 16}},
        {"long pieces after short ones", 2 * at + 48, {16, 16}},
    };
    ASSERT_EQ(es().importPackage(parsed(appV1())), 0);
    uint32_t id = 0x30;  // a content ID of its own for each case
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // A new ID gives each case a path of its own, so the check that a refused content was not
        // stored cannot meet the file of an earlier case. The version stays 7 throughout, which is
        // accepted because an equal version may be imported again.
        id++;
        Package p = parsed(appRecipe(7, {{id, 0, kContentNormal, fill(c.size, 5)}}));
        // The damaged round comes first, so the good import follows a refused one on the same
        // service and fails if anything of the old hash or staging is carried over.
        for (bool damaged : {true, false}) {
            Bytes d = p.contents[0];
            if (damaged) {
                // The bit is flipped before the resize, so it hits the last byte of the content.
                // After the resize it could hit the padding, which is not part of the content.
                d.back() ^= 0x01;
            }
            d.resize(roundUp16(d.size()));
            ASSERT_EQ(
                es().call(1, {es().bytes(p.ticketRaw), es().bytes(p.certChain), es().none()}, {}),
                0);
            ASSERT_EQ(initOnly(es(), p), 0);
            int32_t h = es().call(3, {es().slot64(kApp), es().slot32(id)}, {});
            ASSERT_GE(h, 0);
            size_t sent = 0;
            for (size_t n : c.pieces) {
                Bytes piece(d.begin() + ptrdiff_t(sent), d.begin() + ptrdiff_t(sent + n));
                ASSERT_EQ(es().call(4, {es().slot32(uint32_t(h)), es().bytes(piece)}, {}), 0);
                sent += n;
            }
            // The padding goes with this last piece, because the lengths in the table are counted
            // against the padded data.
            Bytes rest(d.begin() + ptrdiff_t(sent), d.end());
            ASSERT_EQ(es().call(4, {es().slot32(uint32_t(h)), es().bytes(rest)}, {}), 0);
            int32_t end = es().call(5, {es().slot32(uint32_t(h))}, {});
            if (damaged) {
                EXPECT_EQ(end, kErrHashMismatch);
                // The refused content ended the import and its staging went with it: the
                // finish finds no import to finish.
                EXPECT_FALSE(exists(fs, "/tmp/es"));
                EXPECT_EQ(es().call(6, {}, {}), kErrImportOrder);
                EXPECT_FALSE(exists(fs, contentPath(kApp, id)));
                continue;
            }
            ASSERT_EQ(end, 0);
            ASSERT_EQ(es().call(6, {}, {}), 0);
            EXPECT_EQ(fileBytes(fs, contentPath(kApp, id)), p.contents[0]);
        }
    }
}

TEST_P(EsServiceTest, ReimportReplacesTheTitle) {
    ASSERT_EQ(es().importPackage(parsed(appV1())), 0);
    Package v2 = parsed(appRecipe(
        2, {{0x20, 0, kContentNormal, fill(40, 9)}, {0x23, 1, kContentNormal, fill(100, 8)}}));
    ASSERT_EQ(es().importPackage(v2), 0);
    std::vector<uint32_t> contents;
    ASSERT_EQ(es().contents(kApp, contents), 0);
    EXPECT_EQ(contents, (std::vector<uint32_t>{0x20, 0x23}));
    EXPECT_FALSE(exists(fs, contentPath(kApp, 0x21)));
    EXPECT_EQ(fileBytes(fs, contentPath(kApp, 0x20)), fill(40, 9));
    Bytes view;
    ASSERT_EQ(es().tmdView(kApp, view), 0);
    EXPECT_EQ(be16(&view[88]), 2);
    // Both tickets: the second import's ticket ID differs.
    std::vector<Bytes> tickets;
    ASSERT_EQ(es().ticketViews(kApp, tickets), 0);
    EXPECT_EQ(tickets.size(), 2u);
    // A content file of the title still open does not stand in the way; its handle ends.
    std::vector<Bytes> views;
    ASSERT_EQ(es().ticketViews(kApp, views), 0);
    // The handle is opened on the installed content, by index, and left open on purpose while the
    // title is replaced. After the import it must be dead, so that no reader goes on with a file
    // of the replaced version.
    int32_t h = es().call(36, {es().slot64(kApp), es().bytes(views[0]), es().slot32(0)}, {});
    ASSERT_GE(h, 0);
    // The same ticket again replaces its record.
    ASSERT_EQ(es().importPackage(v2), 0);
    ASSERT_EQ(es().ticketViews(kApp, tickets), 0);
    // Still two and not three: the ticket ID is the same as in the import before, so its record
    // was replaced.
    EXPECT_EQ(tickets.size(), 2u);
    EXPECT_EQ(es().call(11, {es().slot32(uint32_t(h))}, {}), kErrBadHandle);
}

TEST_P(EsServiceTest, BootImportIsOneRequest) {
    PackageRecipe s;
    s.boot = true;
    s.titleVersion = 5;
    s.contents = {{1, 0, kContentNormal, fill(1500, 4)}};
    Package p = parsed(s);
    Bytes padded = p.contents[0];
    padded.resize(roundUp16(padded.size()));
    auto boot = [&](const Bytes& content) {
        // One buffer serves as the chain of both the ticket and the TMD, which the request takes
        // as separate vectors.
        tarn::UserBuffer chain = es().bytes(p.certChain);
        return es().call(31,
                         {es().bytes(p.ticketRaw), chain, es().bytes(p.tmdRaw), chain, es().none(),
                          es().bytes(content)},
                         {});
    };
    Bytes bad = padded;
    bad[3] ^= 1;
    // The ticket and TMD are good in this call, and the content is refused. As it is all one
    // request, nothing of the title may be left, not even its directory.
    EXPECT_EQ(boot(bad), kErrHashMismatch);
    EXPECT_FALSE(exists(fs, titleDir(kBootTitleId)));
    ASSERT_EQ(boot(padded), 0);
    // The stored file has the 1500 bytes of the TMD's size, although 1504 were sent.
    EXPECT_EQ(fileBytes(fs, contentPath(kBootTitleId, 1)), p.contents[0]);
    EXPECT_EQ(fileBytes(fs, ticketPath(kBootTitleId)), p.ticketRaw);
    tarn::UserBuffer v = es().buffer(4);
    ASSERT_EQ(es().call(46, {}, {v}), 0);
    EXPECT_EQ(EsCaller::get32(v), 5u);
    // Not the boot program: refused.
    Package app = parsed(appV1());
    // The content passed is the boot program's and does not fit this TMD either. The answer is
    // kErrBadRecord and not a hash mismatch, so the title is refused before the content's hash
    // counts.
    EXPECT_EQ(
        es().call(31,
                  {es().bytes(app.ticketRaw), es().bytes(app.certChain), es().bytes(app.tmdRaw),
                   es().bytes(app.certChain), es().none(), es().bytes(padded)},
                  {}),
        kErrBadRecord);
}

TEST_P(EsServiceTest, MalformedRequestsGetCodes) {
    ASSERT_EQ(es().importPackage(parsed(appV1())), 0);
    EsCaller& c = es();
    struct Case {
        const char* name;
        std::function<int32_t()> run;
        int32_t expect;
    } table[] = {
        {"device ID without its vector", [&] { return c.call(7, {}, {}); }, kErrInvalid},
        {"count slot of 3 bytes", [&] { return c.call(14, {}, {c.buffer(3)}); }, kErrInvalid},
        {"title ID slot of 4 bytes", [&] { return c.call(16, {c.slot32(1)}, {c.buffer(4)}); },
         kErrInvalid},
        {"list with count 0", [&] { return c.call(15, {c.slot32(0)}, {c.buffer(8)}); },
         kErrInvalid},
        {"list array shorter than the count",
         [&] { return c.call(15, {c.slot32(2)}, {c.buffer(8)}); }, kErrInvalid},
        {"list into a null array", [&] { return c.call(15, {c.slot32(1)}, {c.none()}); },
         kErrInvalid},
        {"count that overflows 32 bits",
         [&] {
             // The count times 216 bytes is 68719477032, which is 16 * 2^32 + 296. Worked out in
             // 32 bits, just 296 bytes would seem to be needed for more than 318 million views.
             return c.call(19, {c.slot64(kApp), c.slot32(0x12f684bf)}, {c.buffer(216)});
         },
         kErrInvalid},
        {"TMD view buffer too small",
         [&] {
             // The size given and the buffer agree at 92 bytes, so the refusal comes from the real
             // length of the view: 92 + 3 * 16 = 140.
             return c.call(21, {c.slot64(kApp), c.slot32(92)}, {c.buffer(92)});
         },
         kErrInvalid},
        {"ticket view of 215 bytes", [&] { return c.call(24, {c.buffer(215)}, {}); }, kErrInvalid},
        {"too many vectors", [&] { return c.call(6, {c.slot32(0)}, {}); }, kErrInvalid},
        {"import with a null ticket",
         [&] {
             return c.call(1, {c.none(), c.none(), c.none()}, {});
         },
         kErrInvalid},
        {"data with a null buffer",
         [&] {
             // No import is in progress here, so the handle would be refused too. Answering
             // kErrInvalid and not kErrBadHandle shows that the vectors are judged before the
             // handle is looked up.
             return c.call(4, {c.slot32(0), c.none()}, {});
         },
         kErrInvalid},
        {"a request number nobody sends", [&] { return c.call(63, {}, {}); }, kErrUnknownRequest},
        {"a number past the catalogue", [&] { return c.call(1000, {}, {}); }, kErrUnknownRequest},
        {"launch title", [&] { return c.call(8, {}, {}); }, kErrUnsupported},
        {"encrypt", [&] { return c.call(44, {}, {}); }, kErrUnsupported},
    };
    for (const Case& k : table) {
        EXPECT_EQ(k.run(), k.expect) << k.name;
    }
}

TEST_P(EsServiceTest, CatalogueRequestsWithANaturalMeaning) {
    PackageRecipe recipe = appV1();
    // The extension makes the ticket 676 + 168 = 844 bytes, so that the request for a plain ticket
    // and the one for the full ticket give different answers.
    recipe.ticket.extension = fill(168, 6);
    Package p = parsed(recipe);
    ASSERT_EQ(es().importPackage(p), 0);
    EsCaller& c = es();
    std::vector<Bytes> views;
    ASSERT_EQ(c.ticketViews(kApp, views), 0);
    ASSERT_EQ(views.size(), 1u);

    // Raw TMD (52/53) and ticket (64, 67/68: with its extension).
    uint32_t size;
    ASSERT_EQ(c.count(52, kApp, size), 0);
    tarn::UserBuffer tmd = c.buffer(size);
    ASSERT_EQ(c.call(53, {c.slot64(kApp), c.slot32(size)}, {tmd}), 0);
    EXPECT_EQ(EsCaller::copy(tmd), p.tmdRaw);
    tarn::UserBuffer tik = c.buffer(676);
    ASSERT_EQ(c.call(64, {c.bytes(views[0])}, {tik}), 0);
    // Request 64 has a fixed answer of 676 bytes and leaves the extension out; 67 and 68 below
    // give the full size and the full bytes.
    EXPECT_EQ(EsCaller::copy(tik), Bytes(p.ticketRaw.begin(), p.ticketRaw.begin() + 676));
    tarn::UserBuffer tsize = c.buffer(4);
    ASSERT_EQ(c.call(67, {c.bytes(views[0])}, {tsize}), 0);
    ASSERT_EQ(EsCaller::get32(tsize), 844u);
    tarn::UserBuffer full = c.buffer(844);
    ASSERT_EQ(c.call(68, {c.bytes(views[0]), c.slot32(844)}, {full}), 0);
    EXPECT_EQ(EsCaller::copy(full), p.ticketRaw);

    // Data directory (29).
    tarn::UserBuffer dir = c.buffer(30);
    ASSERT_EQ(c.call(29, {c.slot64(kApp)}, {dir}), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(dir.data()), "/title/00010001/54455354/data");

    // Content file by index (36), read, seek, read, close (10, 35, 11).
    int32_t h = c.call(36, {c.slot64(kApp), c.bytes(views[0]), c.slot32(0)}, {});
    ASSERT_GE(h, 0);
    tarn::UserBuffer chunk = c.buffer(8);
    EXPECT_EQ(c.call(10, {c.slot32(uint32_t(h))}, {chunk}), 8);
    EXPECT_EQ(EsCaller::copy(chunk), Bytes(p.contents[0].begin(), p.contents[0].begin() + 8));
    // Content 0 has 20 bytes. The seek goes to 16 from the start and answers the new position, so
    // the next read of 8 finds just 4 bytes and answers 4 instead of an error.
    EXPECT_EQ(c.call(35, {c.slot32(uint32_t(h)), c.slot32(16), c.slot32(0)}, {}), 16);
    EXPECT_EQ(c.call(10, {c.slot32(uint32_t(h))}, {chunk}), 4);
    EXPECT_EQ(c.call(11, {c.slot32(uint32_t(h))}, {}), 0);
    EXPECT_EQ(c.call(11, {c.slot32(uint32_t(h))}, {}), kErrBadHandle);

    // Owned titles (12/13), shared contents (54/55), consumption (22).
    tarn::UserBuffer n = c.buffer(4);
    ASSERT_EQ(c.call(12, {}, {n}), 0);
    ASSERT_EQ(EsCaller::get32(n), 1u);
    tarn::UserBuffer owned = c.buffer(8);
    ASSERT_EQ(c.call(13, {c.slot32(1)}, {owned}), 0);
    EXPECT_EQ(EsCaller::get64(owned), kApp);
    ASSERT_EQ(c.call(54, {}, {n}), 0);
    ASSERT_EQ(EsCaller::get32(n), 1u);
    tarn::UserBuffer hashes = c.buffer(20);
    ASSERT_EQ(c.call(55, {c.slot32(1)}, {hashes}), 0);
    EXPECT_EQ(EsCaller::copy(hashes),
              Bytes(p.tmd.contents[1].hash.begin(), p.tmd.contents[1].hash.end()));
    // The slot starts at 5 so that the 0 read afterwards must have been written by the service.
    // The array beside it may be null when just the count is wanted.
    tarn::UserBuffer cnt = c.slot32(5);
    ASSERT_EQ(c.call(22, {c.slot64(kApp)}, {c.none(), cnt}), 0);
    EXPECT_EQ(EsCaller::get32(cnt), 0u);

    // Export of a content that is still there.
    ASSERT_EQ(c.call(38, {c.slot64(kApp)}, {c.buffer(uint32_t(p.tmdRaw.size()))}), 0);
    int32_t eh = c.call(39, {c.slot64(kApp), c.slot32(0x21)}, {});
    ASSERT_GE(eh, 0);
    tarn::UserBuffer edata = c.buffer(32);
    // The buffer is twice the size of the content, and the answer is the number of bytes really
    // read, 16.
    EXPECT_EQ(c.call(40, {c.slot32(uint32_t(eh))}, {edata}), 16);
    EXPECT_EQ(Bytes(edata.data(), edata.data() + 16), p.contents[1]);
    EXPECT_EQ(c.call(41, {c.slot32(uint32_t(eh))}, {}), 0);
    EXPECT_EQ(c.call(42, {}, {}), 0);

    // Content deletes (56 by hash, 62 by ID, 34 all) keep the TMD.
    ASSERT_EQ(c.call(56, {c.bytes(EsCaller::copy(hashes))}, {}), 0);
    EXPECT_FALSE(exists(fs, contentPath(kApp, 0x21)));
    ASSERT_EQ(c.call(62, {c.slot64(kApp), c.slot32(0x20)}, {}), 0);
    EXPECT_EQ(c.call(62, {c.slot64(kApp), c.slot32(0x20)}, {}), -106);
    ASSERT_EQ(c.call(34, {c.slot64(kApp)}, {}), 0);
    EXPECT_FALSE(exists(fs, contentPath(kApp, 0x22)));
    EXPECT_TRUE(exists(fs, tmdPath(kApp)));
    uint32_t contents;
    EXPECT_EQ(c.count(16, kApp, contents), 0);
    // The TMD is still there, so having no contents is a count of 0. With the TMD gone as well,
    // the same request answers -106.
    EXPECT_EQ(contents, 0u);

    // Export (38..42): the raw TMD, then a content read back through its handle.
    EXPECT_EQ(c.call(39, {c.slot64(kApp), c.slot32(0x22)}, {}), kErrImportOrder);
    tarn::UserBuffer etmd = c.buffer(uint32_t(p.tmdRaw.size()));
    ASSERT_EQ(c.call(38, {c.slot64(kApp)}, {etmd}), 0);
    EXPECT_EQ(EsCaller::copy(etmd), p.tmdRaw);
    // The export is open now, so the answer is about the content itself. The same request before
    // 38 was refused for its order, without regard to the missing file.
    EXPECT_EQ(c.call(39, {c.slot64(kApp), c.slot32(0x22)}, {}), -106);  // deleted above
    EXPECT_EQ(c.call(42, {}, {}), 0);
    EXPECT_EQ(c.call(42, {}, {}), kErrImportOrder);

    // Views of records the caller holds (25/26, 27).
    tarn::UserBuffer vsize = c.buffer(4);
    ASSERT_EQ(c.call(25, {c.bytes(p.tmdRaw)}, {vsize}), 0);
    EXPECT_EQ(EsCaller::get32(vsize), 92u + 48);
    tarn::UserBuffer tv = c.buffer(216);
    // The ticket is cut to its first 676 bytes although its own length is 844: the view takes
    // nothing from the extension and equals the one of the installed ticket.
    ASSERT_EQ(c.call(27, {c.bytes(Bytes(p.ticketRaw.begin(), p.ticketRaw.begin() + 676))}, {tv}),
              0);
    EXPECT_EQ(EsCaller::copy(tv), views[0]);
}

// An import refused at any step, on the road the monitor takes (ticket, title init,
// contents, finish), leaves the whole NAND tree as it was before the ticket came: no
// ticket of its own, no staging, nothing of the new version; the steps after it find no
// import, and the same package imports afterwards.
TEST_P(EsServiceTest, ARefusedImportLeavesTheWholeNandAsItWas) {
    using Run = std::function<int32_t(EsCaller&, const Package&)>;
    struct Case {
        const char* name;
        Run run;
        int32_t expect;
    };
    // The helpers are copied into the table's functions by [=], so the cases do not depend on the
    // lifetime of these locals.
    auto ticket = [](EsCaller& es, const Package& p) {
        return es.call(1, {es.bytes(p.ticketRaw), es.bytes(p.certChain), es.none()}, {});
    };
    auto padded = [](const Package& p, size_t i) {
        Bytes d = p.contents[i];
        d.resize(roundUp16(d.size()));
        return d;
    };
    // Ticket and title init accepted, then the contents before i sent whole.
    auto upTo = [=](EsCaller& es, const Package& p, size_t i) {
        // With i = 0 the ticket and the title init are sent and no content; with i = 1 the first
        // content is already stored in staging when the broken step comes.
        int32_t rc = ticket(es, p);
        rc = rc != 0 ? rc : initOnly(es, p);
        for (size_t k = 0; rc == 0 && k < i; k++) {
            rc = sendContent(es, p, k, padded(p, k));
        }
        return rc;
    };
    const Case table[] = {
        {"ticket badly signed",
         [](EsCaller& es, const Package& p) {
             Bytes t = p.ticketRaw;
             // One bit inside the signed part changes while the layout stays valid, so the ticket
             // gets past decoding and fails at its signature.
             t[tikoff::ticketVersion] ^= 0x01;
             return es.call(1, {es.bytes(t), es.bytes(p.certChain), es.none()}, {});
         },
         kErrBadSignature},
        {"TMD badly signed after its ticket",
         [=](EsCaller& es, const Package& p) {
             Bytes tmd = p.tmdRaw;
             // The last byte belongs to the hash of the last record, so the count and length still
             // agree. The ticket before it was accepted and must be taken back too.
             tmd.back() ^= 0x01;
             int32_t rc = ticket(es, p);
             return rc != 0
                        ? rc
                        : es.call(2,
                                  {es.bytes(tmd), es.bytes(p.certChain), es.none(), es.slot32(1)},
                                  {});
         },
         kErrBadSignature},
        {"content the TMD does not list",
         [=](EsCaller& es, const Package& p) {
             int32_t rc = upTo(es, p, 1);
             return rc != 0 ? rc : es.call(3, {es.slot64(p.tmd.titleId), es.slot32(0x99)}, {});
         },
         kErrNotInTmd},
        {"first content's hash wrong at its end",
         [=](EsCaller& es, const Package& p) {
             Bytes d = padded(p, 0);
             d[3] ^= 0x10;
             int32_t rc = upTo(es, p, 0);
             return rc != 0 ? rc : sendContent(es, p, 0, d);
         },
         kErrHashMismatch},
        {"last content's hash wrong after the others were stored",
         [=](EsCaller& es, const Package& p) {
             Bytes d = padded(p, 1);
             // The first content has been taken whole by now, so this refusal must clear away good
             // data along with the bad.
             d[0] ^= 0x80;
             int32_t rc = upTo(es, p, 1);
             return rc != 0 ? rc : sendContent(es, p, 1, d);
         },
         kErrHashMismatch},
        {"content a byte short at its end",
         [=](EsCaller& es, const Package& p) {
             Bytes d = p.contents[1];
             d.pop_back();
             int32_t rc = upTo(es, p, 1);
             return rc != 0 ? rc : sendContent(es, p, 1, d);
         },
         kErrLengthMismatch},
        {"content data past its padding",
         [=](EsCaller& es, const Package& p) {
             Bytes d = padded(p, 0);
             d.resize(d.size() + 16);
             int32_t rc = upTo(es, p, 0);
             return rc != 0 ? rc : sendContent(es, p, 0, d);
         },
         kErrLengthMismatch},
        {"finish with a content missing",
         [=](EsCaller& es, const Package& p) {
             int32_t rc = upTo(es, p, 1);
             return rc != 0 ? rc : es.call(6, {}, {});
         },
         kErrIncomplete},
        {"cancelled with a content stored",
         [=](EsCaller& es, const Package& p) {
             int32_t rc = upTo(es, p, 1);
             return rc != 0 ? rc : es.call(47, {}, {});
         },
         0},
    };
    Package v1 = parsed(appV1());
    // An upgrade of the installed title (a ticket of a new ID) and a title not yet there.
    PackageRecipe upgrade = appRecipe(
        2, {{0x20, 0, kContentNormal, fill(40, 9)}, {0x23, 1, kContentNormal, fill(100, 8)}});
    PackageRecipe fresh = upgrade;
    // The new title is in the same group as the installed one. Taking its import back must remove
    // its own ticket and directories and leave the group directories, which the installed title
    // still uses.
    fresh.titleId = kApp + 1;
    for (const PackageRecipe& recipe : {upgrade, fresh}) {
        Package p = parsed(recipe);
        for (const Case& c : table) {
            SCOPED_TRACE(std::string(c.name) + (recipe.titleId == kApp ? ", upgrade" : ", new"));
            // Each case on an image of its own with v1 installed.
            for (const std::string& n : [&] {
                     std::vector<std::string> top;
                     (void)fs.readDir(kSys, "/", top);
                     return top;
                 }()) {
                ASSERT_EQ(fs.remove(kSys, "/" + n), 0) << n;
            }
            ASSERT_EQ(provisionRoot(fs, *devRootKey()), 0);
            restart();
            ASSERT_EQ(es().importPackage(v1), 0);
            // Taken after version 1 is in and before the first request of the new import, so the
            // ticket has to disappear again as well as the staging.
            const Dump before = dumpTree(fs);

            EXPECT_EQ(c.run(es(), p), c.expect);
            EXPECT_EQ(dumpTree(fs), before) << "right after the refusal";
            EXPECT_EQ(es().call(6, {}, {}), kErrImportOrder);
            EXPECT_EQ(es().call(3, {es().slot64(p.tmd.titleId), es().slot32(0x20)}, {}),
                      kErrImportOrder);
            uint32_t n = 0;
            // The upgrade still has the ticket of version 1 and answers 0; the new title must have
            // no ticket file at all.
            EXPECT_EQ(es().count(18, p.tmd.titleId, n), recipe.titleId == kApp ? 0 : -106);
            EXPECT_EQ(dumpTree(fs), before) << "after the later requests";
            restart();
            EXPECT_EQ(dumpTree(fs), before) << "after a restart";
            // The same package now goes in on the same image, so the refused attempt left nothing
            // behind that stands in its way.
            ASSERT_EQ(es().importPackage(p), 0);
            EXPECT_EQ(fileBytes(fs, contentPath(p.tmd.titleId, 0x23)), p.contents[1]);
        }
    }
}

// A write error at each writing step of done, for a ticket with an extension: before the
// commit record exists the NAND is put back as it was, extension file included; after it
// the next start completes the new version.
TEST(EsServiceWriteError, DoneThatFailsBeforeItsCommitPutsTheNandBack) {
    PackageRecipe v1r = appV1();
    // The extensions differ in length, 16 bytes here and 32 in version 2, so putting back the
    // ticket without its extension file would show in the comparison.
    v1r.ticket.extension = fill(16, 4);
    PackageRecipe v2r = appRecipe(2, {{0x20, 0, kContentNormal, fill(40, 9)}});
    v2r.ticket.extension = fill(32, 6);
    PackageRecipe fresh = v2r;
    fresh.titleId = kApp + 1;
    for (const PackageRecipe& recipe : {v2r, fresh}) {
        SCOPED_TRACE(recipe.titleId == kApp ? "upgrade" : "new title");
        Package p = parsed(recipe);
        MemFs fs;
        ASSERT_NO_FATAL_FAILURE(install(fs, parsed(v1r)));
        // Two snapshots for two uses: the tree resets the file system before each round, and the
        // dump is what the result is compared with.
        const MemFs::Tree start = fs.tree();
        const Dump before = dumpTree(fs);
        bool putBack = false;
        int32_t rc = -1;
        // Each round lets one more write through before the error, until n exceeds the number of
        // writes in the finish and it succeeds. The limit of 100 stops the loop if that never
        // happens.
        for (uint64_t n = 0; rc != 0; n++) {
            SCOPED_TRACE("error at write " + std::to_string(n) + " of done");
            ASSERT_LT(n, 100u);
            fs.setTree(start);
            auto service = makeEsService(fs, kDeviceId);
            EsCaller es(*service, false);
            ASSERT_NO_FATAL_FAILURE(importUpToDone(es, p));
            // Set after the import has been brought up to its finish, so the count covers the
            // writes of request 6 alone: n = 0 fails the first of them.
            fs.failAfter(n);
            rc = es.call(6, {}, {});
            if (rc == 0) {
                break;
            }
            // The commit record divides the outcomes. Without it the old state must be back
            // already, with no restart; with it the import counts as done, although the request
            // answered an error.
            if (!exists(fs, "/tmp/es/commit")) {
                EXPECT_EQ(dumpTree(fs), before);
                putBack = true;
                continue;
            }
            // Committed: a restart installs the new version whole.
            auto again = makeEsService(fs, kDeviceId);
            EsCaller es2(*again, false);
            ASSERT_TRUE(es2.open());
            EXPECT_FALSE(exists(fs, "/tmp/es"));
            EXPECT_EQ(fileBytes(fs, contentPath(p.tmd.titleId, 0x20)), p.contents[0]);
            EXPECT_TRUE(exists(fs, extensionPath(p.tmd.titleId)));
        }
        // Without this, a run in which no error fell before the commit would pass and prove
        // nothing about putting the old state back.
        EXPECT_TRUE(putBack);
        EXPECT_TRUE(exists(fs, extensionPath(p.tmd.titleId)));
    }
}

// A done that committed but could not move the new version into place (the next start,
// or the next import, finishes it): that committed version is the one an older TMD is
// held against, not the one still in the title's folder.
TEST(EsServiceWriteError, AnOlderVersionIsRefusedOverACommitNotYetInPlace) {
    Package v1 = parsed(appV1());
    Package v3 = parsed(appRecipe(3, {{0x20, 0, kContentNormal, fill(40, 9)}}));
    Package v2 = parsed(appRecipe(2, {{0x20, 0, kContentNormal, fill(30, 8)}}));
    MemFs fs;
    ASSERT_NO_FATAL_FAILURE(install(fs, v1));
    const MemFs::Tree start = fs.tree();
    bool met = false;
    // Looks for the one state under test: the commit record written and the staged TMD not yet
    // moved. The error point is searched for and not fixed, so the test does not depend on how
    // many writes a finish takes.
    for (uint64_t n = 0; !met; n++) {
        SCOPED_TRACE("error at write " + std::to_string(n) + " of done");
        ASSERT_LT(n, 100u);
        fs.setTree(start);
        auto service = makeEsService(fs, kDeviceId);
        EsCaller es(*service, false);
        ASSERT_NO_FATAL_FAILURE(importUpToDone(es, v3));
        fs.failAfter(n);
        int32_t rc = es.call(6, {}, {});
        // A finish that succeeds would mean the state was passed over, so it ends the test here.
        ASSERT_NE(rc, 0) << "no write of done failed";
        if (!exists(fs, "/tmp/es/commit") || !exists(fs, "/tmp/es/content/title.tmd")) {
            continue;  // failed before its commit, or the new version is in place already
        }
        met = true;
        EXPECT_EQ(fileBytes(fs, tmdPath(kApp)), v1.tmdRaw);
        // Version 2 is newer than the folder's version 1, older than the committed 3.
        EXPECT_EQ(es.call(1, {es.bytes(v2.ticketRaw), es.bytes(v2.certChain), es.none()}, {}), 0);
        EXPECT_EQ(initOnly(es, v2), kErrDowngrade);
        // The same version is taken again, and a restart finds version 3 in place.
        auto again = makeEsService(fs, kDeviceId);
        EsCaller es2(*again, false);
        ASSERT_TRUE(es2.open());
        EXPECT_FALSE(exists(fs, "/tmp/es"));
        EXPECT_EQ(fileBytes(fs, tmdPath(kApp)), v3.tmdRaw);
        // An equal version is no downgrade, so version 3 may be imported over itself.
        EXPECT_EQ(es2.importPackage(v3), 0);
    }
}

// A long piece (hashed on a second thread beside its write) whose write fails: the data
// request answers the file system's code and ends the import; nothing of the piece is
// kept (the NAND as before the import), and the same content sent again in a new import,
// in the same pieces, installs with the hash its record says.
TEST(EsServiceWriteError, AFailedLongPieceAddsNothingToTheContentsHash) {
    const size_t at = size_t(kHashBesideMin);
    Package p = parsed(appRecipe(7, {{0x31, 0, kContentNormal, fill(2 * at + 20, 5)}}));
    Bytes d = p.contents[0];
    d.resize(roundUp16(d.size()));
    // A short piece, then two long ones: 16 bytes, the threaded length, and at least at + 4 bytes
    // of rest. The failing piece thus comes after some data has already been hashed.
    const std::vector<Bytes> pieces = {Bytes(d.begin(), d.begin() + 16),
                                       Bytes(d.begin() + 16, d.begin() + 16 + ptrdiff_t(at)),
                                       Bytes(d.begin() + 16 + ptrdiff_t(at), d.end())};
    MemFs fs;
    auto service = makeEsService(fs, kDeviceId);
    EsCaller es(*service, false);
    ASSERT_TRUE(es.open());
    const Dump before = dumpTree(fs);
    auto begin = [&] {
        EXPECT_EQ(es.call(1, {es.bytes(p.ticketRaw), es.bytes(p.certChain), es.none()}, {}), 0);
        EXPECT_EQ(initOnly(es, p), 0);
        return es.call(3, {es.slot64(kApp), es.slot32(0x31)}, {});
    };
    auto data = [&](int32_t h, const Bytes& piece) {
        return es.call(4, {es.slot32(uint32_t(h)), es.bytes(piece)}, {});
    };
    int32_t h = begin();
    ASSERT_GE(h, 0);
    ASSERT_EQ(data(h, pieces[0]), 0);
    fs.failAfter(0);  // the long piece's write
    EXPECT_EQ(data(h, pieces[1]), nandfs::kErrIo);
    // A sender that goes on finds no import to take the piece again.
    EXPECT_EQ(data(h, pieces[1]), kErrBadHandle);
    EXPECT_EQ(es.call(5, {es.slot32(uint32_t(h))}, {}), kErrBadHandle);
    EXPECT_EQ(es.call(6, {}, {}), kErrImportOrder);
    // The whole tree is compared, so the ticket taken by request 1 must be gone as well, not just
    // the staged content.
    EXPECT_EQ(dumpTree(fs), before);

    // The second import runs on the same service without a restart, so the hash must start afresh:
    // bytes left over from the failed piece would make the end answer a hash mismatch.
    h = begin();
    ASSERT_GE(h, 0);
    for (const Bytes& piece : pieces) {
        EXPECT_EQ(data(h, piece), 0);
    }
    EXPECT_EQ(es.call(5, {es.slot32(uint32_t(h))}, {}), 0);
    EXPECT_EQ(es.call(6, {}, {}), 0);
    EXPECT_EQ(fileBytes(fs, contentPath(kApp, 0x31)), p.contents[0]);
}

// A title deleted while a committed import of it waits to be moved into place stays
// deleted: the next start does not bring the committed version back.
TEST(EsServiceWriteError, ADeletedTitleDoesNotComeBackFromACommitNotYetInPlace) {
    Package v1 = parsed(appV1());
    Package v3 = parsed(appRecipe(3, {{0x20, 0, kContentNormal, fill(40, 9)}}));
    MemFs fs;
    ASSERT_NO_FATAL_FAILURE(install(fs, v1));
    const MemFs::Tree start = fs.tree();
    int met = 0;
    for (uint64_t n = 0; n < 100; n++) {
        SCOPED_TRACE("error at write " + std::to_string(n) + " of done");
        fs.setTree(start);
        auto service = makeEsService(fs, kDeviceId);
        EsCaller es(*service, false);
        ASSERT_NO_FATAL_FAILURE(importUpToDone(es, v3));
        fs.failAfter(n);
        if (es.call(6, {}, {}) == 0) {
            break;  // no write of done left to fail
        }
        // Without the commit record the import was undone and there is nothing a later start could
        // finish. Unlike the test for older versions, this one takes every round that has the
        // record, whether or not the new version has been moved into place.
        if (!exists(fs, "/tmp/es/commit")) {
            continue;
        }
        met++;
        // The deletion goes to the same service that failed to finish. It must drop the commit
        // along with the title's folder, or the next start would complete the import and bring the
        // title back.
        ASSERT_EQ(es.call(23, {es.slot64(kApp)}, {}), 0);
        EXPECT_FALSE(exists(fs, titleDir(kApp)));
        auto again = makeEsService(fs, kDeviceId);
        EsCaller es2(*again, false);
        ASSERT_TRUE(es2.open());
        std::vector<uint64_t> ids;
        EXPECT_EQ(es2.titles(ids), 0);
        EXPECT_TRUE(ids.empty());
        EXPECT_FALSE(exists(fs, titleDir(kApp)));
        EXPECT_FALSE(exists(fs, "/tmp/es"));
    }
    // The loop skips rounds without a commit record, so at least one round must have had it for
    // the test to mean anything.
    EXPECT_GT(met, 0);
}

// A cut at each write of an import that is refused at its last content's end, the
// removal of its staging included: after the power comes back and the service starts,
// the NAND is what it was before the import.
TEST(EsServicePowerCut, ARefusedImportCutAnywhereLeavesTheNandAsItWas) {
    PackageRecipe v2r = appRecipe(
        2, {{0x20, 0, kContentNormal, fill(40, 9)}, {0x23, 1, kContentNormal, fill(100, 8)}});
    v2r.ticket.extension = fill(32, 6);
    Package p = parsed(v2r);
    MemFs fs;
    ASSERT_NO_FATAL_FAILURE(install(fs, parsed(appV1())));
    const MemFs::Tree start = fs.tree();
    const Dump before = dumpTree(fs);
    bool fired = true;
    // The cut moves one write further each round and the loop ends with the first round it did not
    // reach, where the import is refused for its hash alone. More than 200 rounds count as a
    // failure.
    for (uint64_t n = 0; fired; n++) {
        SCOPED_TRACE("cut at write " + std::to_string(n));
        ASSERT_LT(n, 200u);
        fs.setTree(start);
        {
            auto service = makeEsService(fs, kDeviceId);
            EsCaller es(*service, false);
            ASSERT_TRUE(es.open());
            // Set after the open, so the writes of the service's own start are not counted. The
            // cut can fall at the ticket, the title init, either content or the removal of the
            // staging.
            fs.cutAfter(n);
            Bytes bad = p.contents[1];
            bad[7] ^= 0x01;
            bad.resize(roundUp16(bad.size()));
            Bytes good = p.contents[0];
            good.resize(roundUp16(good.size()));
            int32_t rc = es.call(1, {es.bytes(p.ticketRaw), es.bytes(p.certChain), es.none()}, {});
            rc = rc != 0 ? rc : initOnly(es, p);
            rc = rc != 0 ? rc : sendContent(es, p, 0, good);
            rc = rc != 0 ? rc : sendContent(es, p, 1, bad);
            // Holds in every round: the import stops at the cut, or it gets as far as the damaged
            // second content. The exact code is checked only when no cut fell.
            EXPECT_NE(rc, 0);
            fired = fs.cut();
            if (!fired) {
                EXPECT_EQ(rc, kErrHashMismatch);
            }
        }
        // The power returns after the first service is gone, at the end of the block above, so the
        // recovery is the work of a new service that knows nothing but the stored files.
        fs.powerOn();
        auto service = makeEsService(fs, kDeviceId);
        EsCaller es(*service, false);
        ASSERT_TRUE(es.open());
        EXPECT_EQ(dumpTree(fs), before);
    }
}

TEST_P(EsServiceTest, CancelThrowsTheStagingAway) {
    Package p = parsed(appV1());
    ASSERT_EQ(es().call(1, {es().bytes(p.ticketRaw), es().bytes(p.certChain), es().none()}, {}), 0);
    ASSERT_EQ(initOnly(es(), p), 0);
    Bytes d = p.contents[0];
    d.resize(roundUp16(d.size()));
    ASSERT_EQ(sendContent(es(), p, 0, d), 0);
    // One of three contents is stored at this point, so there is staged data for the cancel to
    // remove.
    EXPECT_TRUE(exists(fs, "/tmp/es"));
    ASSERT_EQ(es().call(47, {}, {}), 0);
    EXPECT_FALSE(exists(fs, "/tmp/es"));
    EXPECT_EQ(es().call(6, {}, {}), kErrImportOrder);
    EXPECT_FALSE(exists(fs, titleDir(kApp)));
}

TEST_P(EsServiceTest, AfterAFormatTheDeviceComesBackEmptyAndUsable) {
    ASSERT_EQ(installSampleTitles(fs), 0);
    ASSERT_EQ(fs.format(), 0);
    restart();
    for (const char* d : {"/title", "/ticket", "/meta", "/tmp", "/sys"}) {
        EXPECT_TRUE(exists(fs, d)) << d;
    }
    std::vector<uint64_t> ids;
    ASSERT_EQ(es().titles(ids), 0);
    EXPECT_TRUE(ids.empty());
    // The format took the image's root with everything else: nothing is trusted (never the
    // development root by default) until a root is written again.
    EXPECT_FALSE(exists(fs, kRootKeyPath));
    // The restart has already made its directories, so the refused import is compared with that
    // state and must add nothing to it.
    const Dump formatted = dumpTree(fs);
    EXPECT_EQ(es().importPackage(parsed(appV1())), kErrUntrusted);
    EXPECT_EQ(dumpTree(fs), formatted);
    ASSERT_EQ(provisionRoot(fs, *devRootKey()), 0);
    ASSERT_EQ(es().importPackage(parsed(appV1())), 0);
    ASSERT_EQ(es().titles(ids), 0);
    EXPECT_EQ(ids, std::vector<uint64_t>{kApp});
    // Formatted under a running service: imports still find their directories.
    ASSERT_EQ(fs.format(), 0);
    // There is no restart this time: the running service has to make its directories again by
    // itself, and the root key is read anew from the file just written.
    ASSERT_EQ(provisionRoot(fs, *devRootKey()), 0);
    EXPECT_EQ(es().importPackage(parsed(appV1())), 0);
}

TEST_P(EsServiceTest, AFailedStartIsRetriedBeforeEachRequest) {
    MemFs dead;
    // The cut comes before the first write, so the service's start fails. The service object is
    // made all the same, and the error comes out as the answer to a request.
    dead.cutAfter(0);
    auto svc = makeEsService(dead, kDeviceId);
    ASSERT_NE(svc, nullptr);
    EsCaller c(*svc, GetParam().bigEndian);
    std::vector<uint64_t> ids;
    EXPECT_EQ(c.titles(ids), nandfs::kErrIo);
    EXPECT_EQ(dead.tree().count("/title"), 0u);
    dead.powerOn();
    // The same service and caller are used again, so the start must have been run once more before
    // this request; the /title directory checked below is its work.
    EXPECT_EQ(c.titles(ids), 0);
    EXPECT_EQ(dead.tree().count("/title"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Callers, EsServiceTest,
                         ::testing::Values(Setup{false, false}, Setup{true, false},
                                           Setup{false, true}, Setup{true, true}),
                         [](const auto& info) {
                             // The name takes both settings, as in BigEndianOnNand, because the
                             // names within a suite must differ and consist of letters, digits and
                             // underscores.
                             return std::string(info.param.bigEndian ? "BigEndian"
                                                                     : "LittleEndian") +
                                    (info.param.realNand ? "OnNand" : "InMemory");
                         });

}  // namespace
}  // namespace titles::test
