// vardo-fixture: builds title packages and plants title states on NAND images for the
// transcript tests (see docs/titles.md), with the library the title service uses.
#include <cstdio>
#include <filesystem>
#include <string>

#include "build_stamp.h"
#include "sim/nandfs/nandfs.h"
#include "sim/titles/fixture.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("%s\n", vardo::versionText("vardo-fixture").c_str());
        return 0;
    }
    titles::ImageOpener open = [](const std::string& path, std::string& error) {
        std::error_code ec;
        bool created = !std::filesystem::exists(path, ec);
        std::shared_ptr<nandfs::FileSystem> fs = nandfs::FileSystem::openImage(path, error);
        // An image the fixture makes itself trusts the development root that signs what
        // it plants, as an image the board makes does.
        if (fs && created) {
            if (int32_t rc = titles::provisionRoot(*fs, *titles::devRootKey()); rc != 0) {
                error = "cannot write the trusted root, rc=" + std::to_string(rc);
                return std::shared_ptr<nandfs::FileSystem>();
            }
        }
        return fs;
    };
    return titles::runFixture(argc, argv, open, stdout, stderr);
}
