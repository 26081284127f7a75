// The title commands run in-process against recording devices at "/dev/es" and "/dev/fs":
// scripted answers stand in for states a real NAND image cannot easily reach, the
// console output is kept, and heap 0 is checked to be given back after every command.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/host/semihost.h"
#include "sim/native/native.h"
#include "tests/support/recording_device.h"

namespace titletest {

using testsupport::Kind;
using testsupport::Reply;
using testsupport::Request;

// Heap 0 and the staging memory at their device addresses, mapped once for the whole
// run and shared by every test of the process.
board::Memory& deviceMemory();

// Request numbers as the clients send them.
enum : uint32_t {
    kEsImportTicket = 1,
    kEsImportTitleInit = 2,
    kEsContentBegin = 3,
    kEsContentData = 4,
    kEsContentEnd = 5,
    kEsTitleDone = 6,
    kEsDeviceId = 7,
    kEsTitleCount = 14,
    kEsTitleList = 15,
    kEsContentCount = 16,
    kEsTicketViewCount = 18,
    kEsTicketViews = 19,
    kEsTmdViewSize = 20,
    kEsTmdView = 21,
    kEsDeleteTitle = 23,
    kEsDeleteTicket = 24,
    kEsImportBoot = 31,
    kFsReadDir = 4,
    kFsSetAttr = 5,
    kFsDelete = 7,
    kFsRename = 8,
    kFsCreateFile = 9,
    kFsFileStats = 11,
};

// Bytes of one value in the host's order (the native board's processor order).
template <typename T>
std::vector<uint8_t> hostBytes(T v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}
inline void putBe(std::vector<uint8_t>& b, size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; i++) {
        b[off + i] = uint8_t(v >> (8 * (width - 1 - i)));
    }
}

// A TMD view of a title with the given content sizes.
std::vector<uint8_t> tmdView(uint64_t titleId, const std::vector<uint64_t>& sizes,
                             uint16_t titleVersion = 0x0102);
// A ticket view of a title.
std::vector<uint8_t> ticketView(uint64_t titleId, uint64_t ticketId);
// A raw 676-byte ticket.
std::vector<uint8_t> rawTicket(uint64_t ticketId);

class TitleCommandTest : public testsupport::NativeKernelFixture {
  public:
    // Case tables script through these.
    using NativeKernelFixture::es;
    using NativeKernelFixture::fs;
    using NativeKernelFixture::kernel;

    void SetUp() override;
    void TearDown() override;

    // Runs a handler on a copy of rest; returns its result. The output is in output().
    int run(int (*handler)(char*, uintptr_t), const std::string& rest);
    const std::string& output() const { return console_->output(); }
    void clearOutput() { console_->clear(); }
    // Fills the title index as `list` would, from scripted answers, and forgets them.
    void fillIndex(const std::vector<uint64_t>& ids);
    // The requests of one number on "/dev/es".
    std::vector<Request> esRequests(uint32_t number) const;
    std::vector<Request> fsRequests(Kind kind, uint32_t number) const;
    // The heap as the test started: every command must give back what it took.
    void expectHeapBack() const;
    // Makes every allocation after the next n fail.
    void failAllocsAfter(uint32_t n);

    std::unique_ptr<host::ScriptedConsole> console_;
    std::unique_ptr<host::Semihost> host_;
    uint32_t startBlocks_ = 0;
    uint32_t startBytes_ = 0;
};

}  // namespace titletest
