// From content files to an installed title with the two tools and the monitor alone:
// vardo-pkg create and verify, import on the native board, then vardo-nand reads the
// titles straight from the image and shows what the monitor's list shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/tools/run.h"

namespace tools::test {
namespace {

// The text the monitor printed for the command line that follows its n-th prompt.
std::string answerTo(const std::string& console, const std::string& firstLine) {
    const std::string prompt = "[Vardo] Enter command: ";
    size_t at = console.find(prompt + firstLine);
    if (at == std::string::npos) {
        return "";
    }
    at += prompt.size();
    size_t end = console.find(prompt, at);
    return console.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(RoundTrip, CreateVerifyImportThenTheImageShowsTheTitles) {
    ScratchDir dir;
    writeFile(dir / "c0", pattern(20, 1));
    writeFile(dir / "c1", pattern(9000, 2));
    writeFile(dir / "boot", pattern(1000, 3));
    RunResult r =
        pkg({"create", "-o", dir / "app.pkg", "--title-id", "0x0001000156415244", "--title-version",
             "3", "-c", "0:0:1:" + (dir / "c0"), "-c", "0x10:1:1:" + (dir / "c1")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pkg({"create", "-o", dir / "boot.pkg", "--boot", "-c", "0x7:0:1:" + (dir / "boot")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(pkg({"verify", "-q", dir / "app.pkg"}).status, 0);
    ASSERT_EQ(pkg({"verify", "-q", dir / "boot.pkg"}).status, 0);

    std::string image = dir / "n.img";
    // Pages of 2 KiB in blocks of 32 KiB: room for the title service's staging as well.
    std::vector<std::string> create{"create",   image, "--pages-per-block", "16",
                                    "--blocks", "128", "--max-nodes",       "128"};
    RunResult made = nand(create);
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult monitor =
        run(VARDO_NATIVE_EXE, {"--nand", image},
            "import " + (dir / "app.pkg") + "\nimport " + (dir / "boot.pkg") + "\nlist\n");
    std::string appImport = answerTo(monitor.out, "  Importing (" + (dir / "app.pkg"));
    EXPECT_NE(appImport.find("  Importing title -> OK\n"), std::string::npos) << monitor.out;
    std::string bootImport = answerTo(monitor.out, "  Importing (" + (dir / "boot.pkg"));
    EXPECT_NE(bootImport.find("  Importing boot2...\n  Importing title -> OK\n"), std::string::npos)
        << monitor.out;
    std::string listed = answerTo(monitor.out, "Number of titles:");
    ASSERT_NE(listed, "") << monitor.out;

    // The same titles, in the same order and classification, straight from the image.
    r = nand({"titles", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listed);
    EXPECT_NE(r.out.find("0x0001000156415244 - Application\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x0000000100000001 - Boot\n"), std::string::npos) << r.out;

    r = nand({"titles", "--long", image});
    EXPECT_NE(r.out.find("      title version 0x0003, type 0x00000001, 2 contents (2 on the "
                         "NAND)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("(missing)"), std::string::npos) << r.out;
    r = nand({"titles", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json titles = nlohmann::json::parse(r.out)["titles"];
    ASSERT_EQ(titles.size(), 2u);
    nlohmann::json app = titles[0]["titleId"] == "0x0001000156415244" ? titles[0] : titles[1];
    ASSERT_EQ(app["titleId"], "0x0001000156415244") << titles.dump(2);
    EXPECT_EQ(app["kind"], "Application");
    EXPECT_EQ(app["tmd"]["titleVersion"], 3);
    EXPECT_EQ(app["tmd"]["titleType"], "0x00000001");
    EXPECT_EQ(app["tmd"]["contents"][1], nlohmann::json({{"contentId", "0x00000010"},
                                                         {"index", 1},
                                                         {"type", "0x0001"},
                                                         {"size", 9000},
                                                         {"onNand", true}}));
    // What both tools show of a content has one name in both: the package's view and the
    // image's view of each content agree field by field.
    r = pkg({"info", "--json", dir / "app.pkg"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json packaged = nlohmann::json::parse(r.out)["tmd"]["contents"];
    ASSERT_EQ(packaged.size(), app["tmd"]["contents"].size());
    for (size_t k = 0; k < packaged.size(); k++) {
        for (const char* field : {"contentId", "index", "type", "size"}) {
            EXPECT_EQ(packaged[k][field], app["tmd"]["contents"][k][field]) << k << " " << field;
            EXPECT_FALSE(packaged[k][field].is_null()) << k << " " << field;
        }
    }
    EXPECT_EQ(nlohmann::json::parse(r.out)["tmd"]["titleId"], app["titleId"]);
    ASSERT_EQ(app["tickets"].size(), 1u);
    EXPECT_EQ(app["tickets"][0].get<std::string>().size(), 18u);  // "0x" and 16 digits
    EXPECT_EQ(nand({"check", image}).status, 0);
    r = nand({"cat", image, "/title/00010001/56415244/content/00000010.app"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == std::string(reinterpret_cast<const char*>(pattern(9000, 2).data()), 9000));
    // The ticket and TMD on the NAND are the package's own.
    ASSERT_EQ(pkg({"extract", dir / "app.pkg", dir / "x"}).status, 0);
    r = nand({"cat", image, "/title/00010001/56415244/content/title.tmd"});
    EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == readFile(dir / "x/tmd.bin"));
}

}  // namespace
}  // namespace tools::test
