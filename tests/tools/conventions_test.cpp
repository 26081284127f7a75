// What both tools share on the command line: -h as --help, --version with the build stamp.
#include <gtest/gtest.h>

#include "build_stamp.h"
#include "tests/tools/run.h"

namespace tools::test {
namespace {

struct Tool {
    const char* name;
    const char* exe;
    std::vector<const char*> commands;
};

const Tool kTools[] = {
    {"vardo-pkg", VARDO_PKG_EXE, {"", "create", "info", "verify", "extract"}},
    {"vardo-nand",
     VARDO_NAND_EXE,
     {"", "create", "info", "ls", "tree", "cat", "get", "put", "rm", "mkdir", "check", "titles"}},
};

TEST(ToolConventions, ShortHelpPrintsTheSameUsageAsLongHelp) {
    for (const Tool& tool : kTools) {
        for (const char* sub : tool.commands) {
            std::vector<std::string> shortArgs, longArgs;
            if (*sub) {
                shortArgs.push_back(sub);
                longArgs.push_back(sub);
            }
            shortArgs.push_back("-h");
            longArgs.push_back("--help");
            RunResult s = run(tool.exe, shortArgs);
            RunResult l = run(tool.exe, longArgs);
            EXPECT_EQ(s.status, 0) << tool.name << " " << sub;
            EXPECT_EQ(s.err, "") << tool.name << " " << sub;
            EXPECT_NE(s.out.find("Usage: "), std::string::npos) << tool.name << " " << sub;
            EXPECT_EQ(s.out, l.out) << tool.name << " " << sub;
        }
    }
}

TEST(ToolConventions, VersionPrintsTheBuildStampOfThisBuild) {
    for (const Tool& tool : kTools) {
        RunResult r = run(tool.exe, {"--version"});
        EXPECT_EQ(r.status, 0) << tool.name;
        EXPECT_EQ(r.err, "") << tool.name;
        EXPECT_EQ(r.out, vardo::versionText(tool.name) + "\n") << tool.name;
        EXPECT_NE(r.out.find(vardo::kBuildStamp), std::string::npos) << tool.name;
    }
}

}  // namespace
}  // namespace tools::test
