// The least work a scan of Linux's processes can do: one read of each name
// a process goes by (its executable's link and its comm), nothing else. It
// answers nothing; the tool is measured against it.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main()
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 2;
    char szPath[64], buf[4096];
    long cbRead = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        snprintf(szPath, sizeof szPath, "/proc/%s/exe", e->d_name);
        ssize_t cb = readlink(szPath, buf, sizeof buf);
        cbRead += cb > 0 ? cb : 0;
        snprintf(szPath, sizeof szPath, "/proc/%s/comm", e->d_name);
        int fd = open(szPath, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            cb = read(fd, buf, sizeof buf);
            cbRead += cb > 0 ? cb : 0;
            close(fd);
        }
    }
    closedir(d);
    return cbRead > 0 ? 0 : 1;
}
