// A device in memory made again from image bytes, and a mounted file system copied onto
// a fresh copy of its image: what the fuzzers start every input from. Each must behave
// exactly as the device and the mount made anew would, and leave the original alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// An image with a small tree on it, synced.
std::vector<uint8_t> treeImage() {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash);
    EXPECT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
    putFile(*fs, "/d/a", std::string(3000, 'a'));
    putFile(*fs, "/b", std::string(700, 'b'));
    EXPECT_EQ(fs->sync(), kOk);
    return flash->imageBytes();
}

std::shared_ptr<Flash> deviceOf(const std::vector<uint8_t>& image) {
    std::string error;
    std::shared_ptr<Flash> flash = Flash::fromBytes(image, error);
    EXPECT_TRUE(flash) << error;
    return flash;
}

// The same requests on any file system, and what each answered.
std::vector<int32_t> work(FileSystem& fs) {
    std::vector<int32_t> rc;
    rc.push_back(fs.createFile(kRoot, "/d/new", access(3, 3, 3)));
    int32_t fd = fs.openFile(kRoot, "/d/new", kOpenWrite);
    rc.push_back(fd);
    const std::string text(5000, 'n');
    rc.push_back(fs.write(fd, reinterpret_cast<const uint8_t*>(text.data()), 5000));
    rc.push_back(fs.close(fd));
    rc.push_back(fs.rename(kRoot, "/b", "/d/b"));
    rc.push_back(fs.remove(kRoot, "/d/a"));
    rc.push_back(fs.sync());
    return rc;
}

TEST(MountCopy, BehavesAsAMountOfTheSameImage) {
    const std::vector<uint8_t> image = treeImage();
    std::shared_ptr<Flash> original = deviceOf(image);
    auto mounted = remount(original);
    ASSERT_TRUE(mounted);
    const auto treeBefore = dumpTree(*mounted);

    std::shared_ptr<Flash> copyFlash = deviceOf(image);
    auto copy = mounted->copyOnto(copyFlash);
    ASSERT_TRUE(copy);
    std::shared_ptr<Flash> freshFlash = deviceOf(image);
    auto fresh = remount(freshFlash);
    ASSERT_TRUE(fresh);

    EXPECT_EQ(dumpTree(*copy), treeBefore);
    // The same answers and, to the byte, the same flash afterwards: the copy is the mount.
    EXPECT_EQ(work(*copy), work(*fresh));
    EXPECT_EQ(dumpTree(*copy), dumpTree(*fresh));
    EXPECT_TRUE(copyFlash->imageBytes() == freshFlash->imageBytes());
    EXPECT_EQ(copy->check(), std::vector<std::string>{});
    EXPECT_EQ(dumpTree(*remount(copyFlash)), dumpTree(*fresh));

    // The original and its flash saw nothing of it.
    EXPECT_EQ(dumpTree(*mounted), treeBefore);
    EXPECT_TRUE(original->imageBytes() == image);
    EXPECT_EQ(original->writeOperations(), 0u);
}

TEST(MountCopy, OpenFilesAndPendingChangesOfTheOriginalAreItsOwn) {
    const std::vector<uint8_t> image = treeImage();
    std::shared_ptr<Flash> flash = deviceOf(image);
    auto mounted = remount(flash);
    ASSERT_TRUE(mounted);
    // Copied before anything happened on the original: what the original does next,
    // committed or not, stays out of the copy.
    std::shared_ptr<Flash> copyFlash = deviceOf(image);
    auto copy = mounted->copyOnto(copyFlash);
    ASSERT_TRUE(copy);
    putFile(*mounted, "/orig", "x");
    int32_t fd = mounted->openFile(kRoot, "/b", kOpenRead);
    ASSERT_GE(fd, 0);
    Attr attr;
    EXPECT_EQ(copy->getAttr(kRoot, "/orig", attr), kErrNotFound);
    uint8_t byte = 0;
    EXPECT_LT(copy->read(fd, &byte, 1), 0);  // the original's descriptor means nothing here
    EXPECT_EQ(mounted->close(fd), kOk);
}

TEST(FlashRestore, IsTheDeviceFromBytesWhateverItWentThrough) {
    const std::vector<uint8_t> image = treeImage();
    std::shared_ptr<Flash> flash = deviceOf(image);
    {
        auto fs = remount(flash);
        ASSERT_TRUE(fs);
        putFile(*fs, "/c", std::string(4000, 'c'));
        ASSERT_EQ(fs->sync(), kOk);
    }
    flash->setBitErrors(7, 2);
    flash->armPowerCut(1, CutMode::kTorn);
    ASSERT_GT(flash->writeOperations(), 0u);
    ASSERT_FALSE(flash->imageBytes() == image);

    std::string error;
    ASSERT_TRUE(flash->restore(image, error)) << error;
    std::shared_ptr<Flash> fresh = deviceOf(image);
    EXPECT_TRUE(flash->imageBytes() == image);
    EXPECT_EQ(flash->writeOperations(), 0u);
    EXPECT_EQ(flash->counters().pagesRead, 0u);
    EXPECT_EQ(flash->counters().pagesProgrammed, 0u);
    EXPECT_EQ(flash->counters().blocksErased, 0u);
    EXPECT_TRUE(flash->powered());
    // No cut armed and no bit errors any more: the same requests give the same flash.
    auto restored = remount(flash);
    auto made = remount(fresh);
    ASSERT_TRUE(restored && made);
    EXPECT_EQ(work(*restored), work(*made));
    EXPECT_TRUE(flash->imageBytes() == fresh->imageBytes());
    EXPECT_EQ(flash->counters().pagesRead, fresh->counters().pagesRead);
}

TEST(FlashRestore, ARefusedHeaderLeavesAnEmptyDeviceThatCanBeRestoredAgain) {
    const std::vector<uint8_t> image = treeImage();
    std::shared_ptr<Flash> flash = deviceOf(image);
    std::vector<uint8_t> damaged = image;
    damaged[0] ^= 0xff;  // the magic
    std::string error;
    EXPECT_FALSE(flash->restore(damaged, error));
    EXPECT_NE(error.find("bad magic"), std::string::npos) << error;
    std::vector<uint8_t> cut(image.begin(), image.end() - 1);
    error.clear();
    EXPECT_FALSE(flash->restore(cut, error));
    EXPECT_NE(error.find("size"), std::string::npos) << error;
    error.clear();
    ASSERT_TRUE(flash->restore(image, error)) << error;
    EXPECT_TRUE(flash->imageBytes() == image);
    EXPECT_TRUE(remount(flash));
}

}  // namespace
}  // namespace nandfs
