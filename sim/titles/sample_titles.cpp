/*
 * Builds a fixed set of sample titles from in-memory recipes and delivers them in two ways.
 * installSampleTitles turns each recipe into package bytes, parses those bytes back and installs
 * the result through the title database. writeSamplePackages writes the same three packages to a
 * directory, with a boot package and a second version of the application beside them. Both start
 * from sampleRecipes, whose contents are repeated text and so have the same bytes on each run.
 */
#include "sim/titles/es_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/endian.h"
#include "sim/titles/es_requests.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"

namespace titles {

// --- samples -------------------------------------------------------------------------

namespace {

// Repeats text from its start until size bytes are filled: ("shared font ", 1) gives the single
// byte 's'. The index is taken modulo the length, so text must not be empty unless size is 0.
Bytes textContent(const std::string& text, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = uint8_t(text[i % text.size()]);
    }
    return b;
}

// The order is part of the contract: writeSamplePackages picks the application, kernel and lobby
// by index 0, 1 and 2.
std::vector<PackageRecipe> sampleRecipes() {
    std::vector<PackageRecipe> recipes;
    PackageRecipe app;
    app.titleId = kSampleAppId;
    app.titleVersion = 3;
    app.titleType = 1;
    app.sysVersion = kSampleKernelId;
    app.groupId = 0x3031;
    app.contents = {{0x00000000, 0, kContentNormal, textContent("sample application main ", 20)},
                    {0x00000001, 1, kContentNormal, textContent("sample data ", 1000)},
                    {0x00000002, 2, kContentShared, textContent("shared font ", 1)}};
    app.ticket.ticketId = 0x0001000156415244ull ^ 0x1111;
    app.ticket.accessTitleMask = 0xffffffff;
    recipes.push_back(app);

    PackageRecipe kernel;
    kernel.titleId = kSampleKernelId;
    kernel.titleVersion = 0x0c03;  // 12.3
    kernel.titleType = 1;
    kernel.contents = {{0x0000000a, 0, kContentNormal, textContent("kernel image ", 4096)}};
    kernel.ticket.sysAccessMask = 0x0003;
    recipes.push_back(kernel);

    PackageRecipe lobby;
    lobby.titleId = kSampleLobbyId;
    lobby.titleVersion = 0x0201;
    lobby.titleType = 1;
    lobby.sysVersion = kSampleKernelId;
    lobby.contents = {{0x00000010, 0, kContentNormal, textContent("lobby program ", 2048)},
                      {0x00000011, 1, kContentNormal, textContent("lobby banner ", 333)}};
    recipes.push_back(lobby);
    return recipes;
}

}  // namespace

int installSampleTitles(nandfs::FileSystem& fs) {
    TitleDatabase db(fs);
    // A failed boot leaves rc non-zero, so the loop stops before its first install and that code
    // is returned.
    int32_t rc = db.boot();
    for (const PackageRecipe& recipe : sampleRecipes()) {
        if (rc != 0) {
            break;
        }
        Package p;
        DecodeError err;
        Bytes file = buildPackage(recipe);
        // Titles installed in earlier rounds stay in place when a later one fails here.
        if (!parsePackage(file, p, err)) {
            return kErrBadRecord;
        }
        rc = db.installPackage(p);
    }
    return rc;
}

int writeSamplePackages(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = dir + ": " + ec.message();
        return -1;
    }
    std::vector<PackageRecipe> recipes = sampleRecipes();
    PackageRecipe boot;
    boot.boot = true;
    boot.titleVersion = 4;
    boot.contents = {{0x00000001, 0, kContentNormal, textContent("boot program ", 1500)}};
    // A copy, so app.pkg keeps version 3 and its 20-byte main content while app2.pkg gets version
    // 4 and 52 bytes; the title ID, ticket and other contents stay equal.
    PackageRecipe app2 = recipes[0];
    app2.titleVersion = 4;
    app2.contents[0].data = textContent("sample application, second version ", 52);
    // The table points into recipes, so nothing may be added to that vector from here on.
    const std::pair<const char*, const PackageRecipe*> files[] = {{"app.pkg", &recipes[0]},
                                                                  {"kernel.pkg", &recipes[1]},
                                                                  {"lobby.pkg", &recipes[2]},
                                                                  {"boot.pkg", &boot},
                                                                  {"app2.pkg", &app2}};
    for (const auto& [name, recipe] : files) {
        Bytes b = buildPackage(*recipe);
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        // A failed open shows up here too, since writing to an unopened stream sets its error
        // state.
        if (!f) {
            error = path + ": cannot write";
            return -1;
        }
    }
    return 0;
}

}  // namespace titles
