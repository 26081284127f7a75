// A file vardo-nand writes on the PC (an image by create, a file by get) never replaces
// a FIFO, a socket, or a link to one, -f or not: the command fails (status 1)
// naming the place, the FIFO or socket stays what it was, and the image is untouched.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/run.h"

namespace tools::test {
namespace {

// The kind of file at path, not following a link: 'p' FIFO, 's' socket, 'c' character
// device, 'l' link, 'f' regular file, '-' nothing.
char kindOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return '-';
    }
    if (S_ISFIFO(st.st_mode))
        return 'p';
    if (S_ISSOCK(st.st_mode))
        return 's';
    if (S_ISCHR(st.st_mode))
        return 'c';
    if (S_ISLNK(st.st_mode))
        return 'l';
    return S_ISREG(st.st_mode) ? 'f' : '?';
}

TEST(NandSpecialTargets, CreateAndGetNeverReplaceAFifoASocketOrALinkToOne) {
    ScratchDir dir;
    const std::string image = dir / "n.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    RunResult made = nand(args);
    ASSERT_EQ(made.status, 0) << made.err;
    writeFile(dir / "one", std::string(3000, '1'));
    ASSERT_EQ(nand({"put", image, dir / "one", "/one"}).status, 0);
    const std::vector<uint8_t> imageBefore = readFile(image);

    // Only files of the scratch folder: a device of the system is never put at risk (a
    // tool that replaced one, run as root, would replace it for every program).
    struct Target {
        const char* name;
        char kind;  // what it is and stays
    };
    const Target targets[] = {{"fifo", 'p'}, {"sock", 's'}, {"to-fifo", 'l'}, {"to-sock", 'l'}};
    int round = 0;
    for (const Target& t : targets) {
        for (bool force : {false, true}) {
            for (const char* what : {"create", "get"}) {
                // Each command meets FIFOs and sockets of its own, made anew.
                const std::filesystem::path here = dir.path() / std::to_string(round++);
                std::filesystem::create_directory(here);
                ASSERT_EQ(mkfifo((here / "fifo").c_str(), 0600), 0);
                int s = socket(AF_UNIX, SOCK_STREAM, 0);
                ASSERT_GE(s, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                const std::string sock = here / "sock";
                ASSERT_LT(sock.size(), sizeof addr.sun_path);
                std::copy(sock.begin(), sock.end(), addr.sun_path);
                ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                std::filesystem::create_symlink(here / "fifo", here / "to-fifo");
                std::filesystem::create_symlink(here / "sock", here / "to-sock");

                const std::string target = here / t.name;
                std::vector<std::string> command;
                if (std::string(what) == "create") {
                    command = {"create", target};
                    for (const std::string& o : smallImageOptions()) {
                        command.push_back(o);
                    }
                } else {
                    command = {"get", image, "/one", target};
                }
                if (force) {
                    command.push_back("-f");
                }
                SCOPED_TRACE(std::string(what) + " " + t.name + (force ? " -f" : ""));
                RunResult r = nand(command);
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_EQ(r.err.rfind("vardo-nand: ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
                EXPECT_EQ(kindOf(target), t.kind);
                EXPECT_EQ(kindOf(here / "fifo"), 'p');
                EXPECT_EQ(kindOf(here / "sock"), 's');
                EXPECT_EQ(listDir(here).size(), 4u) << "no file left behind";
                close(s);
            }
        }
    }
    EXPECT_EQ(readFile(image), imageBefore);
}

}  // namespace
}  // namespace tools::test
