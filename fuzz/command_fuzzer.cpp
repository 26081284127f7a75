// Console lines through the monitor's dispatcher and command table, against a booted
// device model: no crash, no sanitizer report, and every command gives back the heap
// blocks, kernel handles and host files it took.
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

namespace {

constexpr size_t kConsoleLine = 128;  // the most one console line holds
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

// A leading group that starts with kHostFileMark writes the host file "z" (gone
// otherwise): u16 length, then its bytes. `source z` and `import z` read it; script
// lines may be longer than console lines.
constexpr uint8_t kHostFileMark = 0xfd;

size_t writeHostFile(const uint8_t* data, size_t size) {
    std::remove("z");
    if (size < 3 || data[0] != kHostFileMark) {
        return 0;
    }
    size_t len = std::min<size_t>(size_t(data[1]) << 8 | data[2], size - 3);
    FILE* f = std::fopen("z", "wb");
    if (f == nullptr || (len != 0 && std::fwrite(data + 3, len, 1, f) != 1) ||
        std::fclose(f) != 0) {
        fuzzing::fail("cannot write the host file z");
    }
    return 3 + len;
}

// Leading groups that start with kRecordMark replace a record file of the sample titles
// on the NAND: u8 which file, u16 length, the new bytes. Returns where the next part starts.
constexpr uint8_t kRecordMark = 0xfe;

size_t replaceRecords(nandfs::FileSystem& fs, const uint8_t* data, size_t size) {
    const std::string files[] = {
        titles::tmdPath(titles::kSampleAppId),      titles::ticketPath(titles::kSampleAppId),
        titles::metaPath(titles::kSampleAppId),     titles::tmdPath(titles::kSampleKernelId),
        titles::ticketPath(titles::kSampleLobbyId), titles::tmdPath(titles::kSampleLobbyId),
    };
    size_t pos = 0;
    while (pos + 4 <= size && data[pos] == kRecordMark) {
        const std::string& path = files[data[pos + 1] % std::size(files)];
        size_t len = std::min<size_t>(size_t(data[pos + 2]) << 8 | data[pos + 3], size - pos - 4);
        const nandfs::Identity root{0, 0};
        int32_t fd = fs.openFile(root, path, nandfs::kOpenWrite);
        if (fd >= 0) {
            (void)fs.write(fd, data + pos + 4, uint32_t(len));
            (void)fs.close(fd);
        }
        pos += 4 + len;
    }
    return pos;
}

// Leading groups of five bytes, each starting with kFaultMark, inject faults from the
// time start-up is done: failing allocations, or a request of "/dev/es" or "/dev/fs" that
// answers a code without reaching its service. Returns where the console lines start.
constexpr uint8_t kFaultMark = 0xff;

size_t injectFaults(tarn::Faults& faults, const uint8_t* data, size_t size) {
    size_t pos = 0;
    for (; pos + 5 <= size && data[pos] == kFaultMark; pos += 5) {
        uint8_t what = data[pos + 1] % 3, x = data[pos + 2], y = data[pos + 3], z = data[pos + 4];
        if (what == 0) {
            faults.failAllocsAfter = x;
            faults.failAllocsCount = y == 0xff ? UINT32_MAX : y + 1u;
        } else {
            // Codes from -1 down to -255: the kernel's, the file system's, the title service's.
            int32_t code = y < 128 ? -int32_t(y) - 1 : -1000 - int32_t(y - 128);
            faults.answers.push_back(
                {what == 1 ? "/dev/es" : "/dev/fs", x, code, z % 4 == 3 ? UINT32_MAX : 1u, z / 4u});
        }
    }
    return pos;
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
    fuzzing::MonitorSession session;
    // The prompt loop's 256-byte line buffer.
    static char line[256];
    size_t pos = writeHostFile(data, size);
    pos += replaceRecords(session.fileSystem(), data + pos, size - pos);
    pos += injectFaults(session.kernel().faults(), data + pos, size - pos);
    for (int n = 0; n < kMaxLines && pos < size; n++) {
        size_t end = pos;
        while (end < size && data[end] != '\n' && end - pos < kConsoleLine) {
            end++;
        }
        std::memset(line, 0, sizeof line);
        std::memcpy(line, data + pos, end - pos);
        std::string shown(line);
        pos = end < size && data[end] == '\n' ? end + 1 : end;

        session.mark();
        if (parseCommand(line, commands) < 0) {
            help(line, reinterpret_cast<uintptr_t>(commands));
        }
        session.expectGivenBack("after the line '" + shown + "'");
    }
    // The file system's own structure survives whatever the commands did.
    std::vector<std::string> findings = session.fileSystem().check();
    if (!findings.empty()) {
        fuzzing::fail("the file system checks unclean: " + findings[0] + "\n" + session.output());
    }
    return 0;
}
