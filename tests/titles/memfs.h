// A file system in memory with the contract of nandfs::FileSystem (each operation atomic)
// and a power cut that can be armed to strike at the n-th writing operation: that
// operation and everything after it fail with kErrIo until the power comes back.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/nandfs.h"

namespace titles::test {

class MemFs : public nandfs::FileSystem {
  public:
    struct Node {
        bool dir = false;
        std::vector<uint8_t> data;
        nandfs::Attr attr;
        uint64_t order = 0;  // creation order: the listing order
        bool operator==(const Node& o) const { return dir == o.dir && data == o.data; }
    };
    using Tree = std::map<std::string, Node>;

    // Formatted and trusting the development root, as vardo-nand create leaves an image;
    // those writes are not counted.
    MemFs();

    // Writing operations: create, setAttr, remove, rename, open for writing, write, format.
    uint64_t writes() const { return writes_; }
    // The next n writing operations succeed; the one after them is cut.
    void cutAfter(uint64_t n) {
        cutIn_ = n;
        armed_ = true;
        once_ = false;
    }
    // The next n writing operations succeed; the one after them fails with kErrIo and
    // the later ones succeed again: a write error the volume recovers from.
    void failAfter(uint64_t n) {
        cutIn_ = n;
        armed_ = true;
        once_ = true;
    }
    bool cut() const { return dead_; }
    // Power back: open files are gone, the tree is what the last whole operation left.
    void powerOn() {
        dead_ = false;
        armed_ = false;
        files_.clear();
    }
    const Tree& tree() const { return tree_; }
    void setTree(const Tree& t) {
        tree_ = t;
        files_.clear();
    }

    int32_t format() override;
    int32_t getStats(nandfs::Stats& stats) override;
    int32_t createDir(const nandfs::Identity&, std::string_view path, const nandfs::Attr&) override;
    int32_t createFile(const nandfs::Identity&, std::string_view path,
                       const nandfs::Attr&) override;
    int32_t readDir(const nandfs::Identity&, std::string_view path,
                    std::vector<std::string>& names) override;
    int32_t getAttr(const nandfs::Identity&, std::string_view path, nandfs::Attr& attr) override;
    int32_t setAttr(const nandfs::Identity&, std::string_view path, const nandfs::Attr&) override;
    int32_t remove(const nandfs::Identity&, std::string_view path) override;
    int32_t rename(const nandfs::Identity&, std::string_view from, std::string_view to) override;
    int32_t openFile(const nandfs::Identity&, std::string_view path, uint32_t mode) override;
    int32_t read(int32_t fd, uint8_t* buf, uint32_t len) override;
    int32_t write(int32_t fd, const uint8_t* buf, uint32_t len) override;
    int32_t seek(int32_t fd, int32_t offset, int32_t origin) override;
    int32_t fileStats(int32_t fd, uint32_t& length, uint32_t& offset) override;
    int32_t close(int32_t fd) override;
    nandfs::Counters counters() const override { return {}; }
    int32_t setFileVersionControl(const nandfs::Identity&, std::string_view path,
                                  uint8_t) override {
        return check(path, true, nullptr);
    }
    int32_t getUsage(const nandfs::Identity&, std::string_view path, uint32_t& blocks,
                     uint32_t& nodes) override;
    int32_t sync() override { return dead_ ? nandfs::kErrIo : 0; }
    std::vector<std::string> check() override { return {}; }
    bool powerLost() const override { return dead_; }
    // There is no flash under this file system; this one stays erased.
    nandfs::Flash& flash() override;

  private:
    struct Open {
        std::string path;
        uint32_t mode;
        uint32_t pos;
    };
    // Counts a writing operation; false when the power is cut at it.
    bool spend();
    int32_t check(std::string_view path, bool mustExist, Node** node);
    int32_t create(std::string_view path, bool dir, const nandfs::Attr& attr);

    Tree tree_;
    std::map<int32_t, Open> files_;
    int32_t nextFd_ = 0;
    uint64_t order_ = 0;
    uint64_t writes_ = 0;
    uint64_t cutIn_ = 0;
    bool armed_ = false;
    bool once_ = false;  // the armed operation fails alone
    bool dead_ = false;
    std::shared_ptr<nandfs::Flash> flash_;
};

}  // namespace titles::test
