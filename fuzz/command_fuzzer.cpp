// Console lines through the monitor's console read, dispatcher and command table,
// against a booted device model: no crash, no sanitizer report, and every command gives back the
// heap blocks, kernel handles and host files it took.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/model.h"
#include "fuzz/monitor_session.h"
#include "monitor/fscmd.h"
#include "sim/nandfs/nandfs.h"
#include "sim/titles/es_service.h"
#include "sim/titles/title_db.h"
#include "tests/support/monitor_libc.h"

namespace {

constexpr int kMaxLines = 16;

// What `import` and `source` may name: the sample packages and a few scripts.
void writeHostFiles() {
    fuzzing::InScratchDir here(fuzzing::scratchDir("vardo-command-fuzz"));
    std::string error;
    if (titles::writeSamplePackages(".", error) != 0) {
        fuzzing::fail(error);
    }
    auto put = [](const char* name, const char* text) {
        FILE* f = std::fopen(name, "w");
        if (f == nullptr || std::fputs(text, f) < 0 || std::fclose(f) != 0) {
            fuzzing::fail(std::string("cannot write ") + name);
        }
    };
    put("s", "ls\nmkdir /tmp/a\ncd /tmp/a\nls ..\nlist\n");
    put("self", "ls\nsource self\n");
    put("long",
        "mkdir /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
}

// The input: leading groups, then the console text.
//   fd u16 length, bytes           the host file "z" (gone otherwise), for `source z` and
//                                  `import z`; script lines may be longer than console lines
//   fe u8 which, u16 length, bytes replaces a record file of the sample titles on the NAND
//   ff u8 kind, u8 x, u8 y, u8 z   a fault from the time start-up is done: kind 0, the
//                                  allocations after x fail; 1 or 2, request x of "/dev/es"
//                                  or "/dev/fs" answers an error without reaching the service
// The console text goes through the monitor's own console read, as the prompt loop reads it.
constexpr uint8_t kHostFileMark = 0xfd;
constexpr uint8_t kRecordMark = 0xfe;
constexpr uint8_t kFaultMark = 0xff;
// The console's last line, which tells the harness that the input is used up.
constexpr const char* kEndOfInput = "--end of the fuzz input--";

struct Group {
    uint8_t mark;
    const uint8_t* head;  // the bytes after the mark up to the payload
    const uint8_t* bytes;
    size_t length;
};

// Cuts the leading groups off; returns where the console text starts.
size_t groups(const uint8_t* data, size_t size, std::vector<Group>& out) {
    size_t pos = 0;
    for (;;) {
        size_t left = size - pos;
        const uint8_t* p = data + pos;
        if (left >= 3 && p[0] == kHostFileMark) {
            size_t len = std::min<size_t>(size_t(p[1]) << 8 | p[2], left - 3);
            out.push_back({p[0], p + 1, p + 3, len});
            pos += 3 + len;
        } else if (left >= 4 && p[0] == kRecordMark) {
            size_t len = std::min<size_t>(size_t(p[2]) << 8 | p[3], left - 4);
            out.push_back({p[0], p + 1, p + 4, len});
            pos += 4 + len;
        } else if (left >= 5 && p[0] == kFaultMark) {
            out.push_back({p[0], p + 1, p + 5, 0});
            pos += 5;
        } else {
            return pos;
        }
    }
}

void writeHostFile(const Group* group) {
    std::remove("z");
    if (group == nullptr) {
        return;
    }
    FILE* f = std::fopen("z", "wb");
    if (f == nullptr ||
        (group->length != 0 && std::fwrite(group->bytes, group->length, 1, f) != 1) ||
        std::fclose(f) != 0) {
        fuzzing::fail("cannot write the host file z");
    }
}

void replaceRecord(nandfs::FileSystem& fs, const Group& group) {
    const std::string files[] = {
        titles::tmdPath(titles::kSampleAppId),      titles::ticketPath(titles::kSampleAppId),
        titles::metaPath(titles::kSampleAppId),     titles::tmdPath(titles::kSampleKernelId),
        titles::ticketPath(titles::kSampleLobbyId), titles::tmdPath(titles::kSampleLobbyId),
    };
    const std::string& path = files[group.head[0] % std::size(files)];
    const nandfs::Identity root{0, 0};
    int32_t fd = fs.openFile(root, path, nandfs::kOpenWrite);
    if (fd >= 0) {
        (void)fs.write(fd, group.bytes, uint32_t(group.length));
        (void)fs.close(fd);
    }
}

void injectFault(tarn::Faults& faults, const Group& group) {
    uint8_t what = group.head[0] % 3, x = group.head[1], y = group.head[2], z = group.head[3];
    if (what == 0) {
        faults.failAllocsAfter = x;
        faults.failAllocsCount = y == 0xff ? UINT32_MAX : y + 1u;
        return;
    }
    // Codes from -1 down to -128 (the kernel's, the file system's) and -1000 to -1127.
    int32_t code = y < 128 ? -int32_t(y) - 1 : -1000 - int32_t(y - 128);
    faults.answers.push_back(
        {what == 1 ? "/dev/es" : "/dev/fs", x, code, z % 4 == 3 ? UINT32_MAX : 1u, z / 4u});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::keepArtifactsHere(argc, argv);
    writeHostFiles();
    (void)fuzzing::sampleImage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::InScratchDir here(fuzzing::scratchDir(""));
    std::vector<Group> leading;
    size_t pos = groups(data, size, leading);
    const Group* hostFile = nullptr;
    for (const Group& g : leading) {
        hostFile = g.mark == kHostFileMark ? &g : hostFile;
    }
    writeHostFile(hostFile);

    std::string text(reinterpret_cast<const char*>(data) + pos, size - pos);
    fuzzing::MonitorSession session(text + "\n" + kEndOfInput + "\n");
    for (const Group& g : leading) {
        if (g.mark == kRecordMark) {
            replaceRecord(session.fileSystem(), g);
        } else if (g.mark == kFaultMark) {
            injectFault(session.kernel().faults(), g);
        }
    }
    // The prompt loop's 256-byte line buffer, filled by the monitor's console read.
    static char line[256];
    for (int n = 0; n < kMaxLines; n++) {
        vardo_gets(line);
        if (std::strcmp(line, kEndOfInput) == 0 || fuzzing::MonitorSession::consoleEnded()) {
            break;
        }
        std::string shown(line);
        session.mark();
        if (parseCommand(line, commands) < 0) {
            help(line, reinterpret_cast<uintptr_t>(commands));
        }
        session.expectGivenBack("after the line '" + shown + "'");
        if (fuzzing::MonitorSession::consoleEnded()) {
            break;
        }
    }
    // The file system's own structure survives whatever the commands did (an image that
    // nothing wrote to is the sample image, checked once when it was made).
    if (session.flashUntouched()) {
        return 0;
    }
    std::vector<std::string> findings = session.fileSystem().check();
    if (!findings.empty()) {
        fuzzing::fail("the file system checks unclean: " + findings[0] + "\n" + session.output());
    }
    return 0;
}
