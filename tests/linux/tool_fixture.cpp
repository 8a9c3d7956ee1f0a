#include "tool_fixture.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace linux_tool_tests {

std::string ToolToTest()
{
    const char *tool = getenv("TASKPROBE_TOOL");
    return tool != nullptr && *tool != '\0' ? tool : TASKPROBE_TOOL;
}

std::string TargetProgram()
{
    const char *target = getenv("TASKPROBE_TARGET");
    return target != nullptr && *target != '\0' ? target : PROBE_TARGET;
}

int RefusalForAll()
{
    const char *refusal = getenv("TASKPROBE_TEST_REFUSE_PIDFDS");
    return refusal != nullptr && strcmp(refusal, "ENOSYS") == 0 ? ENOSYS : 0;
}

void Say(const std::string &line)
{
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

void LinuxTool::SetUp()
{
    m_tag = "tp" + std::to_string(getpid());
    // Readable by nobody, who runs the tool in some cases, as /tmp is: so
    // must TMPDIR be, where it is set.
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/taskprobe-linux-XXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr) << "cannot make a folder in " << dir;
    m_dir = dir;
    chmod(m_dir.c_str(), 0755);
    m_tool = Copy(ToolToTest(), m_tag + "-probe");
    // Without a name the tool answers 2: it runs at all.
    ASSERT_EQ(RunTool({}), 2) << "cannot run " << ToolToTest()
                              << " (for another machine's build: is its qemu-user registered with binfmt_misc?)";
}

void LinuxTool::TearDown()
{
    EndAll();
    RemoveDeepFolder();
    if (!m_dir.empty())
        fs::remove_all(m_dir);
}

std::string LinuxTool::Expand(std::string text) const
{
    std::string upper = m_tag;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (size_t at; (at = text.find("{id}")) != std::string::npos;)
        text.replace(at, 4, m_tag);
    for (size_t at; (at = text.find("{ID}")) != std::string::npos;)
        text.replace(at, 4, upper);
    return text;
}

std::string LinuxTool::Copy(const std::string &from, const std::string &name)
{
    // A process of a private /proc copies too, from the same count.
    fs::path folder;
    do
        folder = fs::path(m_dir) / std::to_string(++m_copies);
    while (!fs::create_directory(folder));
    chmod(folder.c_str(), 0755);
    fs::path to = folder / name;
    fs::copy_file(from, to);
    chmod(to.c_str(), 0755);
    return to;
}

void LinuxTool::EndAll()
{
    for (pid_t pid : m_started) {
        kill(pid, SIGKILL);
        WaitFor(pid, 10);
    }
    m_started.clear();
}

pid_t LinuxTool::StartProgram(const Program &program)
{
    pid_t pid = Spawn(program);
    if (pid > 0)
        m_started.push_back(pid);
    return pid;
}

pid_t LinuxTool::SpawnAndHear(Program program, std::string *pSaid)
{
    int ready[2];
    *pSaid = "";
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    program.ready = ready[1];
    pid_t pid = StartProgram(program);
    close(ready[1]);
    if (pid > 0)
        *pSaid = ReadUntilClosed(ready[0], 30);
    close(ready[0]);
    return pid;
}

void LinuxTool::StartFiller(const std::string &path)
{
    StartProgram({.argv = {path}});
}

bool LinuxTool::MakeSetIdCopy(gid_t gid, bool bPermittedPtrace)
{
    const std::string copy = m_tool + "-set-id";
    std::error_code error;
    if (!fs::copy_file(m_tool, copy, fs::copy_options::overwrite_existing, error) || chown(copy.c_str(), 0, gid) != 0 ||
        chmod(copy.c_str(), gid != 0 ? 02755 : 0755) != 0)
        return false;
    if (bPermittedPtrace) {
        // The attribute's words are little-endian, on every machine.
        vfs_cap_data caps = {};
        caps.magic_etc = htole32(VFS_CAP_REVISION_2);
        caps.data[0].permitted = htole32(1u << CAP_SYS_PTRACE);
        if (setxattr(copy.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
            return false;
    }
    m_tool = copy;
    return true;
}

std::string LinuxTool::WhySetIdCountsForNothing() const
{
    struct statvfs vfs;
    if (statvfs(m_dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
        return m_dir + " lies on a file system mounted nosuid";
    if (RefusalForAll() != 0)
        return "the tool runs under a seccomp filter, which sets no_new_privs";
    if (IsToolEmulated())
        return "the tool is of another machine, which qemu-user runs with its own rights unless binfmt_misc "
               "gives it the file's (flag C)";
#ifdef TASKPROBE_TOOL_SANITIZED
    return "the tool is built with sanitizers, which run set-ID only to fail: the kernel keeps the process's "
           "environment from it, and lets its leak check trace nothing";
#endif
    return "";
}

bool LinuxTool::IsToolEmulated() const
{
    return ReadText(ToolToTest()).substr(18, 2) != ReadText("/proc/self/exe").substr(18, 2);
}

} // namespace linux_tool_tests
