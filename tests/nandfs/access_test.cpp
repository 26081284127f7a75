/*
 * Checks which users may read, write, list, create, change, rename and delete on a volume where
 * one directory and one file have known owners and rights. The fixture builds that tree as root on
 * a fresh flash, then hands it to user 10 and group 20. The first test runs a table of small
 * operations, each under a given identity, against one shared volume, so the rows depend on their
 * order. The second looks at who owns a new directory and whether its rights then hold.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// User ID, then group ID. The group mate shares only the 20, so the group rights apply to it; the
// stranger matches neither number and gets the rights for others.
const Identity kOwner{10, 20};
const Identity kGroupMate{11, 20};
const Identity kStranger{12, 30};

// "/pub" and "/pub/f" belong to 10:20 with owner RW, group R, others none.
class AccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs = freshFs(flash);
        ASSERT_EQ(fs->createDir(kRoot, "/pub", access(3, 1, 0)), kOk);
        putFile(*fs, "/pub/f", "data");
        // Ownership is handed over last. Root can still set the file's attributes afterwards,
        // although the directory now gives others no rights.
        ASSERT_EQ(fs->setAttr(kRoot, "/pub", Attr{10, 20, 3, 1, 0, 0}), kOk);
        ASSERT_EQ(fs->setAttr(kRoot, "/pub/f", Attr{10, 20, 3, 1, 0, 0}), kOk);
    }
    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
};

struct Row {
    const char* what;
    Identity who;
    std::function<int32_t(FileSystem&, const Identity&)> run;
    int32_t expected;  // kOk stands for any success (a descriptor for opens)
};

// Mode 1 asks for reading and 3 for reading and writing. An open that succeeds is closed at once,
// so no descriptor stays behind for the following rows.
int32_t openAndClose(FileSystem& fs, const Identity& who, uint32_t mode) {
    int32_t fd = fs.openFile(who, "/pub/f", mode);
    if (fd < 0) {
        return fd;
    }
    return fs.close(fd);
}

TEST_F(AccessTest, RightsDecideForNonZeroUsers) {
    std::vector<std::string> names;
    auto readOpen = [](FileSystem& f, const Identity& w) { return openAndClose(f, w, 1); };
    auto rwOpen = [](FileSystem& f, const Identity& w) { return openAndClose(f, w, 3); };
    auto list = [&](FileSystem& f, const Identity& w) { return f.readDir(w, "/pub", names); };
    auto create = [](FileSystem& f, const Identity& w) {
        // The user ID in the name keeps creators apart: the owner makes "/pub/n10". Creating needs
        // write access to "/pub", which the group's right of 1 does not give.
        return f.createFile(w, "/pub/n" + std::to_string(w.uid), access(3, 3, 3));
    };
    auto setattr = [](FileSystem& f, const Identity& w) {
        // Repeats the present owner and rights and changes only the last field, so the rows after
        // it still meet the same permissions.
        return f.setAttr(w, "/pub/f", Attr{10, 20, 3, 1, 0, 9});
    };
    // The successful delete must stay last, because it removes the "/pub/f" that other rows use.
    const Row rows[] = {
        {"owner reads", kOwner, readOpen, kOk},
        {"owner writes", kOwner, rwOpen, kOk},
        {"group reads", kGroupMate, readOpen, kOk},
        {"group writes", kGroupMate, rwOpen, kErrAccess},
        {"stranger reads", kStranger, readOpen, kErrAccess},
        {"root writes", kRoot, rwOpen, kOk},
        {"owner lists", kOwner, list, kOk},
        {"group lists", kGroupMate, list, kOk},
        {"stranger lists", kStranger, list, kErrAccess},
        {"owner creates", kOwner, create, kOk},
        {"group creates", kGroupMate, create, kErrAccess},
        {"stranger creates", kStranger, create, kErrAccess},
        {"group sets attributes", kGroupMate, setattr, kErrAccess},
        {"owner sets attributes", kOwner, setattr, kOk},
        {"root sets attributes", kRoot, setattr, kOk},
        {"group deletes", kGroupMate,
         [](FileSystem& f, const Identity& w) { return f.remove(w, "/pub/f"); }, kErrAccess},
        {"group renames", kGroupMate,
         [](FileSystem& f, const Identity& w) { return f.rename(w, "/pub/f", "/pub/g"); },
         kErrAccess},
        {"stranger renames out", kStranger,
         [](FileSystem& f, const Identity& w) { return f.rename(w, "/pub/f", "/g"); }, kErrAccess},
        {"owner deletes", kOwner,
         [](FileSystem& f, const Identity& w) { return f.remove(w, "/pub/f"); }, kOk},
    };
    for (const Row& row : rows) {
        int32_t rc = row.run(*fs, row.who);
        if (row.expected == kOk) {
            EXPECT_GE(rc, 0) << row.what;
        } else {
            EXPECT_EQ(rc, row.expected) << row.what;
        }
    }
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

TEST_F(AccessTest, NewNodesBelongToTheirCreator) {
    ASSERT_EQ(fs->createDir(kOwner, "/pub/mine", access(3, 0, 0, 0x11)), kOk);
    Attr a;
    // The stranger can read the attributes even though "/pub" gives others no access.
    ASSERT_EQ(fs->getAttr(kStranger, "/pub/mine", a), kOk);
    EXPECT_EQ(a.ownerId, 10u);
    EXPECT_EQ(a.groupId, 20u);
    EXPECT_EQ(a.ownerAccess, 3);
    EXPECT_EQ(a.groupAccess, 0);
    EXPECT_EQ(a.attributes, 0x11);
    // Its owner may work in it, the group may not even list it.
    EXPECT_EQ(fs->createFile(kOwner, "/pub/mine/x", access(3, 3, 3)), kOk);
    std::vector<std::string> names;
    // The group ID matches, but the directory was made with group access 0, so listing is refused.
    EXPECT_EQ(fs->readDir(kGroupMate, "/pub/mine", names), kErrAccess);
    EXPECT_EQ(fs->readDir(kOwner, "/pub/mine", names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace nandfs
