// vardo-nand create --root: the image holds the root it trusts (with its device key and
// certificate), a file that is no usable root is refused before anything is made, and
// info names the root by its fingerprint.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/tools/run.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

TEST(CreateRoot, AFileThatIsNoUsableRootIsRefusedAndNothingIsMade) {
    ScratchDir dir;
    writeFile(dir / "text.pem", "root:x:0:0:root:/root:/bin/bash\n");
    writeFile(dir / "ec.pem", titles::devDeviceSignerKey()->publicPem());
    writeFile(dir / "empty.pem", "");
    struct Case {
        const char* name;
        std::string file;
        const char* why;
    };
    const Case cases[] = {
        {"missing", (dir / "none.pem"), "cannot read"},
        {"no key at all", (dir / "text.pem"), "not a PEM"},
        {"empty", (dir / "empty.pem"), "not a PEM"},
        {"a P-224 key", (dir / "ec.pem"), "not an RSA-2048 key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir / "x.img";
        RunResult r = nand({"create", image, "--root", c.file});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("--root " + c.file + ": not a usable public key: "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(image));
    }
    // Nothing beside the inputs either (no temporary image left).
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        n++;
    }
    EXPECT_EQ(n, 3u);
}

TEST(CreateRoot, TheImageHoldsItsKeysAndInfoNamesItsRoot) {
    ScratchDir dir;
    writeFile(dir / "other.pem", titles::devOtherRootKey()->privatePem());
    writeFile(dir / "other.pub", titles::devOtherRootKey()->publicPem());
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        titles::KeyRef root;
        bool development;
    };
    const Case cases[] = {
        {"no --root", {}, titles::devRootKey(), true},
        {"a key pair", {"--root", (dir / "other.pem")}, titles::devOtherRootKey(), false},
        {"a public key", {"--root", (dir / "other.pub")}, titles::devOtherRootKey(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir / "k.img";
        std::filesystem::remove(image);
        std::vector<std::string> args{"create", image};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = nand(args);
        ASSERT_EQ(r.status, 0) << r.err;
        {
            auto fs = mountImage(image, true);
            titles::ImageTrust t = titles::readImageTrust(*fs);
            ASSERT_EQ(t.state, titles::ImageTrust::kRoot) << t.why;
            EXPECT_TRUE(t.root.key->samePublic(*c.root));
            EXPECT_FALSE(t.root.key->hasPrivate());  // only the public half is kept
            // The device key and its certificate, where the service looks.
            EXPECT_EQ(readNandFile(*fs, titles::kDeviceCertPath).size(), titles::kDeviceCertSize);
            EXPECT_FALSE(readNandFile(*fs, titles::kDeviceKeyPath).empty());
            EXPECT_FALSE(readNandFile(*fs, titles::kSignerCertPath).empty());
        }
        nlohmann::json j = nlohmann::json::parse(nand({"info", "--json", image}).out);
        EXPECT_EQ(j["trust"]["root"], "present");
        EXPECT_EQ(j["trust"]["fingerprint"], c.root->fingerprint());
        EXPECT_EQ(j["trust"]["development"], c.development);
        std::string text = nand({"info", image}).out;
        EXPECT_NE(
            text.find(std::string("  Root:             ") +
                      (c.development ? "the development root\n" : "not the development root\n")),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("  Fingerprint:      sha256 " + c.root->fingerprint() + "\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(titles::devRootKey()->fingerprint(), titles::devOtherRootKey()->fingerprint());
}

// An image without a root file (made before images held their keys) opens, and info
// says that it trusts nothing.
TEST(CreateRoot, InfoOfAnImageWithoutARootSaysImportsAreRefused) {
    ScratchDir dir;
    std::string image = dir / "old.img";
    ASSERT_EQ(nand({"create", image}).status, 0);
    ASSERT_EQ(nand({"rm", "-r", image, "/sys"}).status, 0);
    RunResult r = nand({"info", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Root:             none, imports are refused: /sys/keys/root.pem is "
                         "missing\n"),
              std::string::npos)
        << r.out;
    nlohmann::json j = nlohmann::json::parse(nand({"info", "--json", image}).out);
    EXPECT_EQ(j["trust"]["root"], "missing");
}

}  // namespace
}  // namespace tools::test
