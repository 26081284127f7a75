// The commands of the vardo-fixture tool, as a library so that tests can run them on any
// file system: build and verify packages, plant title states on NAND images.
#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sim/nandfs/nandfs.h"

namespace titles {

// Opens (or creates) the NAND image at path; null with the reason in error.
using ImageOpener =
    std::function<std::shared_ptr<nandfs::FileSystem>(const std::string& path, std::string& error)>;

// Runs one fixture command line (argv[0] is the program, argv[1] the command); usage
// in docs/titles.md. Returns 0 on success, 1 when the command fails (the reason on err),
// 2 for a usage error.
int runFixture(int argc, char** argv, const ImageOpener& open, FILE* out, FILE* err);

}  // namespace titles
