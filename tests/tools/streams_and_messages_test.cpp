// vardo-nand as a new user meets it: "-" for standard input and output, and messages that
// name the image once.
#include <gtest/gtest.h>

#include "tests/tools/run.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

class NandStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> args{"create", image};
        for (const std::string& o : smallImageOptions()) {
            args.push_back(o);
        }
        RunResult r = nand(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ScratchDir dir;
    std::string image = dir / "n.img";
};

TEST_F(NandStreams, PutReadsStandardInputAndGetWritesStandardOutput) {
    const std::vector<uint8_t> bytes = pattern(5000, 9);
    const std::string text(bytes.begin(), bytes.end());
    RunResult r = run(VARDO_NAND_EXE, {"put", image, "-", "/f"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nand({"cat", image, "/f"}).out, text);
    r = nand({"get", image, "/f", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    // No file named "-" on either side; "./-" still names one.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "-"));
    EXPECT_EQ(nand({"ls", image, "/-"}).status, 1);
    r = nand({"get", image, "/f", dir / "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "-"), bytes);
    // Empty standard input is an empty file.
    r = run(VARDO_NAND_EXE, {"put", image, "-", "/empty"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nand({"ls", image, "/empty"}).status, 0);
    EXPECT_EQ(nand({"get", image, "/empty", "-"}).out, "");
    // A folder cannot come from or go to a stream.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", "-r", image, "/", "-"},
          std::vector<std::string>{"put", "-r", image, "-", "/t"}}) {
        r = nand(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("-r copies a folder"), std::string::npos) << r.err;
    }
}

// Each failing command names the image once, whoever else names it on the way.
TEST_F(NandStreams, MessagesNameTheImageOnce) {
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(image); at != std::string::npos;
             at = text.find(image, at + image.size())) {
            n++;
        }
        return n;
    };
    std::filesystem::create_directory(dir.path() / "mnt");
    const std::vector<std::vector<std::string>> commands = {
        {"ls", image, "/"},
        {"info", image},
        {"put", image, "-", "/f"},
        {"rm", image, "/f"},
        {"check", image},
        {"check", "--json", image},
        {"check", "--repair", image},
        {"check", "--repair", "--json", image},
    };
    {
        // Held by this process: every other one is refused.
        std::unique_ptr<nandfs::FileSystem> held = mountImage(image);
        for (const std::vector<std::string>& args : commands) {
            RunResult r = nand(args);
            std::string shown = args[0] + " " + args[1];
            EXPECT_NE(r.status, 0) << shown;
            EXPECT_EQ(count(r.out + r.err), 1u) << shown << ":\n" << r.out << r.err;
            EXPECT_NE((r.out + r.err).find("in use"), std::string::npos) << shown << r.err;
        }
    }
    std::filesystem::remove(image);
    for (const std::vector<std::string>& args : commands) {
        RunResult r = nand(args);
        std::string shown = args[0] + " " + args[1];
        EXPECT_NE(r.status, 0) << shown;
        EXPECT_EQ(count(r.out + r.err), 1u) << shown << ":\n" << r.out << r.err;
    }
}

}  // namespace
}  // namespace tools::test

namespace tools::test {
namespace {

// vardo-pkg writes a package to standard output and reads one from standard input, the
// same bytes as through files.
TEST(PkgStreams, CreateWritesStandardOutputAndVerifyInfoReadStandardInput) {
    ScratchDir dir;
    writeFile(dir / "main", pattern(3000, 4));
    const std::vector<std::string> create{"create", "--title-id", "0x0001000156415244", "-c",
                                          "0:0:1:" + (dir / "main")};
    std::vector<std::string> toFile = create, toOut = create;
    toFile.insert(toFile.end(), {"-o", dir / "app.pkg"});
    toOut.insert(toOut.end(), {"-o", "-"});
    ASSERT_EQ(pkg(toFile).status, 0);
    RunResult streamed = pkg(toOut);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    const std::vector<uint8_t> file = readFile(dir / "app.pkg");
    EXPECT_EQ(streamed.out, std::string(file.begin(), file.end()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "-"));

    RunResult verified = run(VARDO_PKG_EXE, {"verify", "-"}, streamed.out);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "-: sound\n");
    RunResult fromFile = pkg({"info", "--json", dir / "app.pkg"});
    RunResult fromIn = run(VARDO_PKG_EXE, {"info", "--json", "-"}, streamed.out);
    EXPECT_EQ(fromIn.status, 0) << fromIn.err;
    EXPECT_EQ(fromIn.out, fromFile.out);
    // A package cut short on standard input is as damaged as in a file.
    RunResult cut = run(VARDO_PKG_EXE, {"verify", "-"}, streamed.out.substr(0, 100));
    EXPECT_EQ(cut.status, 1);
}

}  // namespace
}  // namespace tools::test
