#include <algorithm>

#include "tools/cli.h"
#include "tools/nand_paths.h"
#include "tools/nand_tool.h"

namespace tools {

using nandfs::FileSystem;

SalvagedFile salvageNandFile(FileSystem& fs, const std::string& rawPath) {
    auto [path, fd, length, rc] = openNandFileToRead(fs, rawPath);
    if (rc != nandfs::kOk) {
        (void)fs.close(fd);
        require(rc, "cannot read", path);
    }
    SalvagedFile out;
    out.path = path;
    out.pageSize = fs.flash().geometry().pageSize;
    out.bytes.assign(length, 0);
    Progress progress("salvaging " + path);
    // Page by page, each from its own offset: a page that does not read costs that page
    // only, and the next read starts at the next page whatever the failed one left.
    for (uint32_t at = 0; at < length; at += out.pageSize) {
        const uint32_t want = std::min(out.pageSize, length - at);
        int32_t n = fs.seek(fd, int32_t(at), 0);
        if (n == int32_t(at)) {
            n = fs.read(fd, out.bytes.data() + at, want);
        }
        if (n != int32_t(want)) {
            std::fill_n(out.bytes.data() + at, want, uint8_t(0));
            out.lost.push_back({at, want, n < 0 ? n : nandfs::kErrIo});
        }
        progress.update(at + want, length);
    }
    (void)fs.close(fd);
    return out;
}

std::string lostPageText(const SalvagedFile& file, const SalvagedFile::Lost& lost) {
    return file.path + ": the page at offset " + std::to_string(lost.offset) + " (" +
           std::to_string(lost.length) +
           " bytes) could not be read, written as zeros: " + nandError(lost.code);
}

}  // namespace tools
