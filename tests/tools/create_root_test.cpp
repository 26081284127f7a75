// vardo-nand create --root and put -r of what is no file or folder. create --root: the image holds
// the root it trusts (with its device key and certificate), a file that is no usable root is
// refused before anything is made, and info names the root by its fingerprint.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/tools/run.h"
#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

// The PEM text of an RSA public key whose modulus has exactly `bits` bits: 2^(bits-1)+1
// (a public key is all a root file holds; no pair is needed to be refused).
std::string rsaPublicPem(int bits) {
    titles::Bytes modulus(size_t(bits + 7) / 8, 0);
    modulus.front() = uint8_t(1u << ((bits - 1) % 8));
    modulus.back() |= 1;
    titles::KeyRef key = titles::rsaPublicKey(modulus, 65537);
    EXPECT_TRUE(key);
    EXPECT_EQ(key ? key->bits() : 0, bits);
    return key ? key->publicPem() : "";
}

TEST(CreateRoot, AFileThatIsNoUsableRootIsRefusedAndNothingIsMade) {
    ScratchDir dir;
    writeFile(dir / "text.pem", "root:x:0:0:root:/root:/bin/bash\n");
    writeFile(dir / "ec.pem", titles::devDeviceSignerKey()->publicPem());
    writeFile(dir / "empty.pem", "");
    // RSA public keys one bit either side of the root's size.
    for (int bits : {2047, 2049}) {
        writeFile(dir / ("rsa" + std::to_string(bits) + ".pem"), rsaPublicPem(bits));
    }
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
        {"an RSA key of 2047 bits", (dir / "rsa2047.pem"), "not an RSA-2048"},
        {"an RSA key of 2049 bits", (dir / "rsa2049.pem"), "not an RSA-2048"},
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
    EXPECT_EQ(n, 5u);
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

// An image without a root (one made before images held their keys, or whose root file
// was removed) checks as it did with its root: the same status and the same lines, clean
// or damaged. Trusting no root is the title service's matter (it refuses imports), not
// damage of the image.
TEST(CreateRoot, CheckOfAnImageWithoutARootChecksAsBefore) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> damage;  // a vardo-nand command on the image, or none
        int status;
    };
    const Case cases[] = {
        {"clean", {}, 0},
        {"a half-deleted title", {"mkdir", "-p", "IMAGE", "/meta/00010001/56415244"}, 4},
    };
    const std::vector<std::string> roots[] = {{"rm", "IMAGE", "/sys/keys/root.pem"},
                                              {"rm", "-r", "IMAGE", "/sys"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = [&](const std::string& name) {
            std::string image = dir / name;
            EXPECT_EQ(nand({"create", image}).status, 0);
            if (!c.damage.empty()) {
                std::vector<std::string> args = c.damage;
                std::replace(args.begin(), args.end(), std::string("IMAGE"), image);
                EXPECT_EQ(nand(args).status, 0);
            }
            return image;
        };
        auto checked = [](const std::string& image, bool json) {
            RunResult r = json ? nand({"check", "--json", image}) : nand({"check", image});
            // The image's own name aside, the lines must be the same.
            for (std::string* text : {&r.out, &r.err}) {
                for (size_t at; (at = text->find(image)) != std::string::npos;) {
                    text->replace(at, image.size(), "IMAGE");
                }
            }
            return r;
        };
        const std::string with = made("with-root.img");
        RunResult plain = checked(with, false);
        RunResult json = checked(with, true);
        ASSERT_EQ(plain.status, c.status) << plain.out << plain.err;
        for (const std::vector<std::string>& drop : roots) {
            SCOPED_TRACE(drop[1]);
            const std::string without = made("without-root.img");
            std::vector<std::string> args = drop;
            std::replace(args.begin(), args.end(), std::string("IMAGE"), without);
            ASSERT_EQ(nand(args).status, 0);
            ASSERT_NE(nand({"info", without}).out.find("none, imports are refused"),
                      std::string::npos);
            RunResult p = checked(without, false);
            EXPECT_EQ(p.status, plain.status);
            EXPECT_EQ(p.out, plain.out);
            EXPECT_EQ(p.err, plain.err);
            RunResult j = checked(without, true);
            EXPECT_EQ(j.status, json.status);
            EXPECT_EQ(j.out, json.out);
            std::filesystem::remove(without);
        }
        std::filesystem::remove(with);
    }
}

}  // namespace
}  // namespace tools::test

namespace tools::test {
namespace {

// put -r copies files and folders only: a link is not followed (not to a file outside
// the tree, not to a folder), no FIFO or socket is read; each is skipped with one line,
// and nothing of what it leads to is in the image.
TEST(PutTree, LinksDevicesFifosAndSocketsAreSkippedWithALineEach) {
    ScratchDir dir;
    const std::string secret = "SECRET-OUTSIDE-THE-TREE";
    writeFile(dir / "outside.txt", secret);
    std::filesystem::create_directories(dir.path() / "outdir");
    writeFile((dir.path() / "outdir" / "inner.txt").string(), secret);
    const std::filesystem::path tree = dir.path() / "tree";
    std::filesystem::create_directories(tree / "sub");
    writeFile((tree / "kept.txt").string(), std::string("kept"));
    std::filesystem::create_symlink(dir.path() / "outside.txt", tree / "link");
    std::filesystem::create_symlink(dir.path() / "outdir", tree / "sub" / "dirlink");
    std::filesystem::create_symlink("kept.txt", tree / "inlink");  // inside, still a link
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = (tree / "sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::string image = dir / "p.img";
    std::vector<std::string> create{"create", image};
    for (const std::string& o : smallImageOptions()) {
        create.push_back(o);
    }
    ASSERT_EQ(nand(create).status, 0);
    RunResult r = nand({"put", "-r", image, tree.string(), "/t"});
    ::close(sock);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::pair<std::filesystem::path, const char*> skipped[] = {
        {tree / "link", "a symbolic link (not followed)"},
        {tree / "inlink", "a symbolic link (not followed)"},
        {tree / "sub" / "dirlink", "a symbolic link (not followed)"},
        {tree / "fifo", "a FIFO"},
        {tree / "sock", "a socket"},
    };
    for (const auto& [path, kind] : skipped) {
        std::string line = "vardo-nand: skipped " + path.string() + ": " + kind + "\n";
        size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << line << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "twice: " << line;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
    // The image holds the tree's own file and folder, and no byte of the outside file.
    EXPECT_EQ(nand({"cat", image, "/t/kept.txt"}).out, "kept");
    RunResult listing = nand({"tree", image, "/t"});
    EXPECT_EQ(listing.out.find("link"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("fifo"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("sock"), std::string::npos) << listing.out;
    std::vector<uint8_t> bytes = readFile(image);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()), bytes.end())
        << "the outside file's contents are in the image";
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// What put -r reads is the file its tree walk found: a link swapped in after the walk is
// not followed, a FIFO not opened for reading (it would wait for a writer).
TEST(PutTree, AFileReadForATreeIsReadOnlyAsAFile) {
    ScratchDir dir;
    writeFile(dir / "target", std::string("outside"));
    std::filesystem::create_symlink(dir / "target", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readHostFile(dir / "link").size(), 7u);  // a file named by the user: followed
    for (const char* name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        try {
            (void)readHostFile(dir / name, UINT64_MAX, true);
            ADD_FAILURE() << "read";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(dir / name), std::string::npos) << f.what();
        }
    }
    EXPECT_EQ(readHostFile(dir / "target", UINT64_MAX, true).size(), 7u);
}

}  // namespace
}  // namespace tools::test
