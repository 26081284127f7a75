// `import` of package files from the PC against scripted title-service answers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "runtime/memmap.h"
#include "tests/titlecmds/title_fixture.h"
#include "titles/titles.h"

namespace titletest {
namespace {

// Builds package files in memory, writes them to a temporary file, and checks how the import
// command reads them and which title-service requests follow. A test starts from the default
// package, changes fields or raw bytes, and compares the printed text and the recorded requests
// with values worked out from the same package. An ordinary title takes a ticket, a title start,
// three requests for each content and a finish, while the boot program goes in a single request.
// Failures after the file name has been accepted appear in the text alone, because the command
// still returns 0.
constexpr uint64_t kApp = 0x0001000056415244ULL;
constexpr uint64_t kBoot = 0x0000000100000001ULL;

// A package as the import reads it: header, chain, ticket and TMD back to back, the
// contents from contentOffset, each padded to 16 bytes.
struct Package {
    // The title ID decides the route, since kBoot makes the import send one boot request instead
    // of the ordinary sequence.
    uint64_t titleId = kApp;
    uint32_t certSize = 64;
    uint32_t ticketSize = 676;
    // The sizes cover one byte count that needs padding, one that is already a multiple of 16, and
    // a single byte. Padded they take 32, 16 and 16 bytes, which is the total of 64 that the
    // command prints.
    std::vector<uint32_t> contentSizes = {20, 16, 1};
    int64_t contentOffset = -1;  // -1: the first multiple of 32 after the TMD

    // The TMD is a fixed part of 484 bytes followed by 36 bytes for each content, so three
    // contents give 592.
    uint32_t tmdSize() const { return 484 + 36 * uint32_t(contentSizes.size()); }
    // With the default values the sections end at 32 + 64 + 676 + 592 = 1364, and rounding up to a
    // multiple of 32 gives 1376. An explicit offset must leave room for the sections, because
    // bytes() stores the chain by plain indexing into a buffer of this length.
    uint32_t offset() const {
        return contentOffset >= 0 ? uint32_t(contentOffset)
                                  : (32 + certSize + ticketSize + tmdSize() + 31) / 32 * 32;
    }
    std::vector<uint8_t> bytes() const {
        // The buffer starts as zeros, so gaps between the sections and fields that are not set
        // below read as 0.
        std::vector<uint8_t> b(offset());
        // The header words are big-endian: header size, content offset, then the sizes of chain,
        // ticket and TMD. The 7 and 9 only need to appear again as the meta and CRL sizes in the
        // printed header.
        putBe(b, 0, 32, 4);
        putBe(b, 4, offset(), 4);
        putBe(b, 8, certSize, 4);
        putBe(b, 12, ticketSize, 4);
        putBe(b, 16, tmdSize(), 4);
        putBe(b, 20, 7, 4);
        putBe(b, 28, 9, 4);
        for (uint32_t i = 0; i < certSize; i++) {
            // Gives the chain a recognizable pattern, so a copy taken from the wrong place does
            // not match.
            b[32 + i] = uint8_t(0xc0 + i);
        }
        // The TMD follows the ticket without padding, at byte 772 for the default sizes.
        uint32_t tmd = 32 + certSize + ticketSize;
        putBe(b, tmd + 396, titleId, 8);
        // The count is a two-byte field and must agree with the number of 36-byte records written
        // below it.
        putBe(b, tmd + 478, contentSizes.size(), 2);
        for (size_t i = 0; i < contentSizes.size(); i++) {
            // The content IDs start at 0x50, so they cannot be mistaken for the content's index.
            // The size goes in as eight bytes at offset 8 of the record, unpadded.
            putBe(b, tmd + 484 + 36 * i, 0x50 + i, 4);
            putBe(b, tmd + 484 + 36 * i + 8, contentSizes[i], 8);
        }
        for (size_t i = 0; i < contentSizes.size(); i++) {
            uint32_t padded = (contentSizes[i] + 15) / 16 * 16;
            for (uint32_t k = 0; k < padded; k++) {
                // Each content has its own range of values, the first starting at 0x10 and the
                // second at 0x20, followed by zero padding. That makes it visible which content a
                // request really carried.
                b.push_back(k < contentSizes[i] ? uint8_t(0x10 * (i + 1) + k) : 0);
            }
        }
        return b;
    }
};

class ImportTest : public TitleCommandTest {
  protected:
    std::string written_;  // the package file this test wrote, removed at the end
    // The stream is a temporary that is closed at the end of its statement, so the file is
    // complete before the import opens it. A later call in the same test overwrites the same path.
    std::string write(const std::vector<uint8_t>& bytes) {
        // one file per test process: CTest runs the tests of this file side by side
        std::string path =
            ::testing::TempDir() + "titlecmds-import-" + std::to_string(getpid()) + ".qpf";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        written_ = path;
        return path;
    }
    // The file is removed here rather than in the test body, so it also goes after a failed
    // assertion has ended the test early. Removing a file that is already gone is not an error.
    void TearDown() override {
        if (!written_.empty()) {
            std::filesystem::remove(written_);
        }
        TitleCommandTest::TearDown();
    }
    // The text the command prints once it has read the header. length is the size of the whole
    // file, which a test may have changed, while the other numbers come from p.
    static std::string header(const std::string& path, const Package& p, size_t length) {
        char text[512];
        std::snprintf(text, sizeof(text),
                      "  Importing (%s) of %zu bytes\n\tHeader size:\t32\n\tContent offset:\t%u\n"
                      "\tCert size:\t%u\n\tTicket size:\t%u\n\tTMD size:\t%u\n\tMeta size:\t7\n"
                      "\tCRL size:\t9\n",
                      path.c_str(), length, p.offset(), p.certSize, p.ticketSize, p.tmdSize());
        return text;
    }
    std::vector<uint32_t> esNumbers() const {
        std::vector<uint32_t> n;
        for (const Request& r : es->requests()) {
            n.push_back(r.request);
        }
        return n;
    }
};

TEST_F(ImportTest, ContentsMoveToTheFirstContentsPlace) {
    Package p;
    auto bytes = p.bytes();
    std::string path = write(bytes);
    // The number returned here names the open content, so 3 must come back as the first input of
    // the data and end requests.
    es->on(Kind::Ioctlv, kEsContentBegin).answer(3);

    // The second word is ignored, because one run imports one file.
    EXPECT_EQ(run(titleImport, path + " second.qpf"), 0);

    EXPECT_EQ(output(), header(path, p, bytes.size()) +
                            "  Num contents:\t3\n  Content size:\t64\n  Importing title...\n"
                            "  Importing content   0 (      32 bytes)\n"
                            "  Importing content   1 (      16 bytes)\n"
                            "  Importing content   2 (      16 bytes)\n"
                            "  Importing title -> OK\n");
    // Twelve requests in fixed order: ticket, title start, then begin, data and end for each of
    // three contents, and the finish.
    EXPECT_EQ(esNumbers(), (std::vector<uint32_t>{
                               kEsImportTicket, kEsImportTitleInit, kEsContentBegin, kEsContentData,
                               kEsContentEnd, kEsContentBegin, kEsContentData, kEsContentEnd,
                               kEsContentBegin, kEsContentData, kEsContentEnd, kEsTitleDone}));
    auto ticket = esRequests(kEsImportTicket)[0];
    EXPECT_EQ(ticket.in(0).length, 676u);
    // The ticket is handed over from an address that is a multiple of 64, although in the file it
    // starts at byte 96.
    EXPECT_EQ(ticket.in(0).address % 64, 0u);
    EXPECT_EQ(ticket.in(1).length, 64u);
    EXPECT_EQ(ticket.in(1).bytes, std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 96));
    auto init = esRequests(kEsImportTitleInit)[0];
    EXPECT_EQ(init.in(0).length, p.tmdSize());
    EXPECT_EQ(init.in(0).bytes, std::vector<uint8_t>(bytes.begin() + 32 + 64 + 676,
                                                     bytes.begin() + 32 + 64 + 676 + p.tmdSize()));
    EXPECT_EQ(init.in(3).bytes, hostBytes(uint32_t(1)));

    auto begins = esRequests(kEsContentBegin);
    auto data = esRequests(kEsContentData);
    auto ends = esRequests(kEsContentEnd);
    // The lengths sent are the padded ones, so the content of 20 bytes goes as 32.
    const uint32_t lengths[] = {32, 16, 16};
    uint32_t source = p.offset();
    for (size_t i = 0; i < 3; i++) {
        // The package stores its numbers big-endian, but the requests carry them in host order.
        EXPECT_EQ(begins[i].in(0).bytes, hostBytes(kApp));
        EXPECT_EQ(begins[i].in(1).bytes, hostBytes(uint32_t(0x50 + i)));
        EXPECT_EQ(data[i].in(0).bytes, hostBytes(int32_t(3)));
        // The address is that of the first content for all three, while the bytes compared below
        // are those of content i. So each later content is moved there before it is sent, and the
        // recorder must have copied the bytes at the time of the request.
        EXPECT_EQ(data[i].in(1).address, VARDO_STAGING_BASE + p.offset());
        EXPECT_EQ(data[i].in(1).length, lengths[i]);
        EXPECT_EQ(data[i].in(1).bytes, std::vector<uint8_t>(bytes.begin() + source,
                                                            bytes.begin() + source + lengths[i]));
        EXPECT_EQ(ends[i].in(0).bytes, hostBytes(int32_t(3)));
        // Contents follow one another with their padding, so the source in the file advances by
        // 32, 16 and 16.
        source += lengths[i];
    }
    expectHeapBack();
}

TEST_F(ImportTest, EachFailingRequestEndsTheImport) {
    struct Case {
        uint32_t request;
        std::vector<int32_t> answers;  // in order; the last one stays
        const char* line;
        size_t made;  // requests made, the failing one included
    };
    // The count of requests shows where the import stopped. A failing begin for content 1 is
    // number 6, after ticket, title start and the three requests of content 0. A failing end for
    // the third content is number 11, and the finish is number 12.
    const Case cases[] = {
        {kEsImportTicket, {-1}, "Failed to import ticket: -1\n", 1},
        {kEsImportTitleInit, {-2}, "Failed to init import title: -2\n", 2},
        {kEsContentBegin, {0, -3}, "Failed to import content 1: -3\n", 6},
        {kEsContentData, {-4}, "Failed to import content data: -4 [32]\n", 4},
        {kEsContentEnd, {0, 0, -5}, "Failed to end content import: -5\n", 11},
        {kEsTitleDone, {-6}, "Failed to finish import: -6\n", 12},
    };
    Package p;
    auto bytes = p.bytes();
    std::string path = write(bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        es->reset();
        clearOutput();
        for (int32_t a : c.answers) {
            es->on(Kind::Ioctlv, c.request).answer(a);
        }
        EXPECT_EQ(run(titleImport, path), 0);
        std::string out = output();
        std::string tail = std::string(c.line) + "importWadFile: Failed to import title, rc=" +
                           std::to_string(c.answers.back()) + "\n";
        // The difference of the two sizes is unsigned, so a shorter output has to end the test
        // before the substr call.
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        EXPECT_EQ(es->requests().size(), c.made);
        // The last request is the one that failed, so nothing was sent after it to finish or clean
        // up.
        EXPECT_EQ(es->requests().back().request, c.request);
        expectHeapBack();
    }
}

TEST_F(ImportTest, UnalignedContentOffsetFailsTheFirstData) {
    Package p;
    p.contentSizes = {20};
    std::vector<uint8_t> bytes = p.bytes();
    // Shift the contents 16 bytes later.
    uint32_t offset = p.offset() + 16;
    bytes.insert(bytes.begin() + p.offset(), 16, 0);
    // The header must be changed together with the inserted bytes, so the package stays consistent
    // and alignment is the one thing wrong with it.
    putBe(bytes, 4, offset, 4);
    std::string path = write(bytes);

    EXPECT_EQ(run(titleImport, path), 0);

    std::string out = output();
    EXPECT_NE(out.find("\tContent offset:\t" + std::to_string(offset) + "\n"), std::string::npos);
    EXPECT_TRUE(
        out.ends_with("  Importing content   0 (      32 bytes)\n"
                      "Failed to import content data: -1017 [32]\n"
                      "importWadFile: Failed to import title, rc=-1017\n"))
        << out;
    // The content has been opened by then, but the misaligned data gives -1017 without a data
    // request being recorded.
    EXPECT_TRUE(esRequests(kEsContentData).empty());
    expectHeapBack();
}

TEST_F(ImportTest, BootProgramGoesInOneRequest) {
    Package p;
    p.titleId = kBoot;
    // Padded to 48 and 16 bytes these add up to the printed content size of 64.
    p.contentSizes = {40, 8};
    auto bytes = p.bytes();
    std::string path = write(bytes);

    EXPECT_EQ(run(titleImport, path), 0);
    EXPECT_TRUE(
        output().ends_with("  Num contents:\t2\n  Content size:\t64\n"
                           "  Importing boot2...\n  Importing title -> OK\n"))
        << output();
    // The boot program takes neither the ticket request nor the title start, since all its parts
    // travel together in this one.
    EXPECT_EQ(esNumbers(), std::vector<uint32_t>{kEsImportBoot});
    auto boot = es->requests()[0];
    ASSERT_EQ(boot.numIn, 6u);
    EXPECT_EQ(boot.in(0).length, 676u);
    EXPECT_EQ(boot.in(1).length, 64u);
    EXPECT_EQ(boot.in(2).length, p.tmdSize());
    // The fourth input points at the same copy of the chain as the second, and the fifth is empty.
    // The contents go straight from the staging memory, with no copy on the heap.
    EXPECT_EQ(boot.in(3).address, boot.in(1).address);
    EXPECT_EQ(boot.in(4).length, 0u);
    EXPECT_EQ(boot.in(5).address, VARDO_STAGING_BASE + p.offset());
    EXPECT_EQ(boot.in(5).length, 48u);

    es->reset();
    clearOutput();
    // A failed boot request gets its own line with no code in it, and the code follows in the
    // closing line.
    es->on(Kind::Ioctlv, kEsImportBoot).answer(-1012);
    EXPECT_EQ(run(titleImport, path), 0);
    EXPECT_TRUE(
        output().ends_with("  Importing boot2...\nFailed to import boot2\n"
                           "importWadFile: Failed to import title, rc=-1012\n"));
    expectHeapBack();
}

TEST_F(ImportTest, NoHeapForASectionCopy) {
    Package p;
    std::string path = write(p.bytes());
    const char* const lines[] = {
        "importWadFile: Failed to allocate cert chain (64 bytes)\n",
        "importWadFile: Failed to allocate ticket (676 bytes)\n",
        "importWadFile: Failed to allocate TMD (592 bytes)\n",
    };
    // n allocations succeed before one fails, so 0, 1 and 2 hit the chain, the ticket and the TMD
    // in that order. What was already allocated has to be released, which expectHeapBack checks
    // after each pass.
    for (uint32_t n = 0; n < 3; n++) {
        clearOutput();
        failAllocsAfter(n);
        EXPECT_EQ(run(titleImport, path), 0);
        EXPECT_TRUE(output().ends_with(std::string("  Content size:\t64\n") + lines[n] +
                                       "importWadFile: Failed to import title, rc=-22\n"))
            << output();
        // The copies are made before the first request, so running out of heap cannot leave a
        // title half imported.
        EXPECT_TRUE(es->requests().empty());
        expectHeapBack();
    }
}

TEST_F(ImportTest, BadPackagesAreRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        void (*edit)(std::vector<uint8_t>&);
        const char* reason;
    };
    const uint32_t tmd = 32 + 64 + 676;
    // Static because the edits are plain function pointers: their lambdas capture nothing and can
    // still read a variable that lives for the whole program.
    static uint32_t tmdAt;
    tmdAt = tmd;
    // Each edit breaks one rule. The huge chain checks for overflow: in 32 bits the section sizes
    // would wrap to 1044 and seem to fit the 1440-byte file. Four records need 484 + 4 * 36 = 628
    // bytes where the TMD has 592. A last content of 17 bytes exceeds the 16 that are stored for
    // it.
    const Case cases[] = {
        {"cut inside the TMD", [](std::vector<uint8_t>& b) { b.resize(tmdAt + 100); },
         "sections end past the file"},
        {"huge chain", [](std::vector<uint8_t>& b) { putBe(b, 8, 0xffffff00u, 4); },
         "sections end past the file"},
        {"TMD shorter than its header", [](std::vector<uint8_t>& b) { putBe(b, 16, 480, 4); },
         "TMD shorter than its header"},
        {"short ticket", [](std::vector<uint8_t>& b) { putBe(b, 12, 600, 4); },
         "ticket shorter than its length"},
        {"ticket extension past its section",
         [](std::vector<uint8_t>& b) {
             // Sets the byte that makes the ticket count as having an extension. The length of 168
             // lies at ticket offset 680, four bytes past the 676-byte section, so the ticket asks
             // for more than the section holds.
             b[32 + 64 + 444] = 1;
             putBe(b, 32 + 64 + 680, 168, 4);
         },
         "ticket shorter than its length"},
        {"more records than the TMD holds",
         [](std::vector<uint8_t>& b) { putBe(b, tmdAt + 478, 4, 2); },
         "content records end past the TMD"},
        {"content past the file",
         [](std::vector<uint8_t>& b) { putBe(b, tmdAt + 484 + 72 + 12, 17, 4); },
         "contents end past the file"},
        {"file shorter than a header", [](std::vector<uint8_t>& b) { b.resize(31); },
         "file shorter than its header"},
        {"no certificate chain",
         [](std::vector<uint8_t>& b) {
             // Taking the chain out shortens the file to 1376 bytes while the header still puts
             // the contents at 1376, so they would end past the file as well. The chain is the
             // reason reported, so it is checked first.
             b.erase(b.begin() + 32, b.begin() + 32 + 64);
             putBe(b, 8, 0, 4);
         },
         "no certificate chain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        auto bytes = p.bytes();
        c.edit(bytes);
        std::string path = write(bytes);
        clearOutput();
        // Comparing the number of allocations, and not only the heap in use, shows that the
        // package was refused before the command copied a section.
        uint64_t allocations = kernel->heapStats().allocations;
        EXPECT_EQ(run(titleImport, path), 0);
        std::string tail = std::string("importWadFile: Bad package: ") + c.reason + "\n";
        EXPECT_TRUE(output().ends_with(tail)) << output();
        EXPECT_EQ(output().find("Importing title"), std::string::npos);
        EXPECT_TRUE(es->requests().empty());
        EXPECT_EQ(kernel->heapStats().allocations, allocations);
    }
}

TEST_F(ImportTest, LoadFailures) {
    // A missing file name is a usage error and returns -4, while the load failures below are
    // printed and return 0.
    EXPECT_EQ(run(titleImport, ""), -4);
    EXPECT_EQ(output(), "Usage: import filename\n");

    clearOutput();
    std::string missing = ::testing::TempDir() + "titlecmds-none.qpf";
    // Makes sure that no file of this name is left over from elsewhere.
    std::filesystem::remove(missing);
    EXPECT_EQ(run(titleImport, missing), 0);
    EXPECT_EQ(output(), "readFile: Can't open " + missing +
                            "\nimportWadFile: Failed reading file " + missing + "\n");

    clearOutput();
    // 64 zero bytes are long enough for a header, so the refusal comes from the header size of 0
    // and not from the length of the file.
    std::vector<uint8_t> empty(64, 0);
    std::string path = write(empty);
    EXPECT_EQ(run(titleImport, path), 0);
    EXPECT_EQ(output(),
              "  Importing (" + path + ") of 64 bytes\nimportWadFile: Empty wadHdr->hdrSize\n");

    // Longer than the staging memory: refused before it is read.
    clearOutput();
    // One byte more than the staging memory, 100663297 against 100663296. Extending the file fills
    // it with zeros, so the test need not build that much data in memory.
    std::filesystem::resize_file(path, uintmax_t(VARDO_STAGING_SIZE) + 1);
    EXPECT_EQ(run(titleImport, path), 0);
    EXPECT_EQ(output(), "  Importing (" + path + ") of 100663297 bytes\nreadFile: File " + path +
                            " too large (100663297 bytes, max 100663296)\n"
                            "importWadFile: Failed reading file " +
                            path + "\n");
    std::filesystem::remove(path);
    EXPECT_TRUE(es->requests().empty());
    expectHeapBack();
}

}  // namespace
}  // namespace titletest
