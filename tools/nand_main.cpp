// vardo-nand: creates, inspects, checks and edits the device model's NAND images.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "tools/cli.h"
#include "tools/cli_main.h"
#include "tools/nand_map.h"
#include "tools/nand_mount.h"
#include "tools/nand_tool.h"

namespace {

using tools::parseNumber;

// Owner, group, access and attribute options of put and mkdir, as text until run.
struct AttrTexts {
    // An empty string stands for an option that was not given; options() relies on this to tell a
    // missing owner from an owner of 0.
    std::string owner, group, ownerAccess, groupAccess, otherAccess, attributes;

    // CLI11 keeps references to these strings and fills them while parsing, so the object has to
    // stay in place until the command has run. put and mkdir each use an object of their own.
    void addTo(CLI::App* app) {
        app->add_option("--owner", owner, "Owner user ID (default 0, or the replaced file's)")
            ->check(tools::numberCheck(UINT32_MAX));
        app->add_option("--group", group, "Group ID (default 0, or the replaced file's)")
            ->check(tools::numberCheck(UINT16_MAX));
        app->add_option("--owner-access", ownerAccess,
                        "Owner access: 0 none, 1 read, 2 write, 3 both (default 3)")
            ->check(tools::numberCheck(3));
        app->add_option("--group-access", groupAccess, "Group access, as --owner-access")
            ->check(tools::numberCheck(3));
        app->add_option("--other-access", otherAccess, "Access of others, as --owner-access")
            ->check(tools::numberCheck(3));
        app->add_option("--attributes", attributes, "Attribute byte (default 0)")
            ->check(tools::numberCheck(UINT8_MAX));
    }

    // Turns the texts into numbers once the command runs. The limits repeat those given to
    // numberCheck in addTo, and the two have to be changed together.
    tools::AttrOptions options() const {
        tools::AttrOptions o;
        // Leaves the field as AttrOptions made it when the text is empty. Otherwise the number is
        // cast to the type the field holds, so one lambda serves fields of different types.
        auto set = [](const std::string& text, uint64_t max, auto& field) {
            if (!text.empty()) {
                field = static_cast<std::remove_reference_t<decltype(*field)>>(
                    parseNumber(text, max, "value"));
            }
        };
        set(owner, UINT32_MAX, o.owner);
        set(group, UINT16_MAX, o.group);
        set(ownerAccess, 3, o.ownerAccess);
        set(groupAccess, 3, o.groupAccess);
        set(otherAccess, 3, o.otherAccess);
        set(attributes, UINT8_MAX, o.attributes);
        return o;
    }
};

// Splits at commas and keeps the order and any repeats. With "17,300,0x7ff" the commas are at 2
// and 6, so the items start at 0, 3 and 7, and the last one runs to the end of the text.
std::vector<uint32_t> parseBlockList(const std::string& text) {
    std::vector<uint32_t> blocks;
    size_t at = 0;
    // An empty text gives an empty list. at may equal the size, so that "17," still yields an
    // empty second item, which goes to parseNumber and is not silently dropped.
    while (!text.empty() && at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
        blocks.push_back(uint32_t(parseNumber(item, UINT32_MAX, "bad block")));
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return blocks;
}

}  // namespace

// Declares the subcommands first, with their options bound to local variables, then hands runTool
// a lambda that carries out the one that was parsed. The lambda captures these locals by
// reference, so they have to outlive the runTool call.
int main(int argc, char** argv) {
    CLI::App app{
        "Creates, inspects, checks and edits NAND images of the device model. Paths "
        "inside the image are absolute; the tool acts as user 0. Exit status: 0 done, 1 "
        "failed, 2 bad command line; check: 0 clean, 4 damage found, 8 not checked.",
        "vardo-nand"};
    // Exactly one subcommand per run. The sharing of image, path, json and hostFile among
    // subcommands below depends on it, as only one of them can fill these variables.
    app.require_subcommand(1);
    std::string image;
    auto imageArg = [&](CLI::App* sub) {
        sub->add_option("image", image, "NAND image file")->required();
    };

    CLI::App* create = app.add_subcommand("create", "Make a new, formatted image");
    imageArg(create);
    // Numbers stay text until the command runs, so that a default is shown in the help as written
    // here and goes through the same parseNumber as typed input.
    std::string pageSize = "2048", spareSize = "64", pagesPerBlock = "64", blocks = "2048",
                maxNodes = "1024", badBlocks, endurance = "100000";
    bool force = false;
    create->add_option("--page-size", pageSize, "Data bytes of a page")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    create->add_option("--spare-size", spareSize, "Spare bytes of a page")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    create->add_option("--pages-per-block", pagesPerBlock, "Pages of an erase block")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    create->add_option("--blocks", blocks, "Erase blocks of the device")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    create
        ->add_option("--max-nodes", maxNodes,
                     "Size of the node table (files and folders, the root included)")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    create->add_option("--endurance", endurance, "Erases a block is rated for")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    create->add_option("--bad-blocks", badBlocks, "Factory bad blocks, e.g. 17,300,0x7ff");
    create->add_flag("-f,--force", force, "Replace an existing file");
    std::string rootFile;
    create->add_option("--root", rootFile,
                       "PEM key of the root the title service trusts (default: the "
                       "development root, keys/dev-root.pem)");

    bool json = false;
    auto jsonFlag = [&](CLI::App* sub) {
        sub->add_flag("--json", json, "Print JSON instead of text");
    };
    CLI::App* info = app.add_subcommand("info", "Show geometry, statistics and metadata state");
    imageArg(info);
    jsonFlag(info);

    // ls and tree start at the root when no path is given; cat, get, put, rm and mkdir mark the
    // argument as required, so this default never reaches them.
    std::string path = "/";
    bool recursive = false;
    CLI::App* ls = app.add_subcommand("ls",
                                      "List a folder (or one file) with owner, group, "
                                      "access and sizes");
    imageArg(ls);
    ls->add_option("path", path, "Folder or file in the image")->capture_default_str();
    jsonFlag(ls);
    CLI::App* tree = app.add_subcommand("tree", "List everything below a folder");
    imageArg(tree);
    tree->add_option("path", path, "Folder in the image")->capture_default_str();
    jsonFlag(tree);

    CLI::App* cat = app.add_subcommand("cat", "Write a file of the image to standard output");
    imageArg(cat);
    cat->add_option("path", path, "File in the image")->required();

    std::string hostFile;
    CLI::App* get = app.add_subcommand("get", "Copy a file of the image to the PC");
    imageArg(get);
    get->add_option("path", path, "File in the image")->required();
    get->add_option("dest", hostFile,
                    "File on the PC, or a folder to write it into (default: the file's name "
                    "in the current folder); - for standard output");
    // -f has a variable for each meaning: force for create, replace for get and foreground for
    // mount.
    bool replace = false;
    get->add_flag("-f,--force", replace, "Replace an existing file on the PC");
    bool salvage = false;
    get->add_flag("--salvage", salvage,
                  "Copy what is readable of a damaged file, each page that cannot be read "
                  "written as zeros and named on standard error; exit 1 when any was lost");
    bool getTree = false;
    get->add_flag("-r,--recursive", getTree,
                  "Copy a folder with everything below it (into DEST when it is a folder)");

    CLI::App* put = app.add_subcommand("put",
                                       "Copy a file from the PC into the image "
                                       "(created or replaced in one atomic step)");
    imageArg(put);
    put->add_option("source", hostFile, "File on the PC; - for standard input")->required();
    put->add_option("path", path, "File in the image")->required();
    AttrTexts putAttr;
    putAttr.addTo(put);
    bool putTree = false;
    put->add_flag("-r,--recursive", putTree,
                  "Copy a folder of the PC with everything below it to PATH");

    CLI::App* rm = app.add_subcommand("rm", "Remove a file or folder");
    imageArg(rm);
    rm->add_option("path", path, "File or folder in the image")->required();
    rm->add_flag("-r,--recursive", recursive, "Remove a folder with everything below it");

    CLI::App* mkdir = app.add_subcommand("mkdir", "Make a folder");
    imageArg(mkdir);
    mkdir->add_option("path", path, "Folder in the image")->required();
    bool parents = false;
    mkdir->add_flag("-p,--parents", parents,
                    "Make missing folders above it; no error if it "
                    "exists");
    AttrTexts dirAttr;
    dirAttr.addTo(mkdir);

    CLI::App* check = app.add_subcommand(
        "check",
        "Full consistency check; exit 0 clean, 4 with the list of findings, 8 when the image "
        "cannot be checked");
    imageArg(check);
    jsonFlag(check);
    bool repair = false;
    check->add_flag("--repair", repair,
                    "Make a damaged image mountable again: keep what is whole, drop what is "
                    "not, remove leftovers; one line per change; exit 0 clean, 1 repaired, 4 "
                    "damage left, 8 not run");

    CLI::App* mount = app.add_subcommand(
        "mount",
        "Show the image's files in a folder of the PC until unmounted (fusermount3 -u DIR)");
    imageArg(mount);
    std::string mountDir;
    mount->add_option("dir", mountDir, "Folder to mount on")->required();
    std::string uid = "0", gid = "0";
    mount
        ->add_option("--uid", uid,
                     "User ID that root and the mount's own user act as (0 passes every check)")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT32_MAX));
    mount->add_option("--gid", gid, "Group ID that root and the mount's own user act as")
        ->capture_default_str()
        ->check(tools::numberCheck(UINT16_MAX));
    bool foreground = false;
    mount->add_flag("-f,--foreground", foreground,
                    "Stay in the foreground; a signal (Ctrl-C) unmounts");
    std::vector<std::string> fuseOptions;
    mount->add_option("-o", fuseOptions, "Mount option for FUSE (e.g. allow_other, ro)");
    std::vector<std::string> userMaps;
    mount->add_option("--map-user", userMaps,
                      "PCUSER:UID:GID: a user of the PC acts as UID in group GID (others act "
                      "as 0xFFFFFFFE in group 0xFFFE)");

    CLI::App* map = app.add_subcommand(
        "map", "Draw every block of the image by state and by wear, as an SVG picture");
    imageArg(map);
    std::string mapFile;
    map->add_option("-o,--output", mapFile, "SVG file to write (replaced); - for standard output")
        ->required();

    CLI::App* titles = app.add_subcommand("titles",
                                          "List the installed titles as the "
                                          "monitor's list does");
    imageArg(titles);
    bool details = false;
    titles->add_flag("-l,--long", details, "Also each title's TMD summary and tickets");
    jsonFlag(titles);

    // The branches form two groups. create, check, mount and map work from the image's path and
    // return early; the others share the file system mounted further down and end in the sync at
    // the bottom. A new command that uses fs belongs in the second group, or it skips that sync.
    return tools::runTool(app, argc, argv, [&]() -> int {
        if (create->parsed()) {
            tools::CreateImageOptions o;
            o.geometry.pageSize = uint32_t(parseNumber(pageSize, UINT32_MAX, "page size"));
            o.geometry.spareSize = uint32_t(parseNumber(spareSize, UINT32_MAX, "spare size"));
            o.geometry.pagesPerBlock =
                uint32_t(parseNumber(pagesPerBlock, UINT32_MAX, "pages per block"));
            o.geometry.blockCount = uint32_t(parseNumber(blocks, UINT32_MAX, "blocks"));
            o.geometry.endurance = uint32_t(parseNumber(endurance, UINT32_MAX, "endurance"));
            o.format.maxNodes = uint32_t(parseNumber(maxNodes, UINT32_MAX, "max nodes"));
            o.badBlocks = parseBlockList(badBlocks);
            o.replace = force;
            // o.root is set only when a key file was named; left as it is, it stands for the
            // default in the help text.
            if (!rootFile.empty()) {
                o.root = rootFile;
            }
            tools::createImage(image, o);
            return tools::kExitOk;
        }
        // Has to stand before the plain check, since check->parsed() is true for both.
        if (check->parsed() && repair) {
            tools::RepairResult result = tools::repairImage(image);
            // With --json the result is left to repairJson and none of the lines below are
            // printed; the exit status comes from the same status() either way.
            if (json) {
                std::cout << tools::repairJson(image, result).dump(2) << "\n";
                return result.status();
            }
            for (const std::string& c : result.changes) {
                std::printf("%s: %s\n", image.c_str(), c.c_str());
            }
            for (const std::string& f : result.left) {
                std::printf("%s: %s\n", image.c_str(), f.c_str());
            }
            // The summary takes the worst case first: not run, then findings left, then nothing to
            // do, then repaired. Two changes with one finding left are reported as "1 finding left
            // after the repair", not as a success. The first two go to standard error, while the
            // single changes and findings stay on standard output.
            if (!result.notRun.empty()) {
                std::fprintf(stderr, "vardo-nand: cannot repair %s: %s\n", image.c_str(),
                             result.notRun.c_str());
            } else if (!result.left.empty()) {
                std::fprintf(stderr, "vardo-nand: %s: %zu finding%s left after the repair\n",
                             image.c_str(), result.left.size(), result.left.size() == 1 ? "" : "s");
            } else if (result.changes.empty()) {
                std::printf("%s: consistent\n", image.c_str());
            } else {
                std::printf("%s: repaired (%zu change%s)\n", image.c_str(), result.changes.size(),
                            result.changes.size() == 1 ? "" : "s");
            }
            return result.status();
        }
        if (check->parsed()) {
            tools::CheckResult result = tools::checkImage(image);
            if (json) {
                std::cout << tools::checkJson(image, result).dump(2) << "\n";
            } else if (!result.notRun.empty()) {
                std::fprintf(stderr, "vardo-nand: cannot check %s: %s\n", image.c_str(),
                             result.notRun.c_str());
            } else if (!result.findings.empty()) {
                // Block notes and the corrected line are printed beside the findings but are not
                // in the count, which comes from findings alone.
                if (!result.corrected.empty()) {
                    std::printf("%s: %s\n", image.c_str(), result.corrected.c_str());
                }
                for (const tools::Finding& b : result.blocks) {
                    std::printf("%s: %s\n", image.c_str(), b.text.c_str());
                }
                for (const std::string& f : result.findings) {
                    std::printf("%s: %s\n", image.c_str(), f.c_str());
                }
                std::fprintf(stderr, "vardo-nand: %s: %zu finding%s\n", image.c_str(),
                             result.findings.size(), result.findings.size() == 1 ? "" : "s");
            } else {
                // An image can have block notes or a corrected line and still be called
                // consistent: only findings decide that.
                if (!result.corrected.empty()) {
                    std::printf("%s: %s\n", image.c_str(), result.corrected.c_str());
                }
                for (const tools::Finding& b : result.blocks) {
                    std::printf("%s: %s\n", image.c_str(), b.text.c_str());
                }
                std::printf("%s: consistent\n", image.c_str());
            }
            return result.status();
        }
        if (mount->parsed()) {
            tools::MountOptions o;
            o.users.mounter.uid = uint32_t(parseNumber(uid, UINT32_MAX, "--uid"));
            o.users.mounter.gid = uint16_t(parseNumber(gid, UINT16_MAX, "--gid"));
            for (const std::string& m : userMaps) {
                o.users.users.insert(tools::parseUserMapping(m));
            }
            o.foreground = foreground;
            o.fuseOptions = fuseOptions;
            return tools::serveMount(image, mountDir, o);
        }
        // Turned down before anything is read or mounted. hostFile is shared by get and put, so
        // this one test covers both, and the message picks the stream by the command: output for
        // get, input for put.
        if (tools::isStandardStream(hostFile) &&
            ((get->parsed() && getTree) || (put->parsed() && putTree))) {
            throw tools::UsageError("-r copies a folder: '-' (standard " +
                                    std::string(get->parsed() ? "output" : "input") +
                                    ") holds one file");
        }
        // Works on the flash below the file system and does not go through mountImage: an image
        // whose metadata cannot be loaded is still drawn, with the blocks in question marked as
        // not known.
        if (map->parsed()) {
            tools::writeFlashMap(image, mapFile);
            return tools::kExitOk;
        }
        // A file from the PC is read whole before the image is touched.
        std::vector<uint8_t> source;
        // With -r hostFile is a folder, which is handed to putNandTree by name, so source stays
        // empty.
        if (put->parsed() && !putTree) {
            source = tools::readHostFile(hostFile);
        }
        // Only put, rm and mkdir change the image; everything else reads it.
        bool changes = put->parsed() || rm->parsed() || mkdir->parsed();
        std::unique_ptr<nandfs::FileSystem> fs = tools::mountImage(image, !changes);
        if (info->parsed()) {
            std::cout << (json ? tools::describeImageJson(*fs).dump(2) + "\n"
                               : tools::describeImage(*fs));
        } else if (ls->parsed()) {
            std::vector<tools::EntryInfo> entries = tools::listEntries(*fs, path);
            if (json) {
                nlohmann::json list = nlohmann::json::array();
                for (const tools::EntryInfo& e : entries) {
                    list.push_back(tools::entryJson(e));
                }
                std::cout << list.dump(2) << "\n";
            }
            // With --json the list is already out, so the loop gets an empty vector and prints
            // nothing. The conditional makes a temporary vector, which lives until the loop ends.
            for (const tools::EntryInfo& e : json ? std::vector<tools::EntryInfo>{} : entries) {
                std::cout << tools::formatEntry(e, false) << "\n";
            }
        } else if (tree->parsed()) {
            std::cout << (json ? tools::treeJson(*fs, path).dump(2) + "\n"
                               : tools::formatTree(*fs, path));
        } else if (cat->parsed()) {
            tools::writeStandardOutput(tools::readNandFile(*fs, path));
        } else if (get->parsed() && getTree && salvage) {
            // This test has to come before the plain -r branch, which would otherwise take the
            // command and ignore --salvage without a word.
            throw tools::UsageError("--salvage copies one file, -r a folder");
        } else if (get->parsed() && getTree) {
            // A folder copy without a destination gets ".", while the single-file branch below
            // uses the file's own name.
            tools::getNandTree(*fs, path, hostFile.empty() ? std::string(".") : hostFile);
        } else if (get->parsed()) {
            // The last part of the path names the copy on the PC: "/a/b.bin" has its last slash at
            // 2, so leaf is "b.bin".
            std::string leaf = tools::normalPath(path);
            leaf = leaf.substr(leaf.find_last_of('/') + 1);
            std::optional<tools::SalvagedFile> salvaged;
            if (salvage) {
                salvaged = tools::salvageNandFile(*fs, path);
            }
            // Moves only the bytes out; path, pageSize and lost of salvaged are still needed for
            // the report below. The content is complete in memory before anything is written on
            // the PC, so a read that throws leaves no file there.
            std::vector<uint8_t> bytes =
                salvaged ? std::move(salvaged->bytes) : tools::readNandFile(*fs, path);
            std::error_code ec;
            // The order matters: "-" is tested first so that it is never joined with a folder of
            // that name, and the empty case next, as there is no path to look up. With ec a failed
            // lookup counts as no folder, and hostFile is used as a file name.
            if (tools::isStandardStream(hostFile)) {
                // Standard output: written as it is, whatever -f says.
            } else if (hostFile.empty()) {
                hostFile = leaf;
            } else if (std::filesystem::is_directory(hostFile, ec)) {
                hostFile = (std::filesystem::path(hostFile) / leaf).string();
            }
            // Written before lost pages are reported, so that what could be read is on the PC even
            // though the command then fails.
            tools::writeHostFileAtomic(hostFile, bytes, replace);
            if (salvaged && !salvaged->lost.empty()) {
                for (const tools::SalvagedFile::Lost& lost : salvaged->lost) {
                    std::fprintf(stderr, "vardo-nand: %s\n",
                                 tools::lostPageText(*salvaged, lost).c_str());
                }
                // Rounds up to count a partly filled last page: 5000 bytes in pages of 2048 give
                // (5000 + 2047) / 2048 = 3. bytes is used because the vector in salvaged has been
                // moved from.
                const size_t pages = (bytes.size() + salvaged->pageSize - 1) / salvaged->pageSize;
                // Thrown last, after each lost page has been named, so that the exit status tells
                // a script that the copy is not whole.
                throw tools::Failure(salvaged->path + ": " + std::to_string(salvaged->lost.size()) +
                                     " of " + std::to_string(pages) +
                                     " pages lost; the rest copied to " + hostFile);
            }
        } else if (put->parsed() && putTree) {
            tools::putNandTree(*fs, hostFile, path, putAttr.options());
        } else if (put->parsed()) {
            tools::putNandFile(*fs, path, source, putAttr.options());
        } else if (rm->parsed()) {
            tools::removeNandPath(*fs, path, recursive);
        } else if (mkdir->parsed()) {
            tools::makeNandDir(*fs, path, parents, dirAttr.options());
        } else if (titles->parsed()) {
            std::cout << (json ? tools::titlesJson(*fs).dump(2) + "\n"
                               : tools::formatTitles(*fs, details));
        }
        // The last write-back: a refusal here fails the command as any other (exit 1).
        if (fs->sync() != nandfs::kOk) {
            std::string why = fs->flash().hostError();
            const std::string flashSays = "cannot write the NAND image: ";
            // The flash's own message may begin with nearly the same words, so they are cut off
            // when they stand at position 0: "cannot write the NAND image: X" ends up as the image
            // name, "cannot write the image" and then X. An empty reason adds no colon.
            if (why.rfind(flashSays, 0) == 0) {
                why = why.substr(flashSays.size());
            }
            throw tools::Failure(image + ": cannot write the image" +
                                 (why.empty() ? std::string() : ": " + why));
        }
        // Reached by commands that used fs, once the sync has gone through; create, check, mount
        // and map returned their own status earlier.
        return tools::kExitOk;
    });
}
