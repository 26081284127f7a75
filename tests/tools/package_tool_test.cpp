// vardo-pkg end to end: what create builds, verify's first message for each kind of
// damage, extract and the manifest, exit statuses, and nothing written on failure.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/tools/run.h"
#include "tools/package_tool.h"

namespace tools::test {
namespace {

// Reads a big-endian word. Each byte is widened to uint32_t before its shift, since a plain
// uint8_t becomes a signed int and a byte of 0x80 or more would not fit once moved up 24 bits.
// There is no range check: the caller must know that four bytes exist from at.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The counterpart of be32: the shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04. It
// overwrites in place and never grows the vector, so at + 4 must not exceed its size.
void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = uint8_t(v >> (24 - 8 * i));
    }
}

// Gives 40 lowercase digits, high nibble first, so that the result can be compared directly with
// the sha1 strings in the JSON of info.
std::string sha1Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A package of three contents of 20, 16 and 1 bytes (padded to 32, 16 and 16).
class PackageTool : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, which gets a fresh object and so its own package to
    // work on. The tests call pattern again with the same size and second argument to get the
    // expected bytes, so a change to these three calls must be repeated there.
    void SetUp() override {
        writeFile(dir / "c0", pattern(20, 1));
        writeFile(dir / "c1", pattern(16, 2));
        writeFile(dir / "c2", pattern(1, 3));
        // The second content has index 2 and the third index 1, so the order of the records
        // differs from the order of the indices. A mix-up of position and index therefore shows in
        // the checks.
        RunResult r =
            pkg({"create", "-o", dir / "t.pkg", "--title-id", "0x0001000156415244",
                 "--title-version", "0x0102", "--title-type", "1", "-c", "0:0:1:" + (dir / "c0"),
                 "-c", "0x10:2:0x4001:" + (dir / "c1"), "-c", "0x2a:1:1:" + (dir / "c2")});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty file or with offsets still at 0.
        ASSERT_EQ(r.status, 0) << r.err;
        file = readFile(dir / "t.pkg");
        // Guards the be32 calls below, which read up to byte 15 without a range check.
        ASSERT_GE(file.size(), 32u);
        contentOffset = be32(file, 4);
        // The TMD follows the header and two sections, whose lengths are the words at 8 and 12.
        // The sections are packed with no gap between them, so the plain sum is the position. The
        // ticket position is the same sum without the word at 12.
        tmdAt = be32(file, 0) + be32(file, 8) + be32(file, 12);
    }

    ScratchDir dir;
    // The bytes of the sound t.pkg. Tests that damage a package work on a copy, because this one
    // is also the reference for the rebuilt package.
    std::vector<uint8_t> file;
    uint32_t contentOffset = 0;
    uint32_t tmdAt = 0;
};

TEST_F(PackageTool, CreateLaysOutTheContentsAfterTheSections) {
    EXPECT_EQ(be32(file, 0), 32u);
    EXPECT_EQ(contentOffset % 32, 0u);
    // A TMD is 484 bytes plus 36 for each content record, so three contents give 484 + 108 = 592,
    // the length that later tests rely on.
    EXPECT_EQ(be32(file, 16), 484u + 3 * 36);  // tmdSize
    // Not an equality: rounding contentOffset up to a multiple of 32 can leave a gap after the
    // last section.
    EXPECT_GE(contentOffset, tmdAt + be32(file, 16));
    // Contents are padded to a multiple of 16: 20 becomes 32, 16 stays 16 and 1 becomes 16, so 64
    // bytes follow contentOffset and the last padding is part of the file.
    EXPECT_EQ(file.size(), contentOffset + 32u + 16 + 16);
    // The second content starts at 32, not at 20, because the padding of the first lies between
    // them.
    EXPECT_EQ(
        std::vector<uint8_t>(file.begin() + contentOffset + 32, file.begin() + contentOffset + 48),
        pattern(16, 2));
    // The TMD names its contents in order with their sizes and hashes.
    RunResult r = pkg({"info", "--json", dir / "t.pkg"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["tmd"]["titleId"], "0x0001000156415244");
    EXPECT_EQ(j["tmd"]["kind"], "Application");
    EXPECT_EQ(j["tmd"]["titleVersion"], 0x0102);
    const nlohmann::json& c = j["tmd"]["contents"];
    ASSERT_EQ(c.size(), 3u);
    const std::vector<uint8_t> data[] = {pattern(20, 1), pattern(16, 2), pattern(1, 3)};
    const char* const ids[] = {"0x00000000", "0x00000010", "0x0000002a"};
    const char* const types[] = {"0x0001", "0x4001", "0x0001"};
    const uint32_t indices[] = {0, 2, 1};
    // Offsets count from the start of the file and include the padding: 0, then 32, then 32 + 16 =
    // 48 past contentOffset. The sizes checked below are the unpadded ones.
    const uint64_t offsets[] = {contentOffset, contentOffset + 32u, contentOffset + 48u};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(c[i]["contentId"], ids[i]) << i;
        EXPECT_EQ(c[i]["index"], indices[i]) << i;
        EXPECT_EQ(c[i]["type"], types[i]) << i;
        EXPECT_EQ(c[i]["size"], data[i].size()) << i;
        EXPECT_EQ(c[i]["sha1"], sha1Hex(data[i])) << i;
        EXPECT_EQ(c[i]["offset"], offsets[i]) << i;
    }
    // The ticket names the title, and by default grants the indices of the contents.
    EXPECT_EQ(j["ticket"]["titleId"], "0x0001000156415244");
    // Index 0 is the highest bit of the first byte. Indices 0, 1 and 2 set 1110 0000, which is e0,
    // and the next byte stays 00.
    EXPECT_EQ(j["ticket"]["cidxMask"].get<std::string>().substr(0, 4), "e000");
}

// Sets the ticket options explicitly and reads them back through info, then checks what --boot
// fixes by itself and what it refuses. No title ID is given, yet the package must carry
// 0x0000000100000001.
TEST_F(PackageTool, TicketFieldsAndBootMode) {
    RunResult r = pkg({"create",
                       "-o",
                       dir / "b.pkg",
                       "--boot",
                       "-c",
                       "1:0:1:" + (dir / "c0"),
                       "--ticket-id",
                       "0x1122334455667788",
                       "--device-id",
                       "0x0403ac68",
                       "--sys-access-mask",
                       "0x0003",
                       "--access-title-id",
                       "7",
                       "--access-title-mask",
                       "0xffffffff",
                       "--license-type",
                       "2",
                       "--cidx-mask",
                       "01" + std::string(126, '0')});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pkg({"info", "--json", dir / "b.pkg"});
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["tmd"]["titleId"], "0x0000000100000001");
    EXPECT_EQ(j["tmd"]["kind"], "Boot");
    const nlohmann::json& t = j["ticket"];
    EXPECT_EQ(t["ticketId"], "0x1122334455667788");
    // Identifiers, masks and types as the manifest writes them: hexadecimal, field-wide.
    EXPECT_EQ(t["deviceId"], "0x0403ac68");
    EXPECT_EQ(t["sysAccessMask"], "0x0003");
    // Given as a plain decimal 7, it comes back padded to the eight digits of a 32-bit field. The
    // license type 2 likewise becomes the two digits of one byte.
    EXPECT_EQ(t["accessTitleId"], "0x00000007");
    EXPECT_EQ(t["accessTitleMask"], "0xffffffff");
    EXPECT_EQ(t["licenseType"], "0x02");
    EXPECT_EQ(j["tmd"]["titleType"], "0x00000001");
    EXPECT_EQ(j["tmd"]["groupId"], "0x0000");
    // The mask is 128 hexadecimal digits, that is 64 bytes. An explicit mask is kept as given:
    // content index 0 would by default have set the highest bit and given 80, not 01.
    EXPECT_EQ(t["cidxMask"], "01" + std::string(126, '0'));
    // The boot program has exactly one content and no other title ID.
    r = pkg({"create", "-o", dir / "b2.pkg", "--boot", "-c", "1:0:1:" + (dir / "c0"), "-c",
             "2:1:1:" + (dir / "c1")});
    // Status 2 stands for a command line that cannot be accepted, and its message ends with the
    // hint about --help. Status 1, used elsewhere, is for files that cannot be read, written or
    // verified.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "vardo-pkg: the boot program has exactly one content\n"
              "Run with --help for more information.\n");
    r = pkg({"create", "-o", dir / "b2.pkg", "--boot", "--title-id", "5", "-c",
             "1:0:1:" + (dir / "c0")});
    EXPECT_EQ(r.status, 2);
    // Covers both refused commands above, since they name the same output.
    EXPECT_FALSE(std::filesystem::exists(dir / "b2.pkg"));
}

// One way to spoil a package together with the message it must cause. The message is built by the
// same function as the damage because it quotes sizes and offsets that are known only once the
// damage is done.
struct Damage {
    const char* name;
    // Damages the package; returns the message verify must give first.
    std::function<std::string(std::vector<uint8_t>&, uint32_t contentOffset, uint32_t tmdAt)> plant;
};

TEST_F(PackageTool, VerifyNamesTheFirstProblem) {
    const Damage cases[] = {
        {"truncated file",
         [](std::vector<uint8_t>& f, uint32_t co, uint32_t) {
             // Eight bytes less still leaves the single byte of content 2 in the file, but its
             // padded 16 bytes now end 8 past the end. The padding is thus required, not optional.
             // f.size() in the message is read after the cut.
             f.resize(f.size() - 8);
             return "content 2 at " + std::to_string(co + 48) +
                    " of 1 bytes (16 padded) runs past the end of the " + std::to_string(f.size()) +
                    "-byte file";
         }},
        {"content offset past the end",
         [](std::vector<uint8_t>& f, uint32_t, uint32_t) {
             // Adding 32 and rounding down gives the first multiple of 32 strictly above the size;
             // a file of 1000 bytes gives 1024. Keeping the offset aligned leaves its position as
             // the thing to complain about.
             uint32_t past = uint32_t(f.size() + 32) & ~31u;
             putBe32(f, 4, past);
             return "contentOffset " + std::to_string(past) + " is past the end of the " +
                    std::to_string(f.size()) + "-byte file";
         }},
        {"section past the end",
         [](std::vector<uint8_t>& f, uint32_t, uint32_t) {
             // The TMD starts well after byte 0, so a length equal to the whole file must overrun.
             // The three words summed for its position are untouched, so the sum still gives where
             // it starts.
             putBe32(f, 16, uint32_t(f.size()));  // tmdSize
             uint32_t at = be32(f, 0) + be32(f, 8) + be32(f, 12);
             return "TMD at " + std::to_string(at) + " of " + std::to_string(f.size()) +
                    " bytes runs past the end of the " + std::to_string(f.size()) + "-byte file";
         }},
        {"content hash wrong",
         [](std::vector<uint8_t>& f, uint32_t co, uint32_t) {
             // Byte 5 of content 1, which begins 32 bytes into the contents. The message gives the
             // ID in decimal, so 0x10 appears as 16.
             f[co + 32 + 5] ^= 0x40;
             return std::string("content 1 (ID 16): hash does not match its TMD record");
         }},
        {"count mismatch",
         [](std::vector<uint8_t>& f, uint32_t, uint32_t tmd) {
             // Sets the low byte of the big-endian count. Four records would need 484 + 4 * 36 =
             // 628 bytes, while the section is still 592 long.
             f[tmd + 479] = 4;  // numContents 3 -> 4
             return std::string("TMD length 592 but numContents 4 needs 628");
         }},
        {"the first of two problems",
         [](std::vector<uint8_t>& f, uint32_t co, uint32_t) {
             // The hash problem must win over the trailing byte. Trailing bytes alone are only a
             // warning, as the test of the input bounds shows.
             f[co] ^= 1;      // content 0
             f.push_back(0);  // and a trailing byte
             return std::string("content 0 (ID 0): hash does not match its TMD record");
         }},
    };
    RunResult sound = pkg({"verify", dir / "t.pkg"});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out, (dir / "t.pkg") + ": sound\n");
    for (const Damage& d : cases) {
        // Each case starts from the sound bytes, so damage never adds up from one case to the
        // next.
        std::vector<uint8_t> damaged = file;
        std::string message = d.plant(damaged, contentOffset, tmdAt);
        std::string path = dir / "damaged.pkg";
        writeFile(path, damaged);
        RunResult r = pkg({"verify", path});
        EXPECT_EQ(r.status, 1) << d.name;
        // Compares the whole of standard error, not a part of it, so a second problem or a warning
        // printed beside the first one would fail here.
        EXPECT_EQ(r.err, "vardo-pkg: " + path + ": " + message + "\n") << d.name;
        EXPECT_EQ(r.out, "") << d.name;
        // info still shows what decodes, and says what is wrong.
        r = pkg({"info", path});
        // Unlike verify, info succeeds on a damaged package and reports the damage in its Status
        // line.
        EXPECT_EQ(r.status, 0) << d.name;
        EXPECT_NE(r.out.find("Status:            damaged: " + message + "\n"), std::string::npos)
            << d.name << "\n"
            << r.out;
    }
}

TEST_F(PackageTool, ExtractGivesBackSectionsContentsAndAManifest) {
    RunResult r = pkg({"extract", dir / "t.pkg", dir / "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Contents are named by their ID in eight hexadecimal digits, not by index or position.
    EXPECT_EQ(listDir(dir.path() / "x"),
              (std::vector<std::string>{"00000000.app", "00000010.app", "0000002a.app", "cert.bin",
                                        "header.bin", "manifest.json", "ticket.bin", "tmd.bin"}));
    EXPECT_EQ(readFile(dir / "x/00000010.app"), pattern(16, 2));
    // One byte, not 16: extraction drops the padding and goes by the size in the TMD record.
    EXPECT_EQ(readFile(dir / "x/0000002a.app"), pattern(1, 3));
    std::vector<uint8_t> tmd = readFile(dir / "x/tmd.bin");
    EXPECT_EQ(tmd, std::vector<uint8_t>(file.begin() + tmdAt, file.begin() + tmdAt + 592));
    // The manifest rebuilds the same package byte for byte.
    r = pkg({"create", "-m", dir / "x/manifest.json", "-o", dir / "again.pkg"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Equality of the whole file covers the header, padding and signatures too, so the manifest
    // must carry all that went into them and building must give the same result twice.
    EXPECT_EQ(readFile(dir / "again.pkg"), file);
    // Options on the command line win over the manifest.
    r = pkg(
        {"create", "-m", dir / "x/manifest.json", "--title-version", "9", "-o", dir / "v9.pkg"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pkg({"info", "--json", dir / "v9.pkg"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["tmd"]["titleVersion"], 9);
}

// One command line that must fail. Only the start of the message is compared, so a case can stop
// before text that it does not want to pin down.
struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string errStart;  // standard error begins with this
};

TEST_F(PackageTool, ExitStatusesAndNothingWrittenOnFailure) {
    std::vector<uint8_t> truncated(file.begin(), file.end() - 8);
    writeFile(dir / "bad.pkg", truncated);
    std::filesystem::create_directory(dir.path() / "exists");
    writeFile(dir / "empty", std::string());
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Checks that an output is judged by what a link leads to, since the link itself is neither a
    // FIFO nor a regular file.
    std::string link = dir / "link";
    std::filesystem::create_symlink(fifo, link);
    // None of the failing commands may create this path, which is why it can be shared by so many
    // cases. It is first written after the loop.
    std::string out = dir / "out.pkg";
    const UsageCase cases[] = {
        {{"create", "--title-id", "1", "-c", "0:0:1:" + (dir / "c0")}, 2, "vardo-pkg: --output"},
        {{"create", "-o", out, "--title-id", "nope", "-c", "0:0:1:" + (dir / "c0")},
         2,
         "vardo-pkg: --title-id: not a number"},
        {{"create", "-o", out, "--title-version", "0x10000", "--title-id", "1"},
         2,
         "vardo-pkg: --title-version: 0x10000 is above 65535\n"},
        {{"create", "-o", out, "-c", "0:0:1:" + (dir / "c0")}, 2, "vardo-pkg: a title ID"},
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:" + (dir / "c0")},
         2,
         "vardo-pkg: --content: ID:INDEX:TYPE:FILE expected"},
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:x:" + (dir / "c0")},
         2,
         "vardo-pkg: content type: not a number: 'x'"},
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:1:" + (dir / "missing")},
         1,
         "vardo-pkg: cannot open"},
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:1:" + (dir / "c0"), "-c",
          "0:1:1:" + (dir / "c1")},
         2,
         "vardo-pkg: content ID 0 given twice"},
        {{"create", "-o", out, "-m", dir / "missing.json"}, 1, "vardo-pkg: cannot open"},
        // The import cannot send a content of 0 bytes.
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:1:" + (dir / "c0"), "-c",
          "1:1:1:" + (dir / "empty")},
         1,
         "vardo-pkg: the package built does not verify: content 1 (ID 0x00000001) of 0 bytes"},
        {{"create", "-o", dir / "nofolder/out.pkg", "--title-id", "1", "-c",
          "0:0:1:" + (dir / "c0")},
         1,
         "vardo-pkg: cannot write " + (dir / "nofolder/out.pkg") + ": No such file or directory\n"},
        {{"create", "-o", dir / "t.pkg", "--title-id", "1", "-c", "0:0:1:" + (dir / "c0")},
         1,
         "vardo-pkg: " + (dir / "t.pkg") + " exists already (-f replaces it)\n"},
        {{"create", "-f", "-o", dir / "exists", "--title-id", "1", "-c", "0:0:1:" + (dir / "c0")},
         1,
         "vardo-pkg: cannot write " + (dir / "exists") + ": is a folder\n"},
        // A device, a FIFO or a socket is never replaced by a file, -f or not.
        {{"create", "-f", "-o", fifo, "--title-id", "1", "-c", "0:0:1:" + (dir / "c0")},
         1,
         "vardo-pkg: cannot write " + fifo + ": not a regular file\n"},
        {{"create", "-f", "-o", link, "--title-id", "1", "-c", "0:0:1:" + (dir / "c0")},
         1,
         "vardo-pkg: cannot write " + link + ": not a regular file\n"},
        {{"sign", dir / "t.pkg", "-f", "-o", fifo},
         1,
         "vardo-pkg: cannot write " + fifo + ": not a regular file\n"},
        {{"info", dir / "exists"},
         1,
         "vardo-pkg: cannot read " + (dir / "exists") + ": is a folder\n"},
        {{"verify", dir / "exists"},
         1,
         "vardo-pkg: cannot read " + (dir / "exists") + ": is a folder\n"},
        {{"verify", dir / "missing.pkg"}, 1, "vardo-pkg: cannot open"},
        {{"verify", "/dev/zero"},
         1,
         "vardo-pkg: cannot read /dev/zero: not a regular file (a package is read whole from a "
         "regular file)\n"},
        {{"info", "/dev/zero"}, 1, "vardo-pkg: cannot read /dev/zero: not a regular file"},
        // A file of the PC that never ends is read only as far as a package can reach.
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:1:/dev/zero"},
         1,
         "vardo-pkg: cannot read /dev/zero: longer than 100663296 bytes\n"},
        {{"create", "-o", out, "--title-id", "1", "-c", "0:0:1:" + (dir / "c0"), "--meta",
          "/dev/zero"},
         1,
         "vardo-pkg: cannot read /dev/zero: longer than 100663296 bytes\n"},
        {{"extract", "/dev/zero", dir / "newdir"},
         1,
         "vardo-pkg: cannot read /dev/zero: longer than 100663296 bytes\n"},
        {{"verify"}, 2, "vardo-pkg: package is required"},
        {{"extract", dir / "bad.pkg", dir / "newdir"}, 1, "vardo-pkg: damaged package: content 2"},
        {{"extract", dir / "t.pkg", dir / "exists"}, 1, "vardo-pkg: "},
        {{"info"}, 2, "vardo-pkg: package is required"},
        {{"frobnicate"}, 2, "vardo-pkg: "},
        {{}, 2, "vardo-pkg: a command is needed: create, sign, info, verify, extract"},
    };
    // Taken after all the files above are in place, so any later difference comes from a command
    // that failed and still left something behind.
    std::vector<std::string> before = listDir(dir.path());
    for (const UsageCase& c : cases) {
        RunResult r = pkg(c.args);
        // Labels a failure with the subcommand; the last case has no arguments at all, so the
        // first one cannot be taken blindly.
        std::string line = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.status, c.status) << line << ": " << r.err;
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << line << ": " << r.err;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(listDir(dir.path()), before) << line;  // no output, no temporary left
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "exists")) << line;
        // A regular file put in place of the FIFO would have the same name and pass the comparison
        // of listings, so its kind is checked as well. The same holds for the link below.
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << line;
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << line;
    }
    // An existing output is replaced only by a whole new package.
    writeFile(out, std::string("old"));
    // The content file does not exist, so the build fails even though -f permits the replacement.
    // The old bytes must survive, which means the output may not be truncated or removed before
    // the new package is complete.
    RunResult r =
        pkg({"create", "-f", "-o", out, "--title-id", "1", "-c", "0:0:1:" + (dir / "nope")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(out), std::vector<uint8_t>({'o', 'l', 'd'}));
}

TEST(PackageToolHelp, EveryCommandHasHelp) {
    // The empty string stands for the program itself: it is not passed on, so that round runs with
    // --help alone.
    for (const char* sub : {"", "create", "info", "verify", "extract"}) {
        std::vector<std::string> args;
        if (*sub) {
            args.push_back(sub);
        }
        args.push_back("--help");
        RunResult r = pkg(args);
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << sub;
        EXPECT_EQ(r.err, "") << sub;
    }
}

}  // namespace
}  // namespace tools::test

namespace tools::test {
namespace {

// Damage anywhere that matters is found, and info copes with whatever it is given.
TEST(PackageDamage, EveryTruncationAndEveryFlipOfHeaderOrContentIsFound) {
    // This test calls the functions of the tool directly instead of going through pkg, as it
    // examines a damaged copy for each length and for each flipped bit.
    ScratchDir dir;
    writeFile(dir / "c0", pattern(20, 1));
    writeFile(dir / "c1", pattern(40, 2));
    CreateOptions o;
    o.titleId = 0x0001000156415244ull;
    o.contents = {{0, 0, 1, dir / "c0"}, {7, 1, 1, dir / "c1"}};
    std::vector<uint8_t> file = createPackage(o);
    // The starting package must be sound; otherwise each check below would pass without the damage
    // having been noticed.
    ASSERT_EQ(verifyPackage(file), "");
    uint32_t contentOffset = be32(file, 4);
    // Does what info does with a package, as text and as JSON, and returns the inspection so that
    // the caller can look at its problem. An exception from either form fails the test.
    auto examine = [](const std::vector<uint8_t>& damaged) {
        Inspection in = inspectPackage(damaged);
        EXPECT_NE(formatInspection(in), "");
        (void)inspectionJson(in).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        return in;
    };
    // Runs from an empty file to one byte short of the whole. The last cuts remove nothing but
    // padding of the second content, 40 bytes padded to 48, and must be found too.
    for (size_t n = 0; n < file.size(); n++) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + n);
        EXPECT_NE(verifyPackage(cut), "") << "truncated to " << n;
        EXPECT_FALSE(examine(cut).problem.empty());
    }
    std::vector<size_t> places;
    // hdrSize to tmdSize. A metaSize that grows the metadata section past the file is what
    // the import tolerates (it never reads that section): a named warning, below.
    for (size_t i = 0; i < 20; i++) {
        places.push_back(i);
    }
    // These are the upper three bytes of the big-endian metaSize at 20, so a flip changes it by at
    // least 256. Either a problem or a warning is accepted, unlike for the places collected in the
    // list, which must give a problem.
    for (size_t at = 20; at < 23; at++) {
        for (int bit = 0; bit < 8; bit++) {
            std::vector<uint8_t> damaged = file;
            damaged[at] ^= uint8_t(1 << bit);
            Verification v = checkPackage(damaged);
            EXPECT_TRUE(!v.problem.empty() || !v.warnings.empty())
                << "byte " << at << " bit " << bit;
        }
    }
    for (size_t i = 0; i < 20; i++) {  // the contents' own bytes, not their padding
        places.push_back(contentOffset + i);
    }
    for (size_t i = 0; i < 40; i++) {
        // The second content begins at 32 because the 20 bytes of the first are padded to that.
        places.push_back(contentOffset + 32 + i);
    }
    // 20 header bytes and 20 + 40 content bytes make 80 places, so 640 packages with a single
    // flipped bit are checked.
    for (size_t at : places) {
        for (int bit = 0; bit < 8; bit++) {
            std::vector<uint8_t> damaged = file;
            damaged[at] ^= uint8_t(1 << bit);
            EXPECT_NE(verifyPackage(damaged), "") << "byte " << at << " bit " << bit;
            examine(damaged);
        }
    }
}

// Each signature told as good, bad or unsigned; sign makes a damaged record good again;
// another root's keys and chain sign a package that only that root checks.
TEST_F(PackageTool, SignaturesAreToldAndSignSignsAgain) {
    // Works for damaged packages as well, because info exits with 0 for them. The extra arguments
    // let a caller name another root. Only EXPECT macros fit in here: ASSERT returns without a
    // value, and this lambda returns one.
    auto signatures = [&](const std::filesystem::path& p, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"info", "--json", p.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = pkg(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out)["signatures"];
    };
    nlohmann::json s = signatures(dir / "t.pkg");
    EXPECT_EQ(s["ticket"], "good");
    EXPECT_EQ(s["tmd"], "good");
    ASSERT_EQ(s["certificates"].size(), 2u);
    EXPECT_EQ(s["certificates"][0]["signature"], "good");
    EXPECT_EQ(s["certificates"][1]["name"], "ticket-signer");

    std::vector<uint8_t> damaged = file;
    // Turns the low byte of version 0x0102 into 03. The TMD keeps its old signature, which no
    // longer fits the changed field, hence "bad" below.
    damaged[tmdAt + 477] ^= 1;  // titleVersion, signed
    uint32_t ticketAt = be32(file, 0) + be32(file, 8);
    // A signature area of zeros is told apart from one that does not match: the ticket must be
    // "unsigned", not "bad".
    std::fill(damaged.begin() + ticketAt, damaged.begin() + ticketAt + 320, 0);  // unsigned
    writeFile(dir / "damaged.pkg", damaged);
    s = signatures(dir / "damaged.pkg");
    EXPECT_EQ(s["tmd"], "bad");
    EXPECT_EQ(s["ticket"], "unsigned");
    RunResult r = pkg({"verify", dir / "damaged.pkg"});
    EXPECT_EQ(r.status, 1);
    // Both records are faulty here, and verify must name the ticket, which also comes first in the
    // file.
    EXPECT_NE(r.err.find("ticket is not signed"), std::string::npos) << r.err;

    // Given no key, chain or root, sign must produce signatures that the default root accepts,
    // since the verify that follows names no root either.
    r = pkg({"sign", dir / "damaged.pkg", "-o", dir / "fixed.pkg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pkg({"verify", "-q", dir / "fixed.pkg"}).status, 0);
    s = signatures(dir / "fixed.pkg");
    EXPECT_EQ(s["tmd"], "good");
    EXPECT_EQ(s["ticket"], "good");

    // Another root: its key, a signer of its own and the chain that certifies it.
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    // Holds only the public half, which is enough to check with. The last step of this test uses
    // the same file to show that it is not enough to sign with.
    writeFile(dir / "root.pem", text(titles::devOtherRootKey()->publicPem()));
    writeFile(dir / "signer.pem", text(titles::devTicketSignerKey()->privatePem()));
    // Both arguments are the key stored in signer.pem, so the single --key passed to sign below
    // matches the chain in either place.
    writeFile(dir / "chain.bin", titles::otherRootCertChain(titles::devTicketSignerKey(),
                                                            titles::devTicketSignerKey()));
    r = pkg({"sign", dir / "fixed.pkg", "-o", dir / "other.pkg", "--key", dir / "signer.pem",
             "--chain", dir / "chain.bin", "--root", dir / "root.pem"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pkg({"verify", dir / "other.pkg"});
    // The package is sound in itself, but its chain leads to a root other than the default one.
    // Naming that root, two lines further on, makes the same file pass.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("signature by vardo-root does not match"), std::string::npos) << r.err;
    EXPECT_EQ(pkg({"verify", "-q", "--root", dir / "root.pem", dir / "other.pkg"}).status, 0);
    s = signatures(dir / "other.pkg", {"--root", dir / "root.pem"});
    EXPECT_EQ(s["certificates"][0]["signature"], "good");
    // A public key cannot sign.
    r = pkg({"sign", dir / "fixed.pkg", "-o", dir / "nope.pkg", "--key", dir / "root.pem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a public key cannot sign"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "nope.pkg"));
}

// verify and info read a regular file only, and no more of it than the import would.
TEST_F(PackageTool, InputIsAlwaysBounded) {
    writeFile(dir / "empty", std::string());
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir / "link";
    std::filesystem::create_symlink(fifo, link);
    // Opening a FIFO for reading normally blocks until a writer appears, so a command that opened
    // it that way would hang the test rather than fail a check.
    for (const char* cmd : {"verify", "info"}) {
        RunResult r = pkg({cmd, fifo});  // no writer: must not wait for one
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << cmd << ": " << r.err;
    }
    // A sparse file of 5 GiB: refused by its length, its bytes never read.
    std::filesystem::path big = dir / "big.pkg";
    writeFile(big.string(), file);
    // Growing a file this way fills it with zeros, so it remains the sound package followed by a
    // long tail. The ull suffix matters: 5 << 30 does not fit in a 32-bit int.
    std::filesystem::resize_file(big, 5ull << 30);
    RunResult r = pkg({"verify", big.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("5368709120 bytes is larger than the 100663296-byte staging memory"),
              std::string::npos)
        << r.err;
    // One byte over the staging memory is refused, the limit itself is not.
    std::filesystem::resize_file(big, titles::kStagingLimit + 1);
    r = pkg({"verify", big.string()});
    EXPECT_NE(r.err.find("larger than the 100663296-byte staging memory"), std::string::npos)
        << r.err;
    // Shrinking cuts only the zeros at the end and leaves the package at the front whole.
    // Verification therefore succeeds, and the tail is reported as a warning on standard error
    // with status 0.
    std::filesystem::resize_file(big, titles::kStagingLimit);
    r = pkg({"verify", big.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: trailing-bytes"), std::string::npos) << r.err;
    std::filesystem::remove(big);
}

}  // namespace
}  // namespace tools::test
