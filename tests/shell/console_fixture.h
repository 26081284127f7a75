// A scripted console installed as the native board's debug host, so the monitor's own
// routines can run in-process and their console output and host requests be observed.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/host/semihost.h"

// One SYS_OPEN the monitor made.
struct OpenRequest {
    std::string name;
    uint32_t mode;
    int32_t handle;  // what the open answered
};

// The opens seen since the fixture started.
std::vector<OpenRequest>& openRequests();

// One SYS_READ the monitor made on a host file: the handle and the bytes asked for.
struct ReadRequest {
    int32_t handle;
    uint32_t length;
};

// The reads seen since the fixture started.
std::vector<ReadRequest>& readRequests();

class ConsoleTest : public ::testing::Test {
  protected:
    // Installs a console that delivers input; output is kept.
    void useInput(const std::string& input);
    void SetUp() override { useInput(""); }
    void TearDown() override;

    const std::string& output() const { return console_->output(); }
    const std::vector<std::string>& pieces() const { return console_->pieces(); }
    void clearOutput() { console_->clear(); }
    // How often a console read met the end of input.
    static int consoleEnds();

    std::unique_ptr<host::ScriptedConsole> console_;
    std::unique_ptr<host::Semihost> host_;
};
