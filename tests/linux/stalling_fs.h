// A file system of the tests' own that reads a request and sends nothing
// back, as a hung FUSE daemon does, after which neither the reader nor
// SIGKILL can end the wait until the daemon goes.
#ifndef TASKPROBE_TESTS_LINUX_STALLING_FS_H
#define TASKPROBE_TESTS_LINUX_STALLING_FS_H

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Files of the stalling file system answer as far as their names say:
//   L...  never looked up;
//   O...  looked up, never opened;
//   R...  opened, never read.
// Its root is node 1; O and R files are nodes 2 and 3.
inline constexpr uint64_t kOpenNever = 2, kReadNever = 3;

inline void Reply(int fd, const fuse_in_header &in, int error, const void *pOut = nullptr, size_t cbOut = 0)
{
    char buf[sizeof(fuse_out_header) + 256];
    fuse_out_header out = {static_cast<uint32_t>(sizeof out + cbOut), error, in.unique};
    memcpy(buf, &out, sizeof out);
    if (cbOut > 0)
        memcpy(buf + sizeof out, pOut, cbOut);
    if (write(fd, buf, out.len) < 0) {
        // The file system went away; the next read says so.
    }
}

inline fuse_attr AttrOf(uint64_t node)
{
    fuse_attr attr = {};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0755;
    attr.nlink = 1;
    attr.size = 4096;
    return attr;
}

// Serves the file system on fd until it is unmounted or aborted.
inline void ServeStalling(int fd)
{
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        ssize_t cb = read(fd, buf.data(), buf.size());
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;
        fuse_in_header in;
        memcpy(&in, buf.data(), sizeof in);
        const char *arg = buf.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            memcpy(&init, arg, sizeof init);
            fuse_init_out out = {};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            Reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            fuse_entry_out entry = {};
            entry.nodeid = arg[0] == 'O' ? kOpenNever : arg[0] == 'R' ? kReadNever : 0;
            entry.attr = AttrOf(entry.nodeid);
            if (arg[0] == 'O' || arg[0] == 'R')
                Reply(fd, in, 0, &entry, sizeof entry);
            else if (arg[0] != 'L')
                Reply(fd, in, -ENOENT);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out = {};
            out.attr = AttrOf(in.nodeid);
            Reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            fuse_open_out out = {};
            out.fh = 1;
            if (in.nodeid != kOpenNever)
                Reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            Reply(fd, in, 0);
            break;
        // Never answered, or answered by nobody.
        case FUSE_READ:
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break;
        default:
            Reply(fd, in, -ENOSYS);
        }
    }
}

// Mounts the stalling file system at path, made where missing, and serves
// it from a child process of its own: its id, or -1. Only its owner, uid,
// may reach it, as a FUSE file system mounted without allow_other.
inline pid_t MountStalling(const std::string &path, uid_t uid = 0)
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    mkdir(path.c_str(), 0755);
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(uid) +
                                ",group_id=" + std::to_string(uid);
    if (fd < 0 || mount("stalling", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    pid_t daemon = fork();
    if (daemon == 0) {
        ServeStalling(fd);
        _exit(0);
    }
    // The file system is aborted once its daemon's descriptor is the last.
    close(fd);
    return daemon;
}

#endif
