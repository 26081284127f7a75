// Helpers that vardo-nand's commands share: NAND path pieces and turning a failed
// request into the tool's Failure.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/nandfs/nandfs.h"

namespace tools {

// Throws Failure "what path: reason" for a failed request.
void require(int32_t rc, const std::string& what, const std::string& path);

std::string parentOf(const std::string& path);
std::string leafOf(const std::string& path);
std::string join(const std::string& dir, const std::string& name);

// An entry of a folder whose path is longer than a path may be (its folder was renamed
// to a longer name after it was made): no request reaches it by its path.
bool pastThePathLimit(const std::string& path);
std::string pastThePathLimitText(const std::string& path);
// A listing leaves such an entry out and says so.
bool listable(const std::string& path);

// The host's "Is a directory" as these tools say it.
std::string inOurWords(std::string error);

// Why the flash did not open, for a message that names the image itself ("cannot check
// IMAGE: ..."): the flash's own naming of the file goes.
std::string withoutImageName(std::string error, const std::filesystem::path& image);

bool isDirectory(nandfs::FileSystem& fs, const std::string& path);

}  // namespace tools
