// The board's write-back before it reads a line: due when the last one is five seconds
// old (under --sync always), and then what a crash of the PC finds in the image file.
#include "sim/board/write_back.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/nandfs/support.h"

namespace {

using namespace std::chrono_literals;
using nandfs::FileSystem;
using nandfs::kOk;
using nandfs::test::access;
using nandfs::test::kRoot;
using Time = std::chrono::steady_clock::time_point;

class BoardWriteBack : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ =
            (std::filesystem::temp_directory_path() / "vardo-write-back-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::string error;
        fs_ = FileSystem::createImage(image(), nandfs::test::smallGeometry(), {},
                                      nandfs::FormatOptions{64}, error);
        ASSERT_TRUE(fs_) << error;
        ASSERT_EQ(fs_->sync(), kOk);
    }
    void TearDown() override {
        fs_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string image() const { return (dir_ / "n.img").string(); }

    // A write-back hook whose clock reads now_.
    board::WriteBack hook(bool everyCommand) {
        return board::WriteBack(*fs_, image(), everyCommand, [this] { return now_; });
    }
    void change(const std::string& folder) {
        ASSERT_EQ(fs_->createDir(kRoot, folder, access(3, 3, 3)), kOk);
    }
    // Whether the image file as a crash of the PC would leave it now (the bytes the file
    // holds, copied and mounted) has the folder.
    bool onDisk(const std::string& folder) {
        std::filesystem::path copy = dir_ / "crashed.img";
        std::filesystem::copy_file(image(), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        std::string error;
        auto crashed = FileSystem::openImage(copy.string(), error);
        EXPECT_TRUE(crashed) << error;
        if (!crashed) {
            return false;
        }
        nandfs::Attr a;
        return crashed->getAttr(kRoot, folder, a) == kOk;
    }

    std::filesystem::path dir_;
    std::unique_ptr<FileSystem> fs_;
    Time now_{};
};

struct DueCase {
    const char* name;
    bool everyCommand;                    // --sync
    std::chrono::nanoseconds sinceMount;  // when the line is read
    bool written;
};

class BoardWriteBackDue : public BoardWriteBack, public ::testing::WithParamInterface<DueCase> {};

// The mount is the last write-back the first line finds: the change is on the disk before
// that line is read exactly when the mount is five seconds old or more (or under --sync).
TEST_P(BoardWriteBackDue, AChangeReachesTheDiskWhenTheLastWriteBackIsFiveSecondsOld) {
    const DueCase& c = GetParam();
    board::WriteBack beforeRead = hook(c.everyCommand);
    change("/one");
    now_ += c.sinceMount;
    beforeRead();
    EXPECT_EQ(onDisk("/one"), c.written);
    EXPECT_EQ(fs_->flash().dirty(), !c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, BoardWriteBackDue,
    ::testing::Values(DueCase{"AtOnce", false, 0ns, false},
                      DueCase{"ANanosecondBeforeFiveSeconds", false, 5s - 1ns, false},
                      DueCase{"AtFiveSeconds", false, 5s, true},
                      DueCase{"ANanosecondAfterFiveSeconds", false, 5s + 1ns, true},
                      DueCase{"AnHourOn", false, 3600s, true},
                      DueCase{"UnderSyncAtOnce", true, 0ns, true},
                      DueCase{"UnderSyncANanosecondBeforeFiveSeconds", true, 5s - 1ns, true}),
    [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

// The age counts from the last write-back, not from the last line read: lines read while
// it is younger write nothing; a change after a quiet spell is written at the next line.
TEST_F(BoardWriteBack, TheAgeCountsFromTheLastWriteBack) {
    board::WriteBack beforeRead = hook(false);
    change("/one");
    now_ += 5s;
    beforeRead();  // written back at 5 s
    ASSERT_TRUE(onDisk("/one"));
    change("/two");
    for (auto at : {6s, 8s, 9s}) {
        now_ = Time{} + at;
        beforeRead();
        EXPECT_FALSE(onDisk("/two")) << "written back at " << at.count() << " s";
    }
    now_ = Time{} + 10s - 1ns;
    beforeRead();
    EXPECT_FALSE(onDisk("/two"));
    now_ = Time{} + 10s;
    beforeRead();
    EXPECT_TRUE(onDisk("/two"));
    // Nothing changes for a minute while lines are read; the next change is then due at
    // the next line, its last write-back (at 10 s) long past.
    for (auto at : {20s, 40s, 70s}) {
        now_ = Time{} + at;
        beforeRead();
    }
    change("/three");
    beforeRead();
    EXPECT_TRUE(onDisk("/three"));
}

}  // namespace
