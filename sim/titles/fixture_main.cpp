// vardo-fixture: builds title packages and plants title states on NAND images for the
// transcript tests (see docs/titles.md), with the library the title service uses.
#include <cstdio>
#include <string>

#include "build_stamp.h"
#include "sim/nandfs/nandfs.h"
#include "sim/titles/fixture.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("%s\n", vardo::versionText("vardo-fixture").c_str());
        return 0;
    }
    titles::ImageOpener open = [](const std::string& path, std::string& error) {
        return std::shared_ptr<nandfs::FileSystem>(nandfs::FileSystem::openImage(path, error));
    };
    return titles::runFixture(argc, argv, open, stdout, stderr);
}
