// The target model: what a copy of the target program is called, how it is
// started, what its script says, and what becomes of its file once it
// runs. LinuxTool::Start (targets.cpp) starts one.
#ifndef TASKPROBE_TESTS_LINUX_TARGETS_H
#define TASKPROBE_TESTS_LINUX_TARGETS_H

#include <string>
#include <vector>

namespace linux_tool_tests {

// What happens to a target's file once it runs: kept, deleted, deleted with
// another link kept, or replaced; or its script deleted.
enum FileChange { kKeep, kDelete, kDeleteLinked, kReplace, kDeleteScript };

// What a target's script does: nothing of its own, the copy that runs it
// being the target; in sh or in Python, says that it runs and waits; or it
// is no script but a FIFO of its name.
enum Body { kCopyRunsIt, kShBody, kPythonBody, kFifo };

// A copy of the target program, and how it is started.
struct Target {
    // The file's name.
    std::string name;
    // The comm it sets itself, and the first argument it rewrites itself to.
    std::string comm = "";
    FileChange change = kKeep;
    std::string argv0 = "";
    // Started through a symbolic link of this name to the file; or as a #!
    // script of this name with the file as its interpreter. Another link to
    // the file, of its own name, beside them. Both links hard, where hard.
    std::string link = "";
    std::string script = "";
    std::string alias = "";
    bool hard = false;
    // Its first thread ends, another runs on.
    bool leaveMain = false;
    // It lies in a folder whose path is longer than PATH_MAX.
    bool deep = false;
    // Its end takes time.
    bool heavy = false;
    // The first word of its command line, when not the path it is started
    // by.
    std::string execAs = "";
    // A script's first line, "#!{file} --script" unless given ({file} is
    // the copy's path, {dir} its folder), and what it does. A script beside
    // it, the same but for its name, which its command line only mentions.
    std::string shebang = "";
    Body body = kCopyRunsIt;
    std::string mentions = "";
    // Started, rather than by exec of the script, by this command, whose
    // words may hold {file}, {link} and {script}, the script's path as
    // started; and from the script's folder, by a path relative to it. A
    // word in single quotes may hold spaces.
    std::string startedBy = "";
    bool relative = false;
    // It says nothing once it runs (tail): it runs once exec has started it.
    bool quiet = false;
    // Its standard input is a FIFO beside its script, which it holds open
    // at both ends, so that a read of it waits.
    bool stdinFromFifo = false;
};

// A script of the name given, its first line shebang, its body as body says.
Target Script(const std::string &name, const std::string &shebang, Body body);

// The same, started from its folder by the command startedBy, which says
// that it runs unless quiet.
Target ScriptStartedBy(const std::string &name, const std::string &shebang, Body body, const std::string &startedBy,
                       bool quiet = false);

// The programs besides the target program that starting the target runs:
// what starts it, the interpreter its script's first line names where the
// kernel runs the script, and the one its script's body is written for.
std::vector<std::string> ProgramsRunBy(const Target &target);

// The words of text, split at spaces; a word in single quotes may hold
// spaces.
std::vector<std::string> Words(const std::string &text);

} // namespace linux_tool_tests

#endif
