// vardo-pkg: builds, shows, verifies and unpacks title packages.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "tools/cli.h"
#include "tools/cli_main.h"
#include "tools/package_tool.h"

namespace {

using tools::parseNumber;

// Options kept as text until the command runs, so that 0x prefixes and ranges are checked
// by one number reader.
struct NumberOption {
    // Empty means the option was not given, and into then leaves the field unset. A typed 0 is
    // different: "--device-id 0" stores the text "0" and sets the field to 0.
    std::string text;
    // Has to fit the type of the field handed to into, which narrows with a plain cast. A 16-bit
    // field with a larger max would turn 0x10000 into 0.
    uint64_t max;
    const char* what;
    template <typename T>
    void into(std::optional<T>& field) const {
        if (!text.empty()) {
            field = T(parseNumber(text, max, what));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Builds, shows, verifies and unpacks title packages (the files that the "
        "monitor's import command reads).",
        "vardo-pkg"};
    // Exactly one subcommand is accepted, so at most one of the parsed() branches in the callback
    // below applies, and the subcommands can share variables.
    app.require_subcommand(1);

    // create
    CLI::App* create = app.add_subcommand("create", "Build a package from content files");
    // CLI11 keeps references to these locals and fills them during parsing. They have to stay in
    // main's scope, which outlasts the runTool call; moving them into a helper would leave the
    // options writing to dead objects.
    std::string output;
    std::string manifest;
    std::vector<std::string> contents;
    std::string metaFile;
    std::string cidxMask;
    bool boot = false;
    NumberOption titleId{"", UINT64_MAX, "title ID"};
    NumberOption titleVersion{"", UINT16_MAX, "title version"};
    NumberOption titleType{"", UINT32_MAX, "title type"};
    NumberOption sysVersion{"", UINT64_MAX, "sys version"};
    NumberOption groupId{"", UINT16_MAX, "group ID"};
    NumberOption accessRights{"", UINT32_MAX, "access rights"};
    NumberOption ticketId{"", UINT64_MAX, "ticket ID"};
    NumberOption deviceId{"", UINT32_MAX, "device ID"};
    NumberOption sysAccessMask{"", UINT16_MAX, "sys access mask"};
    NumberOption ticketVersion{"", UINT16_MAX, "ticket version"};
    NumberOption accessTitleId{"", UINT32_MAX, "access title ID"};
    NumberOption accessTitleMask{"", UINT32_MAX, "access title mask"};
    NumberOption licenseType{"", UINT8_MAX, "license type"};
    create->add_option("-o,--output", output, "Package file to write")->required();
    bool replace = false;
    create->add_flag("-f,--force", replace, "Replace an existing package file");
    create->add_option("-m,--manifest", manifest,
                       "JSON manifest with the fields below; options given here win");
    // Ties a flag to its NumberOption by pointer, so that the table can go away while the option
    // texts remain in main.
    struct Row {
        const char* flag;
        NumberOption* option;
        const char* help;
    };
    const Row rows[] = {
        {"--title-id", &titleId, "Title ID (64 bits)"},
        {"--title-version", &titleVersion, "Title version (16 bits)"},
        {"--title-type", &titleType, "Title type (32 bits; default 1)"},
        {"--sys-version", &sysVersion, "Kernel title the title runs on (64 bits)"},
        {"--group-id", &groupId, "Group ID (16 bits)"},
        {"--access-rights", &accessRights, "TMD access rights (32 bits)"},
        {"--ticket-id", &ticketId, "Ticket ID (64 bits; default derived from the title ID)"},
        {"--device-id", &deviceId, "Device ID of the ticket (0: any device)"},
        {"--sys-access-mask", &sysAccessMask, "Ticket system access mask (16 bits)"},
        {"--ticket-version", &ticketVersion, "Ticket version (16 bits)"},
        {"--access-title-id", &accessTitleId, "Ticket access title ID (32 bits)"},
        {"--access-title-mask", &accessTitleMask, "Ticket access title mask (32 bits)"},
        {"--license-type", &licenseType, "Ticket license type (8 bits)"},
    };
    // Binds the text, not a number. The range check runs while the command line is parsed, with
    // the same max that into applies later when it converts the text.
    for (const Row& row : rows) {
        create->add_option(row.flag, row.option->text, row.help)
            ->check(tools::numberCheck(row.option->max));
    }
    // CLI11 appends to a vector option in command-line order, and that order is carried unchanged
    // into o.contents.
    create->add_option("-c,--content", contents,
                       "A content as ID:INDEX:TYPE:FILE, in TMD order (repeat for more)");
    // 128 hex digits are 512 bits, one for each index from 0 to 511. The text is handed on as
    // typed; this file does not check its length or digits.
    create->add_option("--cidx-mask", cidxMask,
                       "Ticket content index mask: 128 hex digits (default: one bit per "
                       "content index)");
    create->add_option("--meta", metaFile, "File for the metadata section");
    create->add_flag("--boot", boot,
                     "Build the boot program (title ID 0x0000000100000001, one content)");
    // Signing and checking: PEM key files and a chain file; the development ones unset.
    std::string keyFile, chainFile, rootFile;
    // Adds the key options to one subcommand; commands that only check a package get --root alone.
    // The same three strings are bound for all of them, which works because a single subcommand
    // runs.
    auto signingOptions = [&](CLI::App* cmd, bool signs) {
        if (signs) {
            cmd->add_option("--key", keyFile,
                            "PEM RSA-2048 key that signs the ticket and the TMD (default: the "
                            "development signers)");
            cmd->add_option("--chain", chainFile,
                            "Certificate chain that certifies the key (default: the "
                            "development chain)");
        }
        cmd->add_option("--root", rootFile,
                        "PEM key of the root to check against (default: the development root)");
    };
    // Turns the three shared strings into SigningOptions, leaving a field unset when its string is
    // empty. Call it only inside the callback: before parsing the strings are still empty and the
    // user's files would be ignored.
    auto signing = [&] {
        tools::SigningOptions s;
        if (!keyFile.empty()) {
            s.key = keyFile;
        }
        if (!chainFile.empty()) {
            s.chain = chainFile;
        }
        if (!rootFile.empty()) {
            s.root = rootFile;
        }
        return s;
    };
    signingOptions(create, true);

    // sign
    CLI::App* sign = app.add_subcommand(
        "sign", "Sign a package's ticket and TMD again (and replace its chain with --chain)");
    std::string signFile, signOutput;
    bool signReplace = false;
    sign->add_option("package", signFile, "Package file")->required();
    sign->add_option("-o,--output", signOutput, "Package file to write (default: in place)");
    sign->add_flag("-f,--force", signReplace, "Replace an existing output file");
    signingOptions(sign, true);

    // info
    CLI::App* info = app.add_subcommand("info",
                                        "Show a package's header, sections, TMD and "
                                        "ticket");
    std::string infoFile;
    bool json = false;
    info->add_option("package", infoFile, "Package file")->required();
    info->add_flag("--json", json, "Print one JSON object instead of text");
    signingOptions(info, false);

    // verify
    CLI::App* verify = app.add_subcommand(
        "verify", "Check every length, offset, count and content hash; exit 0 only if sound");
    std::string verifyFile;
    bool quiet = false;
    verify->add_option("package", verifyFile, "Package file")->required();
    verify->add_flag("-q,--quiet", quiet, "Print nothing when the package is sound");
    signingOptions(verify, false);

    // extract
    CLI::App* extract = app.add_subcommand("extract",
                                           "Unpack sections and contents into a "
                                           "new folder");
    std::string extractFile;
    std::string folder;
    extract->add_option("package", extractFile, "Package file")->required();
    extract->add_option("folder", folder, "Folder to create (must not exist)")->required();

    // main does not parse by itself; it hands the app and the arguments to runTool. The callback
    // captures by reference because it needs the values that parsing stores in the locals after
    // this lambda is created.
    return tools::runTool(app, argc, argv, [&]() -> int {
        if (create->parsed()) {
            tools::CreateOptions o;
            // Only options that were given reach o, so a field without a value stays recognisable
            // as such when the manifest is applied.
            titleId.into(o.titleId);
            titleVersion.into(o.titleVersion);
            titleType.into(o.titleType);
            sysVersion.into(o.sysVersion);
            groupId.into(o.groupId);
            accessRights.into(o.accessRights);
            ticketId.into(o.ticketId);
            deviceId.into(o.deviceId);
            sysAccessMask.into(o.sysAccessMask);
            ticketVersion.into(o.ticketVersion);
            accessTitleId.into(o.accessTitleId);
            accessTitleMask.into(o.accessTitleMask);
            licenseType.into(o.licenseType);
            for (const std::string& c : contents) {
                o.contents.push_back(tools::parseContentArgument(c));
            }
            if (!cidxMask.empty()) {
                o.cidxMask = cidxMask;
            }
            if (!metaFile.empty()) {
                o.metaFile = metaFile;
            }
            // Set only when the flag is given; otherwise o.boot keeps its initial state instead of
            // being overwritten with false.
            if (boot) {
                o.boot = true;
            }
            o.signing = signing();
            // Comes after the command-line values are in o, so that fields already taken can be
            // told from open ones and the options win over the manifest.
            if (!manifest.empty()) {
                tools::applyManifest(manifest, o);
            }
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link counts as existing. With
            // the error_code overload a failed lookup does not throw, and any result other than
            // not_found is refused.
            if (!replace && std::filesystem::symlink_status(output, ec).type() !=
                                std::filesystem::file_type::not_found) {
                // Refused before the contents are read and hashed.
                throw tools::Failure(output + " exists already (-f replaces it)");
            }
            std::vector<uint8_t> file = tools::createPackage(o);
            // The flag is passed on to the writer too, since the early test says nothing about a
            // file that appears while the package is being built.
            tools::writeHostFileAtomic(output, file, replace);
            return tools::kExitOk;
        }
        if (info->parsed()) {
            tools::Inspection in = tools::inspectPackageFile(infoFile, tools::checkFrom(signing()));
            // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead.
            // The false argument leaves other non-ASCII characters unescaped.
            if (json) {
                // Issuer texts of a damaged package need not be UTF-8.
                std::cout << tools::inspectionJson(in).dump(
                                 2, ' ', false, nlohmann::json::error_handler_t::replace)
                          << "\n";
            } else {
                std::cout << tools::formatInspection(in);
            }
            // Returned whatever the inspection contains. Scripts that need a verdict in the exit
            // code have to use verify.
            return tools::kExitOk;
        }
        if (verify->parsed()) {
            tools::Verification v =
                tools::checkPackageFile(verifyFile, tools::checkFrom(signing()));
            const std::string& problem = v.problem;
            // An empty problem means the package passed. Otherwise the command ends here, before
            // any warnings are printed.
            if (!problem.empty()) {
                std::fprintf(stderr, "vardo-pkg: %s: %s\n", verifyFile.c_str(), problem.c_str());
                return tools::kExitFailed;
            }
            // Warnings do not change the exit code and ignore -q: a package with one warning under
            // -q prints one line on stderr and still returns kExitOk.
            for (const titles::PackageWarning& w : v.warnings) {
                std::fprintf(stderr, "vardo-pkg: %s: warning: %s: %s\n", verifyFile.c_str(),
                             w.name.c_str(), w.what.c_str());
            }
            if (!quiet) {
                std::printf("%s: sound\n", verifyFile.c_str());
            }
            return tools::kExitOk;
        }
        if (sign->parsed()) {
            uint64_t size = 0;
            std::vector<uint8_t> file = tools::readPackageFile(signFile, size);
            // Tested before signing or writing, so an oversized package leaves the output
            // untouched. A size of exactly kStagingLimit passes.
            if (size > titles::kStagingLimit) {
                throw tools::Failure(signFile + ": larger than the staging memory");
            }
            std::vector<uint8_t> signedFile = tools::signPackage(file, signing());
            // Without -o the target is the input itself, which already exists, so replacing is
            // forced and -f has no effect. Naming the input through -o counts as a separate output
            // and does need -f.
            bool inPlace = signOutput.empty();
            tools::writeHostFileAtomic(inPlace ? signFile : signOutput, signedFile,
                                       inPlace || signReplace);
            return tools::kExitOk;
        }
        if (extract->parsed()) {
            // The range expression is evaluated once, ahead of the loop, so if unpacking throws,
            // no names are printed.
            for (const std::string& name : tools::extractPackage(
                     tools::readHostFile(extractFile, titles::kStagingLimit), folder)) {
                std::printf("%s/%s\n", folder.c_str(), name.c_str());
            }
            return tools::kExitOk;
        }
        // Not reached while every subcommand has a branch above, as one is required. A subcommand
        // added without a branch would end here.
        return tools::kExitUsage;
    });
}
