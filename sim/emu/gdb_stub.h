// A debugger session on the target board over the remote protocol that gdb speaks, on
// a loopback TCP port: registers, memory inside the guest's regions, breakpoints,
// watchpoints, single step, continue, interrupt, detach and kill. The console and the
// NAND go on as usual; the guest only stops where the debugger says so. After a detach
// (or a lost connection) the port serves the next debugger that connects.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/emu/machine.h"

namespace emu {

class GdbStub final : public Debugger {
  public:
    // wait: stop before the first instruction until a debugger attaches and continues.
    GdbStub(Machine& machine, bool wait) : machine_(machine), wait_(wait) {}
    ~GdbStub() override;
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    // Listens on 127.0.0.1:port. False with a message in error.
    bool listen(uint16_t port, std::string& error);

    Resume stopped(const DebugStop& stop) override;
    bool waitAtStart() const override { return wait_; }
    void ended(int status) override;

  private:
    bool acceptClient();
    void watch();
    bool readPacket(std::string& packet);
    void sendPacket(const std::string& body);
    std::string answer(const std::string& packet, Resume& resume, bool& resumes);
    std::string resumeAction(const std::string& packet, Resume& resume, bool& resumes);
    std::string point(const std::string& packet);
    std::string stopReply(const DebugStop& stop) const;
    std::string readMemory(uint32_t addr, uint32_t len) const;
    std::string writeMemory(uint32_t addr, const std::string& hexData);
    std::string registers() const;
    void closeClient();
    void clearPoints();

    Machine& machine_;
    bool wait_;
    int listenFd_ = -1;
    std::atomic<int> clientFd_{-1};
    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    std::mutex socketMutex_;  // the watcher reads the socket only while the guest runs
    std::thread watcher_;
    bool noAck_ = false;
    std::string pending_;  // bytes received after a packet
    DebugStop lastStop_;
    bool awaitingStop_ = false;  // the debugger resumed the guest and waits for its stop
    std::atomic<bool> lostClient_{false};
    std::set<uint32_t> breakpoints_;
    struct Watch {
        uint32_t addr;
        uint32_t len;
        char type;  // '2' write, '3' read, '4' either, as the debugger asked
    };
    std::vector<Watch> watches_;
};

}  // namespace emu
