// Tool output that carries a verdict per item, checked item by item: each section and
// content line of `vardo-pkg info` and its JSON fields (`inFile`, `hashOk`, `valid`)
// against what the file really holds, at every boundary where a verdict changes and one
// byte either side; and the per-content marks of `vardo-nand titles --long`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/tools/run.h"

namespace tools::test {
namespace {

using nlohmann::json;

uint32_t padded(uint32_t n) {
    return (n + 15) & ~15u;
}

// The text lines that start (after blanks) with prefix, in order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A package of three contents of 20, 1000 and 1 bytes, and its layout as `info --json`
// gives it for the sound file.
class InfoVerdicts : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(dir / "c0", pattern(20, 1));
        writeFile(dir / "c1", pattern(1000, 2));
        writeFile(dir / "c2", pattern(1, 3));
        RunResult r = pkg({"create", "-o", dir / "t.pkg", "--title-id", "0x0001000156415244", "-c",
                           "0:0:1:" + (dir / "c0"), "-c", "1:1:1:" + (dir / "c1"), "-c",
                           "2:2:0x8000:" + (dir / "c2")});
        ASSERT_EQ(r.status, 0) << r.err;
        file = readFile(dir / "t.pkg");
        sound = info(dir / "t.pkg");
        ASSERT_TRUE(sound.value("valid", false)) << sound.dump(2);
        ASSERT_EQ(sound["tmd"]["contents"].size(), 3u);
    }

    json info(const std::string& path) {
        RunResult r = pkg({"info", "--json", path});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }

    // Checks every section's and content's verdict of the first `size` bytes of the file.
    void expectVerdictsOfPrefix(size_t size) {
        SCOPED_TRACE("the first " + std::to_string(size) + " bytes");
        std::string path = dir / "cut.pkg";
        writeFile(path, std::vector<uint8_t>(file.begin(), file.begin() + long(size)));
        json j = info(path);
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["valid"], size == file.size());
        RunResult text = pkg({"info", path});
        ASSERT_EQ(text.status, 0) << text.err;

        const json& sections = sound["sections"];
        ASSERT_EQ(j["sections"].size(), sections.size());
        std::vector<std::string> sectionLines;
        for (const json& s : sections) {
            for (const std::string& l :
                 linesStartingWith(text.out, s["name"].get<std::string>() + " ")) {
                if (l.find(" at ") != std::string::npos) {
                    sectionLines.push_back(l);
                    break;
                }
            }
        }
        ASSERT_EQ(sectionLines.size(), sections.size()) << text.out;
        for (size_t i = 0; i < sections.size(); i++) {
            uint64_t offset = sections[i]["offset"], length = sections[i]["length"];
            // The contents section is the rest of the file: in it while it starts in it.
            bool rest = sections[i]["name"] == "contents";
            bool inFile = rest ? offset <= size : offset + length <= size;
            EXPECT_EQ(j["sections"][i]["inFile"], inFile) << sections[i]["name"];
            EXPECT_EQ(endsWith(sectionLines[i], "(past the end of the file)"), !inFile)
                << sectionLines[i];
        }

        if (!j.contains("tmd") || !j["tmd"].contains("contents")) {
            // The TMD is cut: nothing to mark per content, and the text says so.
            EXPECT_LT(size, uint64_t(sections[3]["offset"]) + uint64_t(sections[3]["length"]));
            return;
        }
        std::vector<std::string> contentLines = linesStartingWith(text.out, "");
        std::vector<std::string> withId;
        for (const std::string& l : contentLines) {
            if (l.find(": ID 0x") != std::string::npos) {
                withId.push_back(l);
            }
        }
        ASSERT_EQ(withId.size(), 3u) << text.out;
        for (size_t k = 0; k < 3; k++) {
            const json& c = sound["tmd"]["contents"][k];
            uint64_t end = uint64_t(c["offset"]) + padded(c["size"]);
            bool inFile = end <= size;
            EXPECT_EQ(j["tmd"]["contents"][k]["inFile"], inFile) << "content " << k;
            EXPECT_EQ(endsWith(withId[k], "(past the end)"), !inFile) << withId[k];
            EXPECT_FALSE(endsWith(withId[k], "(hash wrong)")) << withId[k];
        }
    }

    ScratchDir dir;
    std::vector<uint8_t> file;
    json sound;
};

// Every section end and every content's padded end, exactly and one byte either side.
TEST_F(InfoVerdicts, EachSectionAndContentIsMarkedPastTheEndExactlyWhenItIs) {
    std::vector<size_t> sizes;
    auto around = [&](uint64_t end) {
        for (int64_t d : {-1, 0, 1}) {
            int64_t n = int64_t(end) + d;
            if (n > 32 && size_t(n) <= file.size()) {
                sizes.push_back(size_t(n));
            }
        }
    };
    for (const json& s : sound["sections"]) {
        around(uint64_t(s["offset"]) + uint64_t(s["length"]));
    }
    for (const json& c : sound["tmd"]["contents"]) {
        around(uint64_t(c["offset"]) + padded(c["size"]));
        around(uint64_t(c["offset"]) + uint64_t(c["size"]));  // the data whole, the padding cut
    }
    for (size_t n : sizes) {
        expectVerdictsOfPrefix(n);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A byte of one content changed: that content alone is marked, in the text and in JSON,
// and the package is not valid; the problem names that content.
TEST_F(InfoVerdicts, OnlyTheDamagedContentIsMarkedHashWrong) {
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE("content " + std::to_string(k) + " damaged");
        const json& c = sound["tmd"]["contents"][k];
        std::vector<uint8_t> bad = file;
        size_t at = size_t(uint64_t(c["offset"]) + uint64_t(c["size"]) - 1);  // its last byte
        bad[at] ^= 0x40;
        std::string path = dir / "bad.pkg";
        writeFile(path, bad);
        json j = info(path);
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["valid"], false);
        EXPECT_NE(j["problem"].get<std::string>().find("content " + std::to_string(k)),
                  std::string::npos)
            << j["problem"];
        RunResult text = pkg({"info", path});
        std::vector<std::string> withId;
        for (const std::string& l : linesStartingWith(text.out, "")) {
            if (l.find(": ID 0x") != std::string::npos) {
                withId.push_back(l);
            }
        }
        ASSERT_EQ(withId.size(), 3u) << text.out;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(j["tmd"]["contents"][i]["hashOk"], i != k) << "content " << i;
            EXPECT_EQ(j["tmd"]["contents"][i]["inFile"], true) << "content " << i;
            EXPECT_EQ(endsWith(withId[i], "(hash wrong)"), i == k) << withId[i];
        }
        EXPECT_TRUE(endsWith(linesStartingWith(text.out, "Status:").at(0),
                             "damaged: " + j["problem"].get<std::string>()))
            << text.out;
    }
}

// A damaged padding byte is no content's: every hash stays right, yet the package is not
// sound (verify refuses what the title service would refuse).
TEST_F(InfoVerdicts, DamageInThePaddingMarksNoContent) {
    const json& c = sound["tmd"]["contents"][1];
    std::vector<uint8_t> bad = file;
    size_t at = size_t(uint64_t(c["offset"]) + uint64_t(c["size"]));  // the first padding byte
    ASSERT_LT(at, size_t(uint64_t(c["offset"]) + padded(c["size"])));
    bad[at] = 0x5a;
    std::string path = dir / "pad.pkg";
    writeFile(path, bad);
    json j = info(path);
    ASSERT_FALSE(j.is_discarded());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(j["tmd"]["contents"][i]["hashOk"], true) << "content " << i;
    }
    EXPECT_EQ(j["valid"], pkg({"verify", "-q", path}).status == 0);
}

// `vardo-nand titles --long` on a small image with two titles imported by the board,
// with one content file removed at a time: that content alone is marked missing, in the
// text and in JSON, and the title's count of contents on the NAND is one less.
TEST(NandTitlesVerdicts, EachMissingContentIsMarkedAndNoOther) {
    ScratchDir dir;
    writeFile(dir / "c0", pattern(20, 1));
    writeFile(dir / "c1", pattern(1000, 2));
    writeFile(dir / "c2", pattern(300, 3));
    ASSERT_EQ(
        pkg({"create", "-o", dir / "a.pkg", "--title-id", "0x0001000156415244", "-c",
             "0:0:1:" + (dir / "c0"), "-c", "1:1:1:" + (dir / "c1"), "-c", "2:2:1:" + (dir / "c2")})
            .status,
        0);
    ASSERT_EQ(pkg({"create", "-o", dir / "b.pkg", "--title-id", "0x0001000156415245", "-c",
                   "0x10:0:1:" + (dir / "c1"), "-c", "0x11:1:1:" + (dir / "c0")})
                  .status,
              0);
    std::string image = dir / "n.img";
    std::vector<std::string> create{"create", image};
    for (const std::string& o : smallImageOptions()) {
        create.push_back(o);
    }
    ASSERT_EQ(nand(create).status, 0);
    RunResult boot = run(VARDO_NATIVE_EXE, {"--nand", image},
                         "import " + (dir / "a.pkg") + "\nimport " + (dir / "b.pkg") + "\n");
    size_t first = boot.out.find("  Importing title -> OK\n");
    ASSERT_NE(first, std::string::npos) << boot.out;
    ASSERT_NE(boot.out.find("  Importing title -> OK\n", first + 1), std::string::npos) << boot.out;
    struct Case {
        const char* titleId;
        const char* path;
        size_t index;  // of the content among the title's
        size_t count;
    };
    const Case cases[] = {
        {"0x0001000156415244", "/title/00010001/56415244/content/00000000.app", 0, 3},
        {"0x0001000156415244", "/title/00010001/56415244/content/00000001.app", 1, 3},
        {"0x0001000156415244", "/title/00010001/56415244/content/00000002.app", 2, 3},
        {"0x0001000156415245", "/title/00010001/56415245/content/00000010.app", 0, 2},
        {"0x0001000156415245", "/title/00010001/56415245/content/00000011.app", 1, 2},
    };
    const std::vector<uint8_t> pristine = readFile(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        writeFile(image, pristine);
        ASSERT_EQ(nand({"rm", image, c.path}).status, 0);
        RunResult text = nand({"titles", "--long", image});
        ASSERT_EQ(text.status, 0) << text.err;
        RunResult js = nand({"titles", "--long", "--json", image});
        ASSERT_EQ(js.status, 0) << js.err;
        json j = json::parse(js.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << js.out;
        for (const json& t : j["titles"]) {
            bool mine = t["titleId"] == c.titleId;
            const json& contents = t["tmd"]["contents"];
            for (size_t k = 0; k < contents.size(); k++) {
                EXPECT_EQ(contents[k]["onNand"], !(mine && k == c.index))
                    << t["titleId"] << " content " << k;
            }
        }
        // The text, title by title: the count line and one mark, on the right line only.
        std::istringstream in(text.out);
        std::string line, current;
        std::map<std::string, std::vector<std::string>> contentLines;
        std::map<std::string, std::string> countLine;
        while (std::getline(in, line)) {
            size_t id = line.find(": 0x");
            if (line.rfind("   ", 0) == 0 && id != std::string::npos && id < 8) {
                current = line.substr(id + 2, 18);
            } else if (line.find(" contents (") != std::string::npos) {
                countLine[current] = line;
            } else if (line.find("content 0x") != std::string::npos) {
                contentLines[current].push_back(line);
            }
        }
        ASSERT_EQ(contentLines.size(), 2u) << text.out;
        for (const auto& [id, lines] : contentLines) {
            bool mine = id == c.titleId;
            for (size_t k = 0; k < lines.size(); k++) {
                EXPECT_EQ(endsWith(lines[k], "(missing)"), mine && k == c.index) << lines[k];
            }
            if (mine) {
                EXPECT_EQ(lines.size(), c.count);
                EXPECT_NE(countLine[id].find(std::to_string(c.count) + " contents (" +
                                             std::to_string(c.count - 1) + " on the NAND)"),
                          std::string::npos)
                    << countLine[id];
            }
        }
    }
}

}  // namespace
}  // namespace tools::test
