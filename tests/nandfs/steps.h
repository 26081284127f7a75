// Requests of the power-cut workloads, one step each: a step runs one request on the
// file system and answers its result; the context carries the open file between steps.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "tests/nandfs/support.h"

namespace nandfs::test {

struct Context {
    int32_t fd = -1;
};
using Step = std::function<int32_t(FileSystem&, Context&)>;

inline Step mkdirStep(std::string p) {
    return [p](FileSystem& fs, Context&) { return fs.createDir(kRoot, p, access(3, 3, 1)); };
}
inline Step createStep(std::string p, Attr a) {
    return [p, a](FileSystem& fs, Context&) { return fs.createFile(kRoot, p, a); };
}
inline Step openStep(std::string p, uint32_t mode) {
    return [p, mode](FileSystem& fs, Context& c) { return c.fd = fs.openFile(kRoot, p, mode); };
}
inline Step writeStep(std::string data) {
    return [data](FileSystem& fs, Context& c) {
        return fs.write(c.fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
    };
}
inline Step seekStep(int32_t offset) {
    return [offset](FileSystem& fs, Context& c) { return fs.seek(c.fd, offset, 0); };
}
inline Step closeStep() {
    return [](FileSystem& fs, Context& c) { return fs.close(c.fd); };
}
inline Step removeStep(std::string p) {
    return [p](FileSystem& fs, Context&) { return fs.remove(kRoot, p); };
}
inline Step renameStep(std::string from, std::string to) {
    return [from, to](FileSystem& fs, Context&) { return fs.rename(kRoot, from, to); };
}

}  // namespace nandfs::test
