// A file vardo-nand writes on the PC (an image by create, a file by get) never replaces
// a FIFO, a socket, a device, or a link to one, -f or not: the command fails (status 1)
// naming the place, the special file stays what it was, and the image is untouched.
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
    if (S_ISFIFO(st.st_mode)) return 'p';
    if (S_ISSOCK(st.st_mode)) return 's';
    if (S_ISCHR(st.st_mode)) return 'c';
    if (S_ISLNK(st.st_mode)) return 'l';
    return S_ISREG(st.st_mode) ? 'f' : '?';
}

TEST(NandSpecialTargets, CreateAndGetNeverReplaceAFifoASocketADeviceOrALinkToOne) {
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

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = dir / "sock";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string toFifo = dir / "to-fifo";
    std::filesystem::create_symlink(fifo, toFifo);
    const std::string toNull = dir / "to-null";
    std::filesystem::create_symlink("/dev/null", toNull);

    struct Target {
        std::string path;
        char kind;  // what it is and stays
    };
    const Target targets[] = {{fifo, 'p'}, {sock, 's'}, {toFifo, 'l'}, {toNull, 'l'},
                              {"/dev/null", 'c'}};
    for (const Target& t : targets) {
        for (bool force : {false, true}) {
            std::vector<std::vector<std::string>> commands = {
                {"create", t.path}, {"get", image, "/one", t.path}};
            for (std::vector<std::string> command : commands) {
                if (force) {
                    command.push_back("-f");
                }
                SCOPED_TRACE(command[0] + " " + t.path + (force ? " -f" : ""));
                if (command[0] == "create") {
                    for (const std::string& o : smallImageOptions()) {
                        command.push_back(o);
                    }
                }
                RunResult r = nand(command);
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_EQ(r.err.rfind("vardo-nand: ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(t.path), std::string::npos) << r.err;
                EXPECT_EQ(kindOf(t.path), t.kind);
            }
        }
    }
    EXPECT_EQ(kindOf(fifo), 'p');
    EXPECT_EQ(readFile(image), imageBefore);
    close(s);
}

}  // namespace
}  // namespace tools::test
