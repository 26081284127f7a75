// The guest's host files confined to one folder (--host-root): names inside it open,
// names that lead outside it by "..", by an absolute path or by a symbolic link do not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/host/semihost.h"

namespace {

namespace fs = std::filesystem;

// Checks which names a Semihost opens once confineTo has set its root. Folders builds a scratch
// tree on disk with a root, a folder beside it and links from one to the other, and removes it at
// the end. The table test tries names against that tree, and the other two cover a host without a
// root and roots that must be turned down.
constexpr uint32_t kRead = 0;   // "r"
constexpr uint32_t kWrite = 4;  // "w"

struct Folders {
    fs::path top, root, outside;
    Folders() {
        // mkdtemp writes the unique name over the X characters, so this must be a writable array.
        char text[] = "/tmp/vardo-host-root-XXXXXX";
        top = mkdtemp(text);
        root = top / "root";
        outside = top / "outside";
        fs::create_directories(root / "d");
        fs::create_directories(outside);
        std::FILE* f = std::fopen((root / "a.txt").c_str(), "w");
        std::fputs("inside", f);
        std::fclose(f);
        f = std::fopen((outside / "secret").c_str(), "w");
        std::fputs("outside", f);
        std::fclose(f);
        fs::create_directory_symlink(outside, root / "out");
        fs::create_symlink(outside / "secret", root / "secret-link");
    }
    // remove_all deletes the links themselves and does not follow them.
    ~Folders() { fs::remove_all(top); }
};

struct NameCase {
    const char* label;
    std::string name;  // "@" stands for the root folder, "^" for the folder beside it
    uint32_t mode;
    bool opens;
};

// Replaces only a leading mark, as the folders' paths are known at run time. "@-other/x" becomes
// the root's path followed by "-other/x", a sibling name that a plain string-prefix check would
// take for inside.
std::string expand(std::string name, const Folders& f) {
    if (!name.empty() && name[0] == '@') {
        return f.root.string() + name.substr(1);
    }
    if (!name.empty() && name[0] == '^') {
        return f.outside.string() + name.substr(1);
    }
    return name;
}

TEST(HostRoot, NamesOpenOnlyInsideTheRoot) {
    Folders f;
    const NameCase cases[] = {
        {"relative name", "a.txt", kRead, true},
        {"dot-dot that stays inside", "d/../a.txt", kRead, true},
        {"absolute name inside", "@/a.txt", kRead, true},
        {"new file in a subfolder", "d/new.txt", kWrite, true},
        {"dot-dot out of the root", "../outside/secret", kRead, false},
        {"dot-dot out of a subfolder", "d/../../outside/secret", kRead, false},
        {"absolute name elsewhere", "^/secret", kRead, false},
        {"system file", "/etc/passwd", kRead, false},
        {"folder link that leads out", "out/secret", kRead, false},
        {"new file through a folder link", "out/new.txt", kWrite, false},
        {"file link that leads out", "secret-link", kRead, false},
        {"the root's own name as a prefix", "@-other/x", kRead, false},
    };
    for (const NameCase& c : cases) {
        // A new host for each case, so no errno or open handle carries over.
        host::ScriptedConsole console("");
        host::Semihost semihost(console);
        ASSERT_TRUE(semihost.confineTo(f.root.string()));
        int32_t handle = semihost.open(expand(c.name, f), c.mode);
        if (c.opens) {
            EXPECT_GT(handle, 0) << c.label << ": errno " << semihost.lastErrno();
        } else {
            EXPECT_EQ(handle, -1) << c.label;
            // The errno tells a refusal from a failed open: the "-other" folder does not exist, so
            // trying it would give ENOENT.
            EXPECT_EQ(semihost.lastErrno(), EACCES) << c.label;
        }
    }
    EXPECT_TRUE(fs::exists(f.root / "d" / "new.txt"));
    // A refused write must not have created the file through the link either.
    EXPECT_FALSE(fs::exists(f.outside / "new.txt"));
}

TEST(HostRoot, UnconfinedHostOpensAnyName) {
    Folders f;
    host::ScriptedConsole console("");
    host::Semihost semihost(console);
    // The same file is refused in the table above, so the refusal there comes from confineTo and
    // not from the file.
    EXPECT_GT(semihost.open((f.outside / "secret").string(), kRead), 0);
}

TEST(HostRoot, RootMustBeAFolder) {
    Folders f;
    host::ScriptedConsole console("");
    host::Semihost semihost(console);
    EXPECT_FALSE(semihost.confineTo((f.root / "a.txt").string()));
    EXPECT_FALSE(semihost.confineTo((f.top / "missing").string()));
}

}  // namespace
