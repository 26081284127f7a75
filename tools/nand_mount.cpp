#define FUSE_USE_VERSION 31
#include "tools/nand_mount.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace tools {

nandfs::Identity UserMap::of(uid_t pcUser, uid_t mountUser) const {
    if (auto it = users.find(uint32_t(pcUser)); it != users.end()) {
        return it->second;
    }
    if (pcUser == 0 || pcUser == mountUser) {
        return mounter;
    }
    return kOutsider;
}

std::pair<uint32_t, nandfs::Identity> parseUserMapping(const std::string& text) {
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || first == 0) {
        throw UsageError("--map-user " + text + ": not PCUSER:UID:GID");
    }
    std::string user = text.substr(0, first);
    uint32_t pcUser = 0;
    if (user.find_first_not_of("0123456789") == std::string::npos) {
        pcUser = uint32_t(parseNumber(user, UINT32_MAX, "--map-user " + text));
    } else if (const passwd* pw = getpwnam(user.c_str())) {
        pcUser = uint32_t(pw->pw_uid);
    } else {
        throw UsageError("--map-user " + text + ": no user " + user + " on this PC");
    }
    nandfs::Identity who;
    who.uid = uint32_t(
        parseNumber(text.substr(first + 1, second - first - 1), UINT32_MAX, "--map-user " + text));
    who.gid = uint16_t(parseNumber(text.substr(second + 1), UINT16_MAX, "--map-user " + text));
    return {pcUser, who};
}

bool readOnlyMount(const std::vector<std::string>& fuseOptions) {
    for (const std::string& list : fuseOptions) {
        for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            if (list.compare(at, comma - at, "ro") == 0 && comma - at == 2) {
                return true;
            }
            at = comma + 1;
        }
    }
    return false;
}

namespace {

// What the FUSE session serves: the requests, and who each caller acts as.
struct Served {
    MountedVolume* volume;
    UserMap users;
    uid_t mountUser;
};

// The volume, set to act as the process that made the current request.
MountedVolume* volume() {
    fuse_context* ctx = fuse_get_context();
    Served* served = static_cast<Served*>(ctx->private_data);
    served->volume->setCaller(served->users.of(ctx->uid, served->mountUser));
    return served->volume;
}

// The path of a request on an open file: FUSE names none once the file was removed.
int pathOf(const char* path, const fuse_file_info* fi, std::string& out) {
    if (path != nullptr) {
        out = path;
        return 0;
    }
    return fi != nullptr ? volume()->pathOf(fi->fh, out) : -ENOENT;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return fi != nullptr ? volume()->getattr(fi->fh, *st) : volume()->getattr(path, *st);
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    std::vector<std::string> names;
    if (int rc = volume()->readdir(path, names)) {
        return rc;
    }
    // Offset 0 in each call tells FUSE that the whole listing comes in one go, so the offset it
    // passes in is not needed.
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const std::string& n : names) {
        fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    }
    return 0;
}

int opMkdir(const char* path, mode_t mode) {
    return volume()->mkdir(path, mode);
}

int opMknod(const char* path, mode_t mode, dev_t) {
    return volume()->mknod(path, mode);
}

// Node types the device cannot hold: refused as file systems without them refuse them.
int opSymlink(const char*, const char*) {
    return -EPERM;
}

int opLink(const char*, const char*) {
    return -EPERM;
}

int opUnlink(const char* path) {
    return volume()->unlink(path);
}

int opRmdir(const char* path) {
    return volume()->rmdir(path);
}

int opRename(const char* from, const char* to, unsigned int flags) {
    if (flags & ~unsigned(RENAME_NOREPLACE)) {
        return -EINVAL;  // no exchange of two names on the device
    }
    return volume()->rename(from, to, flags & RENAME_NOREPLACE);
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    std::string p;
    int rc = pathOf(path, fi, p);
    return rc != 0 ? rc : volume()->chmod(p, mode);
}

int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    std::string p;
    int rc = pathOf(path, fi, p);
    return rc != 0 ? rc : volume()->chown(p, uint32_t(uid), uint32_t(gid));
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    return fi != nullptr ? volume()->truncate(fi->fh, uint64_t(size))
                         : volume()->truncate(path, uint64_t(size));
}

int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    std::string p;
    int rc = pathOf(path, fi, p);
    return rc != 0 ? rc : volume()->utimens(p, tv);
}

int opAccess(const char* path, int mask) {
    return volume()->access(path, mask);
}

int opStatfs(const char*, struct statvfs* st) {
    return volume()->statfs(*st);
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    uint64_t h = 0;
    int rc = volume()->create(path, mode, fi->flags, h);
    // FUSE hands fh back in every later call on this open file, which is how read, write, flush
    // and release find their Handle.
    fi->fh = h;
    return rc;
}

int opOpen(const char* path, fuse_file_info* fi) {
    uint64_t h = 0;
    int rc = volume()->open(path, fi->flags, h);
    fi->fh = h;
    return rc;
}

int opRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return volume()->read(fi->fh, buf, size, uint64_t(offset));
}

int opWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return volume()->write(fi->fh, buf, size, uint64_t(offset));
}

int opFlush(const char*, fuse_file_info* fi) {
    return volume()->flush(fi->fh);
}

int opRelease(const char*, fuse_file_info* fi) {
    return volume()->release(fi->fh);
}

int opFsync(const char*, int, fuse_file_info* fi) {
    // The handle's contents must reach the file system before it is synced, or the sync would
    // leave them out.
    int rc = volume()->flush(fi->fh);
    return rc != 0 ? rc : volume()->sync();
}

void* opInit(fuse_conn_info*, fuse_config* cfg) {
    // Sizes change behind the kernel's back only through this process; still, ask each time.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // What init returns becomes the private data of later requests, so it must be the volume again
    // or volume() would break.
    return fuse_get_context()->private_data;
}

void opDestroy(void* data) {
    (void)static_cast<Served*>(data)->volume->sync();
}

}  // namespace

namespace {

fuse_operations operations() {
    fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.mkdir = opMkdir;
    ops.mknod = opMknod;
    ops.symlink = opSymlink;
    ops.link = opLink;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.truncate = opTruncate;
    ops.access = opAccess;
    ops.statfs = opStatfs;
    ops.create = opCreate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.utimens = opUtimens;
    ops.init = opInit;
    ops.destroy = opDestroy;
    return ops;
}

// The image is locked while it is mounted, for writing or, mounted read-only, for reading
// beside other readers: a record lock of this process on the whole file, the kind the
// flash's own opens take, held until the process ends (the descriptor stays open, as
// closing any descriptor of the file would drop the process's locks on it). Failure
// naming the process that holds it.
void lockImage(const std::filesystem::path& image, bool readOnly) {
    int fd = ::open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        return;  // the mount itself says why the image cannot be opened
    }
    struct flock want {};
    want.l_type = readOnly ? F_RDLCK : F_WRLCK;
    want.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &want) == 0) {
        return;  // kept open: see above
    }
    int error = errno;
    struct flock held = want;
    bool known = fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
    ::close(fd);
    if (error != EAGAIN && error != EACCES) {
        return;  // a file system without locks: mounted unlocked
    }
    throw Failure(
        image.string() + ": in use by " +
        (known ? "process " + std::to_string(held.l_pid) : std::string("another program")));
}

// How the session ended: 0 when unmounted (fusermount3 -u) or asked to by a signal the
// session handles (Ctrl-C, SIGTERM, SIGHUP), which the loop answers with the signal's
// number; anything else is a failure.
bool orderlyEnd(int loopResult) {
    return loopResult == 0 || loopResult == SIGINT || loopResult == SIGTERM || loopResult == SIGHUP;
}

// Opens the image, mounts it at dir and serves requests until unmounted. ready() is told
// "" once the mount is in place, or why it is not.
int mountAndServe(const std::filesystem::path& image, const std::filesystem::path& dir,
                  const MountOptions& options,
                  const std::function<void(const std::string&)>& ready) {
    std::unique_ptr<MountedVolume> vol;
    try {
        bool readOnly = readOnlyMount(options.fuseOptions);
        lockImage(image, readOnly);
        vol = std::make_unique<MountedVolume>(mountImage(image, readOnly), options.users.mounter);
    } catch (const std::exception& e) {
        ready(e.what());
        return kExitFailed;
    }
    // FUSE splits options at commas: a comma or backslash in the image's name is escaped.
    std::string fsname;
    for (char c : image.string()) {
        if (c == ',' || c == '\\') {
            fsname += '\\';
        }
        fsname += c;
    }
    std::vector<std::string> args{"vardo-nand", "-o", "fsname=" + fsname + ",subtype=vardo-nand"};
    for (const std::string& o : options.fuseOptions) {
        args.push_back("-o");
        args.push_back(o);
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    fuse_operations ops = operations();
    Served served{vol.get(), options.users, getuid()};
    fuse* f = fuse_new(&fargs, &ops, sizeof ops, &served);
    fuse_opt_free_args(&fargs);
    if (f == nullptr) {
        ready("cannot mount on " + dir.string() + ": FUSE refused the options");
        return kExitFailed;
    }
    if (fuse_mount(f, dir.c_str()) != 0) {
        fuse_destroy(f);
        ready("cannot mount on " + dir.string() + ": FUSE refused the mount");
        return kExitFailed;
    }
    fuse_session* session = fuse_get_session(f);
    fuse_set_signal_handlers(session);
    ready("");
    // One request at a time: the file system serves one caller, as on the device.
    int rc = fuse_loop(f);
    fuse_remove_signal_handlers(session);
    fuse_unmount(f);
    fuse_destroy(f);  // the image is synced by destroy
    vol.reset();
    return orderlyEnd(rc) ? kExitOk : kExitFailed;
}

}  // namespace

int serveMount(const std::filesystem::path& image, const std::filesystem::path& dir,
               const MountOptions& options) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        throw Failure("cannot mount on " + dir.string() + ": not a folder");
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        throw Failure("cannot mount on " + dir.string() + ": /dev/fuse: " + std::strerror(errno));
    }
    // Made absolute because the background process moves to "/" once mounted, and the folder must
    // still be found at the unmount.
    std::filesystem::path where = std::filesystem::absolute(dir, ec);
    if (options.foreground) {
        std::string why;
        int rc = mountAndServe(image, where, options, [&](const std::string& w) { why = w; });
        if (!why.empty()) {
            throw Failure(why);
        }
        return rc;
    }
    // In the background the serving process opens the image itself, so that the lock on
    // it (held per process) is that process's; the caller waits until the mount is in place
    // or the reason it is not comes back.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        throw Failure(std::string("cannot mount: ") + std::strerror(errno));
    }
    // Output still in the buffers would be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw Failure(std::string("cannot mount: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        // A session of its own keeps the terminal's interrupts and hangup away from the serving
        // process.
        setsid();
        int rc = mountAndServe(image, where, options, [&](const std::string& why) {
            // Success is sent as a single zero byte, since an empty message could not be told from
            // a child that died without a word.
            std::string message = why.empty() ? std::string(1, '\0') : why;
            (void)!::write(pipeFds[1], message.data(), message.size());
            ::close(pipeFds[1]);
            if (why.empty()) {
                // The standard streams are let go only after a successful mount. Until then
                // messages still reach the terminal; afterwards a caller that waits for the end of
                // this program's output must not be held up.
                int null = ::open("/dev/null", O_RDWR);
                if (null >= 0) {
                    dup2(null, 0);
                    dup2(null, 1);
                    dup2(null, 2);
                    ::close(null);
                }
                (void)!chdir("/");
            }
        });
        // Leaves without the exit handlers and destructors of the caller, which belong to the
        // parent.
        _exit(rc);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buf[512];
    // Reads until end of file, which comes only when every write end is closed; that is why the
    // parent closed its own just above.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        message.append(buf, size_t(n));
    }
    ::close(pipeFds[0]);
    if (message == std::string(1, '\0')) {
        return kExitOk;
    }
    // Only a failed child is waited for, as it is about to exit. After success it keeps serving,
    // and a wait here would last until the unmount.
    int status = 0;
    waitpid(pid, &status, 0);
    throw Failure(message.empty() ? "cannot mount on " + dir.string() : message);
}

}  // namespace tools
