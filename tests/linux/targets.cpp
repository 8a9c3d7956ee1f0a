#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_fixture.h"

namespace linux_tool_tests {

Target Script(const std::string &name, const std::string &shebang, Body body)
{
    Target t;
    t.name = "{id}-interp";
    t.script = name;
    t.shebang = shebang;
    t.body = body;
    return t;
}

Target ScriptStartedBy(const std::string &name, const std::string &shebang, Body body, const std::string &startedBy,
                       bool quiet)
{
    Target t = Script(name, shebang, body);
    t.startedBy = startedBy;
    t.relative = true;
    t.quiet = quiet;
    return t;
}

std::vector<std::string> ProgramsRunBy(const Target &target)
{
    std::vector<std::string> programs;
    auto add = [&programs](const std::string &word) {
        if (!word.empty() && word[0] == '/')
            programs.push_back(word);
    };
    if (!target.startedBy.empty())
        add(Words(target.startedBy)[0]);
    else if (!target.script.empty() && target.shebang.rfind("#!", 0) == 0)
        add(target.shebang.substr(2, target.shebang.find_first_of(" \t\r") - 2));
    if (target.body == kShBody)
        add("/bin/sh");
    else if (target.body == kPythonBody)
        add("/usr/bin/python3");
    return programs;
}

std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words(1);
    bool bQuoted = false;
    for (char c : text) {
        if (c == '\'')
            bQuoted = !bQuoted;
        else if (c == ' ' && !bQuoted)
            words.emplace_back();
        else
            words.back() += c;
    }
    return words;
}

namespace {

// Copies a program into the folder folderfd under name.
bool CopyInto(int folderfd, const std::string &from, const std::string &name)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = openat(folderfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    char buf[65536];
    ssize_t cb = in >= 0 && out >= 0 ? 1 : -1;
    while (cb > 0 && (cb = read(in, buf, sizeof buf)) > 0)
        cb = write(out, buf, static_cast<size_t>(cb)) == cb ? cb : -1;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return cb == 0;
}

const std::string kLevel(200, 'd');

} // namespace

int LinuxTool::MakeDeepFolder()
{
    if (!m_deep.empty())
        return m_deep.back();
    int fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t depth = m_dir.size(); fd >= 0 && depth <= PATH_MAX; depth += kLevel.size() + 1) {
        m_deep.push_back(fd);
        fd = mkdirat(fd, kLevel.c_str(), 0755) == 0 ? openat(fd, kLevel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                    : -1;
    }
    if (fd >= 0)
        m_deep.push_back(fd);
    return fd;
}

void LinuxTool::RemoveDeepFolder()
{
    if (!m_deep.empty() && !m_deepFile.empty())
        unlinkat(m_deep.back(), m_deepFile.c_str(), 0);
    for (size_t i = m_deep.size(); i-- > 0;) {
        if (i > 0)
            unlinkat(m_deep[i - 1], kLevel.c_str(), AT_REMOVEDIR);
        close(m_deep[i]);
    }
    m_deep.clear();
}

pid_t LinuxTool::Start(const Target &target)
{
    Program program;
    std::string path, started;
    if (target.deep) {
        // Reached from within: exec by a path that short.
        int deepfd = MakeDeepFolder();
        m_deepFile = Expand(target.name);
        if (deepfd < 0 || !CopyInto(deepfd, TargetProgram(), m_deepFile))
            return -1;
        program.folderFd = deepfd;
        path = started = "./" + m_deepFile;
    } else {
        path = started = Copy(TargetProgram(), Expand(target.name));
    }
    std::string folder = fs::path(path).parent_path();
    std::string linkPath;
    auto makeLink = [&target, &path](const std::string &to) {
        return (target.hard ? link(path.c_str(), to.c_str()) : symlink(path.c_str(), to.c_str())) == 0;
    };
    if (!target.link.empty()) {
        started = linkPath = folder + "/" + Expand(target.link);
        if (!makeLink(started))
            return -1;
    }
    if (!target.alias.empty() && !makeLink(folder + "/" + Expand(target.alias)))
        return -1;
    std::string scriptPath;
    if (!target.script.empty()) {
        const std::string name = Expand(target.script);
        scriptPath = folder + "/" + name;
        if (!WriteScript(scriptPath, target, path) ||
            (!target.mentions.empty() && !WriteScript(folder + "/" + Expand(target.mentions), target, path)))
            return -1;
        started = target.relative ? "./" + name : scriptPath;
        if (target.relative)
            program.folder = folder;
        if (target.stdinFromFifo) {
            program.input = scriptPath + ".stdin";
            if (mkfifo(program.input.c_str(), 0644) != 0)
                return -1;
        }
    }
    program.argv = {target.execAs.empty() ? started : Expand(target.execAs)};
    if (!target.startedBy.empty()) {
        // Its words as given, {script} as the script's path is.
        std::string script = target.relative ? Expand(target.script) : scriptPath;
        program.argv.clear();
        for (std::string word : Words(Expand(target.startedBy))) {
            for (size_t at; (at = word.find("{file}")) != std::string::npos;)
                word.replace(at, 6, path);
            for (size_t at; (at = word.find("{link}")) != std::string::npos;)
                word.replace(at, 6, linkPath);
            for (size_t at; (at = word.find("{script}")) != std::string::npos;)
                word.replace(at, 8, script);
            program.argv.push_back(word);
        }
        started = program.argv[0];
    } else {
        if (target.leaveMain)
            program.argv.push_back("--leave-main");
        if (target.heavy)
            program.argv.push_back("--heavy");
        program.argv.insert(program.argv.end(), {"3", Expand(target.comm)});
        if (!target.argv0.empty())
            program.argv.push_back(Expand(target.argv0));
    }
    program.path = started;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    program.ready = ready[1];
    pid_t pid = StartProgram(program);
    close(ready[1]);
    struct pollfd pfd = {ready[0], POLLIN, 0};
    char c;
    bool bReady = pid > 0 && (target.quiet || (poll(&pfd, 1, 30000) == 1 && read(ready[0], &c, 1) == 1));
    close(ready[0]);
    if (!bReady)
        return -1;

    if (target.leaveMain) {
        // Its first thread has ended once the kernel shows it as a zombie.
        for (double deadline = Now() + 10; StateOf(pid) != 'Z' && Now() < deadline;)
            usleep(2000);
    }
    if (target.change == kDelete && target.deep) {
        unlinkat(m_deep.back(), m_deepFile.c_str(), 0);
    } else if (target.change == kDelete) {
        unlink(path.c_str());
    } else if (target.change == kDeleteLinked) {
        // As an upgrade that keeps a backup link does.
        link(path.c_str(), (path + ".backup").c_str());
        unlink(path.c_str());
    } else if (target.change == kReplace) {
        // As an upgrade does: a new file renamed over the old one.
        std::string fresh = path + ".new";
        fs::copy_file(TargetProgram(), fresh);
        rename(fresh.c_str(), path.c_str());
    } else if (target.change == kDeleteScript) {
        unlink(scriptPath.c_str());
    }
    return pid;
}

bool LinuxTool::WriteScript(const std::string &scriptPath, const Target &target, const std::string &path)
{
    if (target.body == kFifo)
        return mkfifo(scriptPath.c_str(), 0644) == 0;
    std::string text = target.shebang.empty() ? "#!{file} --script" : target.shebang;
    for (size_t at; (at = text.find("{file}")) != std::string::npos;)
        text.replace(at, 6, path);
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, fs::path(path).parent_path().string());
    text = Expand(text) + "\n";
    // sh says it runs, then waits to open a FIFO that nobody writes.
    if (target.body == kShBody)
        text += "printf r >&3\nexec 3>&-\nread x <\"$0.fifo\"\n";
    else if (target.body == kPythonBody)
        text += "import os, time\nos.write(3, b'r')\nos.close(3)\ntime.sleep(120)\n";
    return WriteText(scriptPath, text) && (target.body != kShBody || mkfifo((scriptPath + ".fifo").c_str(), 0644) == 0);
}

} // namespace linux_tool_tests
