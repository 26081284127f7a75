// The mount's translation between the file system's rules and what programs on the PC
// expect: result codes as errnos, the device's name and path limits, access as modes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "sim/nandfs/nandfs.h"

namespace tools::mountrules {

// A file-system result code as the negative errno FUSE answers with.
int toErrno(int32_t code);

// The names of a path the kernel hands over: too long a name or path is -ENAMETOOLONG, a
// name the device cannot hold -EINVAL; 0 when the device can hold the path.
int checkPath(const std::string& path);

// The folder a path lies in ("/" for the root's entries).
std::string parentOf(const std::string& path);
// Whether path is at or below base.
bool atOrBelow(const std::string& path, const std::string& base);
// path with its leading base replaced by to (path at or below base).
std::string rebased(const std::string& path, const std::string& base, const std::string& to);

// Access of one class (0 none, 1 read, 2 write, 3 both) as mode bits at shift; a folder
// that can be read can be searched.
mode_t modeBits(uint8_t access, bool dir, int shift);
// The file mode of a node with the given attributes, type bits included.
mode_t modeOf(const nandfs::Attr& attr, bool dir);
// attr with the access of the three classes taken from mode.
nandfs::Attr withMode(nandfs::Attr attr, mode_t mode);
// Whether who may use a node of attr as need (1 read, 2 write, 3 both): the rule of the
// file system itself (user 0 passes, then owner, group, others).
bool allowed(const nandfs::Identity& who, const nandfs::Attr& attr, uint8_t need);

}  // namespace tools::mountrules
