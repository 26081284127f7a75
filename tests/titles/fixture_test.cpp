// The fixture commands, run on in-memory images and checked through the title service:
// each planted state gives the answers that the monitor's commands are tested against.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "runtime/endian.h"
#include "sim/titles/es_service.h"
#include "sim/titles/fixture.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"
#include "tests/titles/es_caller.h"
#include "tests/titles/memfs.h"

namespace titles::test {
namespace {

constexpr uint64_t kTitle = 0x0001000146495854ull;

// run() drives the command line on the volumes in images, and answers() looks at the result
// through the title service. A volume lives under its name for the whole test, so a later command
// works on what an earlier one left there. Package files are real ones, kept in dir.
class FixtureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's directory.
        dir = std::filesystem::temp_directory_path() /
              ("vardo-fixture-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    int run(std::vector<std::string> words) {
        // The program name takes the place of argv[0]. It goes in before the pointers are
        // collected, since an insertion may move the strings.
        words.insert(words.begin(), "vardo-fixture");
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        ImageOpener open = [this](const std::string& path, std::string&) {
            // The map owns the volumes, so the shared pointer gets a deleter that does nothing. An
            // unknown name makes a new, empty volume, and std::map keeps the others where they
            // are, so pointers to them stay good.
            return std::shared_ptr<nandfs::FileSystem>(&images[path], [](nandfs::FileSystem*) {});
        };
        // The command's output is thrown away; the tests judge the exit code and the state left
        // behind.
        FILE* sink = std::fopen("/dev/null", "w");
        int rc = runFixture(int(argv.size()), argv.data(), open, sink, sink);
        std::fclose(sink);
        return rc;
    }
    // Answers of requests 16, 20 and 18 for the title on the image (count, or the code).
    std::array<int32_t, 3> answers(const std::string& image, uint64_t id) {
        // A new service is made on each call, so the answers rest on what the image holds and not
        // on anything an earlier service kept in memory.
        auto svc = makeEsService(images[image], 1);
        EsCaller es(*svc, false);
        std::array<int32_t, 3> out{};
        const uint32_t requests[] = {16, 20, 18};
        for (int i = 0; i < 3; i++) {
            uint32_t n = 0;
            int32_t rc = es.count(requests[i], id, n);
            // Request 20 answers with a size in bytes, which is of no interest here, so success is
            // noted as 0. A title with three contents, a TMD and one ticket gives {3, 0, 1}; a
            // failed request puts its code in its place.
            out[i] = rc != 0 ? rc : (requests[i] == 20 ? 0 : int32_t(n));
        }
        return out;
    }

    std::filesystem::path dir;
    std::map<std::string, MemFs> images;
};

TEST_F(FixtureTest, PackageFromFilesVerifies) {
    std::string a = dir / "a.bin", b = dir / "b.bin", pkg = dir / "t.pkg";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(a) << "twenty bytes of data";
    std::ofstream(b) << "x";
    ASSERT_EQ(run({"package",
                   pkg,
                   "--title",
                   "0x0001000146495854",
                   "--version",
                   "0x0102",
                   "--content",
                   a + ":0x10:0:1",
                   "--content",
                   b + ":0x11:1:0x8000",
                   "--ticket-id",
                   "0x99",
                   "--sys-access-mask",
                   "0xbeef",
                   "--access-title-mask",
                   "0xffff0000",
                   "--license-type",
                   "5",
                   "--cidx-mask",
                   "a5ff",
                   "--group",
                   "0x3031"}),
              0);
    std::ifstream f(pkg, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(f)), {});
    Package p;
    DecodeError err;
    ASSERT_TRUE(parsePackage(file, p, err)) << err.what;
    EXPECT_EQ(p.tmd.titleId, kTitle);
    EXPECT_EQ(p.tmd.titleVersion, 0x0102);
    ASSERT_EQ(p.tmd.contents.size(), 2u);
    EXPECT_EQ(p.tmd.contents[1].contentId, 0x11u);
    EXPECT_EQ(p.tmd.contents[1].type, 0x8000);
    // The content comes back at its true length of 20 bytes, without the padding that follows it
    // in the package.
    EXPECT_EQ(p.contents[0].size(), 20u);
    EXPECT_EQ(p.ticket.ticketId, 0x99u);
    EXPECT_EQ(p.ticket.sysAccessMask, 0xbeef);
    EXPECT_EQ(p.ticket.accessTitleMask, 0xffff0000u);
    EXPECT_EQ(p.ticket.licenseType, 5);
    // The mask is given as hex digits and fills the field from its first byte: "a5ff" gives 0xa5,
    // then 0xff, and the rest stays 0.
    EXPECT_EQ(p.ticket.cidxMask[0], 0xa5);
    EXPECT_EQ(p.ticket.cidxMask[1], 0xff);
    EXPECT_EQ(p.ticket.cidxMask[2], 0);
    EXPECT_EQ(p.tmd.groupId, 0x3031);
    EXPECT_EQ(run({"verify", pkg}), 0);

    file[file.size() - 1] ^= 1;  // inside the last content's padding: still fine
    // This byte is content data, so its hash no longer matches and verify must exit with 1.
    file[p.header.contentOffset] ^= 1;
    std::ofstream(pkg, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    EXPECT_EQ(run({"verify", pkg}), 1);
    // A content without its colon-separated numbers exits with 1, like a failed verification,
    // while an unknown command exits with 2.
    EXPECT_EQ(run({"package", pkg, "--title", "0x1", "--content", "nocolons"}), 1);
    EXPECT_EQ(run({"frobnicate"}), 2);
}

// A value too wide for its field, or no plain number, is refused and nothing is written:
// cut to the field's width it would build another package than the one asked for.
TEST_F(FixtureTest, ValuesThatDoNotFitTheirFieldAreRefused) {
    std::string a = dir / "a.bin", pkg = dir / "t.pkg";
    std::ofstream(a) << "x";
    // Most of these are one past the largest value of the field: 0x10000 for 16 bits, 0x100 for 8,
    // 0x100000000 for 32. "-1" and " 1" are there because strtoull would take both, turning the
    // first into 2^64 - 1 and skipping the blank in the second.
    const std::vector<std::vector<std::string>> refused = {
        {"--version", "0x10000"},
        {"--title", "-1"},
        {"--title", "0x10000000000000000"},
        {"--group", "65536"},
        {"--license-type", "0x100"},
        {"--device-id", "0x100000000"},
        {"--content", a + ":0x100000000:0:1"},
        {"--content", a + ":0:65536:1"},
        {"--content", a + ":0:0:0x10001"},
        {"--content", a + ": 1:0:1"},
    };
    for (const std::vector<std::string>& extra : refused) {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        std::vector<std::string> words = {"package", pkg, "--title", "0x0001000146495854"};
        // The other options get a good content beside them, so that the refusal can come from
        // nothing but the value under test.
        if (extra[0] != "--content") {
            words.insert(words.end(), {"--content", a + ":0:0:1"});
        }
        words.insert(words.end(), extra.begin(), extra.end());
        EXPECT_EQ(run(words), 1);
        // This holds for each round because no earlier one wrote the file; the accepted package
        // below therefore has to come after the loop.
        EXPECT_FALSE(std::filesystem::exists(pkg));
    }
    // The largest value of each field is taken.
    ASSERT_EQ(run({"package", pkg, "--title", "0xffffffffffffffff", "--version", "0xffff",
                   "--content", a + ":0xffffffff:0:0xffff"}),
              0);
    std::ifstream f(pkg, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(f)), {});
    Tmd tmd;
    DecodeError err;
    PackageHeader h;
    ASSERT_TRUE(decodePackageHeader(file, h, err));
    // The TMD lies behind the header, the certificates and the ticket, so the sum of their sizes
    // is its offset in the file.
    ASSERT_TRUE(decodeTmd(ByteSpan(file).subspan(h.hdrSize + h.certSize + h.ticketSize, h.tmdSize),
                          tmd, err))
        << err.what;
    EXPECT_EQ(tmd.titleId, 0xffffffffffffffffull);
    EXPECT_EQ(tmd.titleVersion, 0xffff);
    EXPECT_EQ(tmd.contents[0].contentId, 0xffffffffu);
    EXPECT_EQ(tmd.contents[0].type, 0xffff);
}

TEST_F(FixtureTest, InstallPlantsTheStatesTheMonitorMeets) {
    // The expected values stand in the order of answers(). A ticket file without tickets and a
    // missing one are told apart: "--tickets 0" gives 0, "--no-ticket-file" gives -106. Likewise
    // "--no-tmd" loses the view but still counts 3 contents, while "--drop-contents" loses both
    // and keeps the ticket.
    struct Case {
        std::vector<std::string> options;
        std::array<int32_t, 3> expect;  // contents on the NAND, TMD view, tickets
    } table[] = {
        {{"--contents", "3"}, {3, 0, 1}},
        {{"--contents", "3", "--drop-contents"}, {-106, -106, 1}},
        {{"--contents", "3", "--no-tmd"}, {3, -106, 1}},
        {{"--contents", "3", "--tmd-count-mismatch"}, {2, 0, 1}},
        {{"--tickets", "0"}, {1, 0, 0}},
        {{"--tickets", "12"}, {1, 0, 12}},
        {{"--no-ticket-file"}, {1, 0, -106}},
        {{"--contents", "0"}, {0, 0, 1}},
    };
    int i = 0;
    for (const Case& c : table) {
        // Each case has an image of its own, so no state carries over from the case before.
        std::string image = "img" + std::to_string(i++);
        std::vector<std::string> words = {"install", image, "--title", "0x0001000146495854"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run(words), 0) << words.back();
        EXPECT_EQ(answers(image, kTitle), c.expect) << words.back();
    }
}

TEST_F(FixtureTest, StoredTmdFieldsCanBePlanted) {
    ASSERT_EQ(run({"install", "img", "--title", "0x0001000146495854", "--size-field", "0x123456789",
                   "--tmd-title", "0x0001000100000042"}),
              0);
    auto svc = makeEsService(images["img"], 1);
    EsCaller es(*svc, false);
    Bytes view;
    // The title is still found under kTitle although its stored TMD names another one: the planted
    // id shows up in the view and does not change where the title is looked up.
    ASSERT_EQ(es.tmdView(kTitle, view), 0);
    EXPECT_EQ(be64(&view[tmdviewoff::titleId]), 0x0001000100000042ull);
    // The view's fields are big-endian even for this little-endian caller, hence be64 and not the
    // caller's order. The planted size needs more than 32 bits, so a cut to 32 would show as
    // 0x23456789.
    EXPECT_EQ(be64(&view[tmdviewoff::contents + tmdviewoff::cSize]), 0x123456789ull);
}

TEST_F(FixtureTest, ManyTitlesAndRaggedTicketFiles) {
    ASSERT_EQ(run({"titles", "img", "300", "--bare"}), 0);
    ASSERT_EQ(run({"titles", "img2", "3"}), 0);
    EXPECT_EQ(answers("img2", 0x0001000100001002ull), (std::array<int32_t, 3>{1, 0, 1}));
    auto svc = makeEsService(images["img"], 1);
    // The big-endian caller has the count and the list of ids go through the swapped byte order.
    EsCaller es(*svc, true);
    std::vector<uint64_t> ids;
    ASSERT_EQ(es.titles(ids), 0);
    EXPECT_EQ(ids.size(), 300u);

    ASSERT_EQ(run({"ticketfile", "img", "--title", "0x0000000100000002", "--bytes", "1000"}), 0);
    // The path comes from kLobbyTitleId, so the id spelled out in the command has to be the same
    // title, or at() throws.
    EXPECT_EQ(images["img"].tree().at(ticketPath(kLobbyTitleId)).data.size(), 1000u);
    uint32_t n;
    ASSERT_EQ(es.count(18, kLobbyTitleId, n), 0);
    // Whole tickets are counted and a ragged rest is left out: 2028 bytes give 3 tickets of 676
    // below, so 1000 bytes are one ticket and 324 bytes over.
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(run({"ticketfile", "img", "--title", "0x0000000100000002", "--bytes", "2028"}), 0);
    // The same service sees the rewritten file, so the count must come from the volume as it is
    // now.
    ASSERT_EQ(es.count(18, kLobbyTitleId, n), 0);
    EXPECT_EQ(n, 3u);
}

TEST_F(FixtureTest, SamplesAndSamplePackages) {
    ASSERT_EQ(run({"samples", "img"}), 0);
    EXPECT_EQ(answers("img", kSampleAppId), (std::array<int32_t, 3>{3, 0, 1}));
    EXPECT_EQ(answers("img", kSampleKernelId), (std::array<int32_t, 3>{1, 0, 1}));
    // Unlike "samples", which fills an image, this writes to a host directory. The test does not
    // create "pkgs", so the command has to.
    ASSERT_EQ(run({"sample-packages", dir / "pkgs"}), 0);
    for (const char* name : {"app.pkg", "app2.pkg", "kernel.pkg", "lobby.pkg", "boot.pkg"}) {
        EXPECT_EQ(run({"verify", dir / "pkgs" / name}), 0) << name;
    }
}

}  // namespace
}  // namespace titles::test
