// The Linux build against real processes that run scripts: which word of a
// command line names the script its interpreter runs, and how the tool
// reads that file: as the process would, and never a file that is no
// script.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>

#include "stalling_fs.h"
#include "tool_fixture.h"

namespace {

using namespace linux_tool_tests;

TEST_F(LinuxTool, AScriptGoesByItsNameHoweverStarted)
{
    // Through env, which runs the interpreter by an exec of its own, or
    // by an interpreter started with the script's path: the interpreter's
    // names are the process's, and only a word of its command line names
    // the script.
    Target viaEnv = Script("{id}-w.sh", "#!/usr/bin/env sh", kShBody);
    Target viaEnvRelative = viaEnv;
    viaEnvRelative.relative = true;
    const Target viaEnvSplit = Script("{id}-w.sh", "#!/usr/bin/env -S sh -e", kShBody);
    const Target byHand = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh {script}");
    const Target copyByHand = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3");
    // Programs that only name a script.
    const Target tail = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/usr/bin/tail -f {script}", true);
    const Target tailAfter = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/usr/bin/tail {script} -f", true);
    const Target another = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "{file} {script} 3");
    Target removed = byHand;
    removed.change = kDeleteScript;
    const Target fifo = ScriptStartedBy("{id}-w.sh", "", kFifo, "{file} {script} 3");
    Check({
        {"#!/usr/bin/env sh, started by its path", {viaEnv}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {viaEnv}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"started from its folder as ./{id}-w.sh", {viaEnvRelative}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {viaEnvRelative}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env -S sh -e", {viaEnvSplit}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {viaEnvSplit}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"sh {id}-w.sh of a #!/bin/sh script", {byHand}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {byHand}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"in another ASCII case", {byHand}, {"{ID}-W.SH"}, 1, kNone},
        {"an interpreter by hand, its script naming it", {copyByHand}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {copyByHand}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"tail -f of a script", {tail}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {tail}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"nor tail {id}-w.sh -f", {tailAfter}, {"{id}-w.sh"}, 0, kNone},
        {"nor an interpreter whose script names another", {another}, {"{id}-w.sh"}, 0, kNone},
        {"and it is not ended", {another}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"nor one whose script was removed", {removed}, {"{id}-w.sh"}, 0, kNone},
        {"nor one given a FIFO of the name, which is never opened", {fifo}, {"{id}-w.sh"}, 0, kNone},
    });
}

TEST_F(LinuxTool, APythonScriptThroughEnvGoesByItsName)
{
    const Target script = Script("{id}-w.py", "#!/usr/bin/env python3", kPythonBody);
    Check({
        {"#!/usr/bin/env python3", {script}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {script}, {"/k", "{id}-w.py"}, 0, kFirstListed},
    });
}

TEST_F(LinuxTool, AScriptGoesOnlyByTheWordItsInterpreterRuns)
{
    // The first word after the interpreter's name that is no option, or the
    // one after "--": a later word is only mentioned, though it may name a
    // script of the same interpreter, by a wrapper, by code given with -c,
    // by a module run with -m.
    Target wrapper = ScriptStartedBy("{id}-stop.sh", "#!/bin/sh", kShBody, "/bin/sh {script} {id}-svc.sh");
    wrapper.mentions = "{id}-svc.sh";
    const Target shellCode =
        ScriptStartedBy("{id}-x.sh", "#!/bin/sh", kShBody, "/bin/sh -c 'read x <\"$0.fifo\"' {script}", true);
    const Target option = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh -e -u {script}");
    const Target endOfOptions = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh -e -- {script}");
    // Where an option takes a value, the value is taken for the script.
    const Target optionValue = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh -o nounset {script}");
    // One executable that is two programs by its links: tail of a script
    // of its sh is no interpreter of it.
    Target multiCall = ScriptStartedBy("{id}-w.sh", "#!{dir}/{id}-sh", kCopyRunsIt, "{link} -f {script} 3");
    multiCall.name = "{id}-box";
    multiCall.link = "{id}-tail";
    multiCall.alias = "{id}-sh";
    // Its #! line naming the program's file, for the sh it is by that
    // argument: its tail is none, its sh is.
    Target appletTail = ScriptStartedBy("{id}-w.sh", "#!{file} {id}-sh", kCopyRunsIt, "{link} -f {script} 3");
    appletTail.name = "{id}-box";
    appletTail.link = "{id}-tail";
    Target appletSh = appletTail;
    appletSh.link = "{id}-sh";
    appletSh.startedBy = "{link} {script} 3";
    // A shell given -s runs its standard input, the words after being its
    // arguments; a lone - only ends its options, as -- does.
    Target stdinShell = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh -s {script}", true);
    stdinShell.stdinFromFifo = true;
    const Target lone = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh - {script}");
    const Target dashLed = ScriptStartedBy("-{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} -- {script} 3");
    const Target bashCode =
        ScriptStartedBy("{id}-x.sh", "#!/bin/bash", kShBody, "/bin/bash -c 'read x <\"$0.fifo\"' {script}", true);
    const Target pythonCode = ScriptStartedBy("{id}-x.py", "#!/usr/bin/env python3", kPythonBody,
                                              "/usr/bin/python3 -c 'import time; time.sleep(120)' {script}", true);
    // The module runs the script, which says that it runs.
    const Target pythonModule =
        ScriptStartedBy("{id}-x.py", "#!/usr/bin/env python3", kPythonBody, "/usr/bin/python3 -m cProfile {script}");
    const Target pythonOption =
        ScriptStartedBy("{id}-w.py", "#!/usr/bin/env python3", kPythonBody, "/usr/bin/python3 -u {script}");
    // A lone - is its standard input.
    Target pythonStdin =
        ScriptStartedBy("{id}-w.py", "#!/usr/bin/env python3", kPythonBody, "/usr/bin/python3 - {script}", true);
    pythonStdin.stdinFromFifo = true;
    Check({
        {"a wrapper of another script", {wrapper}, {"{id}-svc.sh"}, 0, kNone},
        {"is not ended", {wrapper}, {"/k", "{id}-svc.sh"}, 0, kNone},
        {"but goes by its own", {wrapper}, {"{id}-stop.sh"}, 1, kNone},
        {"sh -c CODE {id}-x.sh", {shellCode}, {"{id}-x.sh"}, 0, kNone},
        {"is not ended", {shellCode}, {"/k", "{id}-x.sh"}, 0, kNone},
        {"tail of a multi-call binary's sh script", {multiCall}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {multiCall}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"nor of one whose #! line names the binary, for sh", {appletTail}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {appletTail}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"but its sh goes by it", {appletSh}, {"{id}-w.sh"}, 1, kNone},
        {"sh -e -u {id}-w.sh", {option}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {option}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"sh -e -- {id}-w.sh", {endOfOptions}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {endOfOptions}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"sh -o nounset {id}-w.sh hides it", {optionValue}, {"{id}-w.sh"}, 0, kNone},
        {"sh -s {id}-w.sh runs its standard input", {stdinShell}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {stdinShell}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"sh - {id}-w.sh", {lone}, {"{id}-w.sh"}, 1, kNone},
        {"interp -- -{id}-w.sh", {dashLed}, {"/x", "-{id}-w.sh"}, 1, kNone},
        {"bash -c CODE {id}-x.sh", {bashCode}, {"{id}-x.sh"}, 0, kNone},
        {"is not ended", {bashCode}, {"/k", "{id}-x.sh"}, 0, kNone},
        {"python3 -c CODE {id}-x.py", {pythonCode}, {"{id}-x.py"}, 0, kNone},
        {"is not ended", {pythonCode}, {"/k", "{id}-x.py"}, 0, kNone},
        {"python3 -m MODULE {id}-x.py", {pythonModule}, {"{id}-x.py"}, 0, kNone},
        {"is not ended", {pythonModule}, {"/k", "{id}-x.py"}, 0, kNone},
        {"python3 -u {id}-w.py", {pythonOption}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {pythonOption}, {"/k", "{id}-w.py"}, 0, kFirstListed},
        {"python3 - {id}-w.py runs its standard input", {pythonStdin}, {"{id}-w.py"}, 0, kNone},
        {"is not ended", {pythonStdin}, {"/k", "{id}-w.py"}, 0, kNone},
    });
}

TEST_F(LinuxTool, AnInterpreterIsTheProcesssByNameOrByFile)
{
    // The #! line names the process's program by a name it goes by, the
    // executable's or one it was started by; or by the very file it runs,
    // by that file's name, which it was started by.
    Target byFile = ScriptStartedBy("{id}-w.py", "#!{dir}/{id}-py3", kCopyRunsIt, "{file} {script} 3");
    byFile.name = "{id}-py3.11";
    byFile.alias = "{id}-py3";
    Target upgraded = byFile;
    upgraded.change = kReplace;
    Target byFileOption = ScriptStartedBy("{id}-w.awk", "#!{dir}/{id}-awk", kCopyRunsIt, "{file} -f {script} 3");
    byFileOption.name = "{id}-gawk";
    byFileOption.alias = "{id}-awk";
    // Replaced by an upgrade under the script that names it, started by a
    // link's name: its executable's is the one named, " (deleted)" apart.
    Target replaced = ScriptStartedBy("{id}-w.py", "#!{dir}/{id}-py3.11", kCopyRunsIt, "{link} {script} 3");
    replaced.name = "{id}-py3.11";
    replaced.link = "{id}-py3";
    replaced.change = kReplace;
    // Started by a link of more than comm's 15 characters, which completes
    // its cut comm.
    Target longLink = ScriptStartedBy("{id}-w.sh", "#!{dir}/{id}-a-long-interp-x", kCopyRunsIt, "{link} {script} 3");
    longLink.link = "{id}-a-long-interp-x";
    Target longLinkOther = longLink;
    longLinkOther.shebang = "#!{dir}/{id}-a-long-interp-y";
    const Target renamed = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3 {id}-renamed");
    // One executable that is sh and tail by hard links: tail is its
    // executable's name, sh is not.
    Target hardMultiCall = ScriptStartedBy("{id}-w.sh", "#!{dir}/{id}-sh", kCopyRunsIt, "{link} -f {script} 3");
    hardMultiCall.name = "{id}-box";
    hardMultiCall.link = "{id}-tail";
    hardMultiCall.alias = "{id}-sh";
    hardMultiCall.hard = true;
    Check({
        {"python3.11 {id}-w.py of a #!.../python3 script, a link to it", {byFile}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {byFile}, {"/k", "{id}-w.py"}, 0, kFirstListed},
        {"the same, python3.11 replaced by an upgrade", {upgraded}, {"{id}-w.py"}, 1, kNone},
        {"gawk -f {id}-w.awk of a #!.../awk script", {byFileOption}, {"{id}-w.awk"}, 1, kNone},
        {"an interpreter replaced under its script", {replaced}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {replaced}, {"/k", "{id}-w.py"}, 0, kFirstListed},
        {"started by a long link that the #! line names", {longLink}, {"{id}-w.sh"}, 1, kNone},
        {"a #! name that only begins as its cut comm", {longLinkOther}, {"{id}-w.sh"}, 0, kNone},
        {"a comm renamed, the #! line naming its executable", {renamed}, {"{id}-w.sh"}, 1, kNone},
        {"tail of a script of the sh hard-linked to it", {hardMultiCall}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {hardMultiCall}, {"/k", "{id}-w.sh"}, 0, kNone},
    });
}

TEST_F(LinuxTool, AScriptsInterpreterIsReadFromItsFirstLine)
{
    // How #! lines name the interpreter: through env and its options, with
    // a tab, at the length the kernel reads, and ended as on Windows.
    const Target envTab = Script("{id}-w.sh", "#!/usr/bin/env\tsh", kShBody);
    const Target envSetting = Script("{id}-w.sh", "#!/usr/bin/env -S LC_ALL=C sh", kShBody);
    const Target envUnset = Script("{id}-w.sh", "#!/usr/bin/env -S -u HOME sh", kShBody);
    const Target longLine = Script("{id}-w.sh", "#!/usr/bin/env -S A=" + std::string(180, 'a') + " sh", kShBody);
    const Target crlf = ScriptStartedBy("{id}-w.sh", "#!{file}\r", kCopyRunsIt, "{file} {script} 3");
    // env -S splits as it does: quotes, a value attached, its options with
    // theirs, long and short.
    const Target envQuoted = Script("{id}-w.sh", "#!/usr/bin/env -S \"sh\" -e", kShBody);
    const Target envSplitLong = Script("{id}-w.sh", "#!/usr/bin/env --split-string=sh -e", kShBody);
    const Target envAttached = Script("{id}-w.sh", "#!/usr/bin/env -Ssh -e", kShBody);
    const Target envUnsetLong = Script("{id}-w.sh", "#!/usr/bin/env -S --unset V sh", kShBody);
    const Target envChdir = Script("{id}-w.sh", "#!/usr/bin/env -S --chdir / sh", kShBody);
    const Target envChdirShort = Script("{id}-w.sh", "#!/usr/bin/env -S -C / {file}", kCopyRunsIt);
    // What names no interpreter: a variable's value, or a line without !.
    const Target envVariable = ScriptStartedBy("{id}-w.sh", "#!/usr/bin/env -S ${INTERP}", kCopyRunsIt, "{file} {script} 3");
    const Target noBang = ScriptStartedBy("{id}-w.sh", "# {file}", kCopyRunsIt, "{file} {script} 3");
    const Target binEnv = Script("{id}-w.sh", "#!/bin/env sh", kShBody);
    const Target pythonCrlf =
        ScriptStartedBy("{id}-w.py", "#!/usr/bin/env python3\r", kPythonBody, "/usr/bin/python3 {script}");
    const Target pythonSplit = Script("{id}-w.py", "#!/usr/bin/env -S python3 -u", kPythonBody);
    Check({
        {"#!/usr/bin/env<TAB>sh", {envTab}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {envTab}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env -S LC_ALL=C sh", {envSetting}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {envSetting}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env -S -u HOME sh", {envUnset}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {envUnset}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"a #! line of 200 bytes", {longLine}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {longLine}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"a #! line ended by CRLF", {crlf}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {crlf}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env -S \"sh\" -e", {envQuoted}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {envQuoted}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env --split-string=sh -e", {envSplitLong}, {"{id}-w.sh"}, 1, kNone},
        {"#!/usr/bin/env -Ssh -e", {envAttached}, {"{id}-w.sh"}, 1, kNone},
        {"#!/usr/bin/env -S --unset V sh", {envUnsetLong}, {"{id}-w.sh"}, 1, kNone},
        {"#!/usr/bin/env -S --chdir / sh", {envChdir}, {"{id}-w.sh"}, 1, kNone},
        {"#!/usr/bin/env -S -C / interp", {envChdirShort}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {envChdirShort}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env -S ${INTERP}", {envVariable}, {"{id}-w.sh"}, 0, kNone},
        {"a first line of # and the interpreter", {noBang}, {"{id}-w.sh"}, 0, kNone},
        {"#!/bin/env sh", {binEnv}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {binEnv}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"python3 {id}-w.py, its #! line ended by CRLF", {pythonCrlf}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {pythonCrlf}, {"/k", "{id}-w.py"}, 0, kFirstListed},
        {"#!/usr/bin/env -S python3 -u", {pythonSplit}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {pythonSplit}, {"/k", "{id}-w.py"}, 0, kFirstListed},
    });
}

TEST_F(LinuxTool, ASupervisorIsNotTakenForTheScriptItStarts)
{
    // sup worker, whose child runs worker: the child goes by the worker's
    // name, and /k ends the child, answering once it is gone. Each says it
    // runs on the descriptor 3 they share, the supervisor with its child's
    // id.
    struct Supervisor {
        const char *what;
        const char *interpreter;
        const char *extension;
        std::string supervisor;
        std::string worker;
    };
    const Supervisor supervisors[] = {
        {"sh", "/bin/sh", ".sh", "#!/bin/sh\n/bin/sh \"$1\" &\necho $! >&3\nexec 3>&-\nread x <\"$0.fifo\"\n",
         "#!/bin/sh\nprintf r >&3\nexec 3>&-\nread x <\"$0.fifo\"\n"},
        {"python3", "/usr/bin/python3", ".py",
         "#!/usr/bin/env python3\nimport os, subprocess, sys, time\n"
         "child = subprocess.Popen([sys.executable, sys.argv[1]], pass_fds=(3,))\n"
         "os.write(3, b'%d\\n' % child.pid)\nos.close(3)\ntime.sleep(120)\n",
         "#!/usr/bin/env python3\nimport os, time\nos.write(3, b'r')\nos.close(3)\ntime.sleep(120)\n"},
    };
    for (const Supervisor &s : supervisors) {
        if (!Runs(s.what, kNeedsNothing, {s.interpreter}))
            continue;
        SCOPED_TRACE(s.what);
        const std::string folder = fs::path(Copy(TargetProgram(), "unused")).parent_path();
        const std::string supervisor = Expand("{id}-sup") + s.extension, worker = Expand("{id}-worker") + s.extension;
        for (const std::string &name : {supervisor, worker})
            ASSERT_TRUE(WriteText(folder + "/" + name, name == supervisor ? s.supervisor : s.worker) &&
                        mkfifo((folder + "/" + name + ".fifo").c_str(), 0644) == 0);
        std::string said;
        pid_t pid = SpawnAndHear({.argv = {s.interpreter, supervisor, worker}, .folder = folder}, &said);
        ASSERT_GT(pid, 0);
        pid_t child = atoi(said.c_str());
        ASSERT_GT(child, 0) << "the supervisor did not say its child's id: " << said;
        // Not ours to wait for, but ours to end.
        m_started.push_back(child);
        ASSERT_NE(said.find('r'), std::string::npos) << "the worker did not say that it runs";

        EXPECT_EQ(RunTool({worker}), 1);
        EXPECT_EQ(RunTool({supervisor}), 1);
        EXPECT_EQ(RunTool({"/k", worker}), 0);
        char state = StateOf(child);
        EXPECT_TRUE(state == 0 || state == 'Z') << "the worker runs on, in state " << state;
        EXPECT_EQ(WaitFor(pid, 0.2), -1) << "the supervisor should run on";
        EndAll();
    }
}

TEST_F(LinuxTool, AScriptIsReadWithItsOwnersRights)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the interpreter must be nobody's, and the tool root's";
    // Nobody's interpreter, run by hand with a link of nobody's to a file,
    // in groups of its own: root reads the file as nobody would, in those
    // groups, and finds a script only where nobody may read it. So too
    // where the interpreter is set-user-ID, either way, since its command
    // line is written by another than it runs as. A caller who is not
    // root reads its own processes' scripts with its own rights, whatever
    // groups either has, and cannot tell of another's.
    enum SetId { kNoSetId, kSetuidRootByNobody, kSetuidNobodyByRoot };
    enum Asker { kAskedByRoot, kAskedByNobody, kAskedByAThirdUser };
    struct Owned {
        const char *what;
        mode_t mode;
        gid_t fileGroup;
        std::vector<gid_t> groups;
        SetId setId;
        Asker asker;
        std::vector<gid_t> askerGroups;
        bool bKill;
        int status;
    };
    std::vector<gid_t> many;
    for (gid_t gid = 5000; gid < 5071; ++gid)
        many.push_back(gid);
    const Owned cases[] = {
        {"a file nobody may read", 0644, 0, {}, kNoSetId, kAskedByRoot, {}, false, 1},
        {"a file only root may read", 0600, 0, {}, kNoSetId, kAskedByRoot, {}, false, 0},
        {"a file its group may read, the interpreter in that group", 0640, 4242, {4242}, kNoSetId, kAskedByRoot, {},
         false, 1},
        {"the same, named by an interpreter set-user-ID to root", 0600, 0, {}, kSetuidRootByNobody, kAskedByRoot, {},
         false, 0},
        {"root's file, named by an interpreter set-user-ID to nobody", 0600, 0, {}, kSetuidNobodyByRoot, kAskedByRoot,
         {}, false, 0},
        {"asked by nobody in 71 groups, as its interpreter is", 0644, 0, many, kNoSetId, kAskedByNobody, many, false, 1},
        {"asked by nobody in a group more than its interpreter", 0644, 0, {4242}, kNoSetId, kAskedByNobody,
         {4242, 4243}, false, 1},
        {"asked by nobody in none of its interpreter's groups", 0644, 0, {4242}, kNoSetId, kAskedByNobody, {}, false,
         1},
        {"one that only its group may read, asked by nobody in it", 0640, 4242, {4242}, kNoSetId, kAskedByNobody,
         {4242}, false, 1},
        {"asked by nobody without the group, who cannot tell", 0640, 4242, {4242}, kNoSetId, kAskedByNobody, {}, false,
         2},
        {"nor end it", 0640, 4242, {4242}, kNoSetId, kAskedByNobody, {}, true, 2},
        {"asked by a third user, who cannot tell", 0644, 0, {}, kNoSetId, kAskedByAThirdUser, {}, false, 2},
        {"nor end it", 0644, 0, {}, kNoSetId, kAskedByAThirdUser, {}, true, 2},
    };
    struct statvfs vfs;
    const bool bNoSetId = statvfs(m_dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID);
    for (const Owned &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setId != kNoSetId && bNoSetId) {
            std::cout << "skip: " << c.what << ": " << m_dir << " lies on a file system mounted nosuid\n";
            continue;
        }
        const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
        const std::string folder = fs::path(interpreter).parent_path();
        const std::string secret = folder + "/" + Expand("{id}-secret"), script = Expand("{id}-k.sh");
        ASSERT_TRUE(WriteText(secret, "#!" + interpreter + "\n", c.mode));
        ASSERT_EQ(chown(secret.c_str(), 0, c.fileGroup), 0);
        ASSERT_EQ(symlink(secret.c_str(), (folder + "/" + script).c_str()), 0);
        if (c.setId == kSetuidNobodyByRoot) {
            ASSERT_EQ(chown(interpreter.c_str(), kNobodyId, kNobodyId), 0);
        }
        if (c.setId != kNoSetId) {
            ASSERT_EQ(chmod(interpreter.c_str(), 04755), 0);
        }
        Program start = {.argv = {interpreter, script, "3"}, .folder = folder};
        if (c.setId != kSetuidNobodyByRoot)
            start.user = Nobody(c.groups);
        std::string said;
        pid_t pid = SpawnAndHear(start, &said);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(said, "r") << "the interpreter did not start";
        std::vector<std::string> args = {script};
        if (c.bKill)
            args.insert(args.begin(), "/k");
        switch (c.asker) {
        case kAskedByRoot: EXPECT_EQ(RunTool(args), c.status); break;
        case kAskedByNobody: EXPECT_EQ(RunTool(args, Nobody(c.askerGroups)), c.status); break;
        case kAskedByAThirdUser:
            EXPECT_EQ(RunTool(args, User{kThirdUserId, kThirdUserId}), c.status);
            break;
        }
        EXPECT_EQ(WaitFor(pid, 0), -1) << "the interpreter should run on";
        EndAll();
    }
}

// The folder of a pids cgroup of the caller's own, v2's or v1's, in which
// a process counts with its children; empty where none can be made, the
// reason in *pWhy.
std::string MakePidsGroup(const std::string &name, std::string *pWhy)
{
    const std::string v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/pids";
    std::string parent;
    if (ReadText(v2 + "/cgroup.subtree_control").find("pids") != std::string::npos)
        parent = v2;
    else if (access((v1 + "/cgroup.procs").c_str(), W_OK) == 0)
        parent = v1;
    const std::string group = parent + "/" + name;
    if (parent.empty() || mkdir(group.c_str(), 0755) != 0) {
        *pWhy = "no pids cgroup to make one in here (neither v2 with pids in its root's subtree_control, nor v1's)";
        return "";
    }
    return group;
}

TEST_F(LinuxTool, AScriptIsReadByTheScanItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the interpreter must be nobody's, and the tool root's";
    // No process reads for the scan: not one of nobody's, which nobody
    // could stop or read while it reads, nor one more that a limit on
    // processes would refuse. While the scan takes nobody's rights (its
    // last step, capset, held for us), it is root's to nobody.
    const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
    const std::string folder = fs::path(interpreter).parent_path();
    const std::string script = Expand("{id}-k.sh");
    ASSERT_TRUE(WriteText(folder + "/" + script, "#!" + interpreter + "\n", 0644));
    std::string said;
    ASSERT_GT(SpawnAndHear({.argv = {interpreter, script, "3"}, .folder = folder, .user = Nobody()}, &said), 0);
    ASSERT_EQ(said, "r") << "the interpreter did not start";
    // Each a function of its own, so that a case whose set-up fails ends
    // alone.
    [&] {
        SCOPED_TRACE("nobody, while the scan reads with its rights");
        int listener;
        pid_t run = RunNotifiedOn(SYS_capset, {m_tool, script}, &listener);
        ASSERT_GT(run, 0);
        struct seccomp_notif req;
        ASSERT_TRUE(HoldCall(listener, 30, &req)) << "the scan took no identity";
        const std::string status = ReadText("/proc/" + std::to_string(req.pid) + "/status");
        EXPECT_NE(status.find("\nUid:\t0\t0\t0\t65534\n"), std::string::npos) << status;
        EXPECT_NE(status.find("\nGid:\t0\t0\t0\t65534\n"), std::string::npos) << status;
        // What nobody can do to it, answered as its status's bits.
        pid_t probe = fork();
        if (probe == 0) {
            if (!Become(Nobody()))
                _exit(kNotSetUp);
            const std::string environ = "/proc/" + std::to_string(req.pid) + "/environ";
            int bits = (kill(static_cast<pid_t>(req.pid), SIGSTOP) == 0 ? 1 : 0) |
                       (open(environ.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 2 : 0);
            _exit(bits);
        }
        EXPECT_EQ(WaitFor(probe, 10), 0) << "1: nobody stopped the scan; 2: nobody read its environment";
        LetCallsGoOn(listener, req, run);
        EXPECT_EQ(WaitFor(run, 30), 1);
    }();
    [&] {
        // The room a search for a name that no process has needs, measured,
        // since an emulator's threads and a sanitizer's count too.
        SCOPED_TRACE("in a pids cgroup with room for the tool and its scan alone");
        std::string why;
        const std::string group = MakePidsGroup(m_tag + "-pids", &why);
        if (group.empty()) {
            std::cout << "skip: a pids cgroup at its limit: " << why << "\n";
            return;
        }
        auto runWithin = [&](int cPids, const std::string &name) {
            std::vector<std::string> argv = {m_tool, name};
            std::vector<char *> pointers = Pointers(argv);
            const std::string procs = group + "/cgroup.procs";
            if (!WriteText(group + "/pids.max", std::to_string(cPids), 0644))
                return kNotSetUp;
            pid_t run = fork();
            if (run == 0) {
                if (WriteText(procs, std::to_string(getpid()), 0644))
                    execv(pointers[0], pointers.data());
                _exit(kNotSetUp);
            }
            return WaitFor(run, 60);
        };
        int cRoom = 1;
        while (cRoom < 16 && runWithin(cRoom, Expand("{id}-absent")) != 0)
            ++cRoom;
        EXPECT_LT(cRoom, 16) << "a search answered 0 within no limit of fewer than 16 processes";
        EXPECT_EQ(runWithin(cRoom, script), 1) << "within " << cRoom << " processes, as few as a search needs";
        rmdir(group.c_str());
    }();
}

TEST_F(LinuxTool, AScriptReadIsTheHeldProcesss)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and give a process the number of another";
    // The interpreter found ends as its script is read, and another run of
    // the same interpreter takes its id: the script is no name of the one
    // held.
    const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
    const std::string folder = fs::path(interpreter).parent_path();
    const std::string script = Expand("{id}-w.sh");
    ASSERT_TRUE(WriteText(folder + "/" + script, "#!" + interpreter + "\n"));
    int result = InPrivateProc("", [&] {
        std::string said;
        pid_t pid = SpawnAndHear({.argv = {interpreter, script, "3"}, .folder = folder}, &said);
        return pid > 0 && said == "r" ? SearchAsItsIdPasses(m_tool, script, pid, interpreter, {{SYS_capset, -1}}, "")
                                      : kNotStarted;
    });
    ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    EXPECT_EQ(result, 0) << WhyNot(result) << " (the one that took the id)";
}

TEST_F(LinuxTool, AScriptsPathIsLookedUpOnce)
{
    // 400 interpreters whose scripts' path leads through 40 links of 4 KB
    // each, in and out of a folder, to a file that is no script: looked up
    // once, by the kernel or a name at a time, it is none.
    const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
    const std::string folder = fs::path(interpreter).parent_path();
    const std::string word = folder + "/" + Expand("{id}-maze.sh");
    ASSERT_TRUE(WriteText(folder + "/end", "no script\n"));
    ASSERT_EQ(mkdir((folder + "/d").c_str(), 0755), 0);
    for (int i = 1; i <= 40; ++i) {
        std::string target;
        for (size_t j = 0; j < 800; ++j)
            target += "d/../";
        target += i < 40 ? "m" + std::to_string(i + 1) : "end";
        const std::string link = i == 1 ? word : folder + "/m" + std::to_string(i);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
    for (int i = 0; i < 400; ++i) {
        std::string said;
        ASSERT_GT(SpawnAndHear({.argv = {interpreter, word, "3"}, .folder = folder}, &said), 0);
        ASSERT_EQ(said, "r");
    }
    EXPECT_EQ(RunTool({"{id}-maze.sh"}), 0);
    EXPECT_EQ(RunTool({"{id}-maze.sh"}, kNoOpenat2), 0) << "without openat2";
}

TEST_F(LinuxTool, AScriptOnAFileSystemThatRefusesRootCannotBeTold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a file system of its own";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse, to serve a file system of the test's own";
    // A FUSE file system of nobody's, mounted without allow_other, refuses
    // root, whatever its file-system ids: what it refuses is no refusal of
    // nobody's, who may look there, and finds no such file.
    const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
    const std::string script = Expand("{id}-absent.sh");
    int result = InPrivateProc("", [&]() -> int {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNoPrivateMounts;
        const std::string root = m_dir + "/nobodys";
        pid_t daemon = MountStalling(root, kNobodyId);
        std::string said;
        if (daemon < 0)
            return kNotSetUp;
        if (SpawnAndHear({.argv = {interpreter, root + "/" + script, "3"}, .user = Nobody()}, &said) <= 0 ||
            said != "r")
            return kNotStarted;
        int byRoot = RunTool({script});
        int byNobody = RunTool({script}, Nobody());
        EndAll();
        kill(daemon, SIGKILL);
        return byRoot == 2 && byNobody == 0 ? 0 : 1 + byRoot * 4 + byNobody;
    });
    ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    if (result == kNoPrivateMounts)
        GTEST_SKIP() << "cannot make the mounts of a namespace private here (in a chroot): they would reach the system's";
    EXPECT_EQ(result, 0) << WhyNot(result) << " (1 + root's answer * 4 + nobody's)";
}

TEST_F(LinuxTool, AScriptReadByRightsNotTakenCannotBeTold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run an interpreter as root of a user namespace that maps users of its own";
    // What the process may read by rights that the tool does not take, it
    // cannot tell of: root of a user namespace of its own (users 4302 and
    // 4303, its 0 and 1) reads a file of its user 1 that only that user may
    // read, which the tool, taking user 4302 and no capability of another
    // namespace, may not; and a file of /proc, where each process sees its
    // own as self.
    const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
    const std::string folder = fs::path(interpreter).parent_path();
    const std::string mapped = Expand("{id}-mapped.sh"), self = Expand("{id}-self.sh");
    ASSERT_TRUE(WriteText(folder + "/" + mapped, "#!" + interpreter + "\n", 0600));
    ASSERT_EQ(chown((folder + "/" + mapped).c_str(), 4303, 4303), 0);
    ASSERT_EQ(symlink("/proc/self/status", (folder + "/" + self).c_str()), 0);
    {
        SCOPED_TRACE("root of a user namespace, over a file of its own user 1");
        int unshared[2], mapsMade[2], ready[2];
        ASSERT_TRUE(pipe2(unshared, O_CLOEXEC) == 0 && pipe2(mapsMade, O_CLOEXEC) == 0 && pipe2(ready, O_CLOEXEC) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            char c;
            if (unshare(CLONE_NEWUSER) != 0 || write(unshared[1], "u", 1) != 1 || read(mapsMade[0], &c, 1) != 1 ||
                setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0 || dup2(ready[1], 3) != 3 || chdir(folder.c_str()) != 0)
                _exit(kNotSetUp);
            execl(interpreter.c_str(), interpreter.c_str(), mapped.c_str(), "3", static_cast<char *>(nullptr));
            _exit(kNotStarted);
        }
        ASSERT_GT(pid, 0);
        m_started.push_back(pid);
        close(ready[1]);
        char c;
        const std::string proc = "/proc/" + std::to_string(pid);
        auto map = [&proc](const char *file) {
            int fd = open((proc + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
            bool bWritten = fd >= 0 && write(fd, "0 4302 2", 8) == 8;
            if (fd >= 0)
                close(fd);
            return bWritten;
        };
        bool bMapped = read(unshared[0], &c, 1) == 1 && map("uid_map") && map("gid_map") && write(mapsMade[1], "m", 1) == 1;
        if (!bMapped) {
            std::cout << "skip: root of a user namespace: the system refuses a user namespace here (in a chroot, say)\n";
        } else {
            EXPECT_EQ(read(ready[0], &c, 1), 1) << "the interpreter did not start in its namespace";
            EXPECT_EQ(RunTool({mapped}, kAsWeAre), 2);
            EXPECT_EQ(RunTool({"/k", mapped}, kAsWeAre), 2);
            EXPECT_EQ(WaitFor(pid, 0), -1) << "the interpreter was ended";
        }
        for (int fd : {unshared[0], unshared[1], mapsMade[0], mapsMade[1], ready[0]})
            close(fd);
        EndAll();
    }
    {
        SCOPED_TRACE("a link to /proc/self/status");
        std::string said;
        ASSERT_GT(SpawnAndHear({.argv = {interpreter, self, "3"}, .folder = folder}, &said), 0);
        ASSERT_EQ(said, "r");
        EXPECT_EQ(RunTool({self}, kAsWeAre), 2);
        EXPECT_EQ(RunTool({self}, kNoOpenat2), 2) << "without openat2";
        EndAll();
    }
}

TEST_F(LinuxTool, TheToolRunsNoScript)
{
    // The word of its own command line that an interpreter's would run is
    // the name asked: a file of that name in the folder it runs in, whose
    // first line names the tool, makes no process go by it, nor the tool
    // end itself.
    const std::string folder = fs::path(m_tool).parent_path();
    ASSERT_TRUE(WriteText(folder + "/" + Expand("{id}-self.sh"), "#!" + m_tool + "\n"));
    for (const char *switchArg : {"", "-k", "/k"}) {
        SCOPED_TRACE(switchArg);
        Program tool = Tool({"{id}-self.sh"});
        if (*switchArg != '\0')
            tool.argv.insert(tool.argv.begin() + 1, switchArg);
        tool.folder = folder;
        EXPECT_EQ(RunToEnd(tool), 0);
    }
}

TEST_F(LinuxTool, AFifoOfTheScriptsNameIsNeverOpened)
{
    // A writer blocks on the FIFO until a reader opens it: it is still
    // blocked once the tool has looked, and ended it, by the name.
    const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
    const std::string folder = fs::path(interpreter).parent_path();
    const std::string fifo = folder + "/" + Expand("{id}-w.sh");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t writer = fork();
    if (writer == 0)
        _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    ASSERT_GT(writer, 0);
    m_started.push_back(writer);
    std::string said;
    pid_t pid = SpawnAndHear({.argv = {interpreter, fifo, "3"}}, &said);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(said, "r");
    EXPECT_EQ(RunTool({"{id}-w.sh"}), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-w.sh"}), 0);
    EXPECT_EQ(WaitFor(writer, 0.2), -1) << "the FIFO was opened: its writer went on";
    EXPECT_EQ(WaitFor(pid, 0), -1) << "the process that named the FIFO was ended";
}

TEST_F(LinuxTool, ReadsEveryScriptWithFewDescriptors)
{
    // 40 interpreters whose scripts' files are not theirs, each read from a
    // folder of its own, listed before one whose is: a descriptor left open
    // for each read would use up 16 long before the last.
    std::vector<Target> targets(40, ScriptStartedBy("{id}-w.sh", "#!/nothing", kCopyRunsIt, "{file} {script} 3"));
    targets.push_back(ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3"));
    std::vector<pid_t> pids;
    for (const Target &t : targets)
        pids.push_back(Start(t));
    for (pid_t pid : pids)
        ASSERT_GT(pid, 0) << "a target did not start";
    int count = 0;
    std::vector<int> at = ListedAt(pids, count);
    for (size_t i = 0; i + 1 < pids.size(); ++i)
        if (at[i] > at.back())
            GTEST_SKIP() << "process ids have wrapped: the script is not listed after the others";
    EXPECT_EQ(RunTool({"{id}-w.sh"}, kFewDescriptors), 1);
    EXPECT_EQ(RunTool({"/k", "{id}-w.sh"}, kFewDescriptors), 0);
    EXPECT_EQ(WaitFor(pids.back(), 0), kKilledStatus);
}

TEST_F(LinuxTool, AScriptIsReadAsItsProcessSeesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process in a root of its own";
    // An interpreter run by hand in a root of its own, its script's path
    // looked up there: from its root, or from its folder in it, through
    // links as the root's own, and never out of it. A file's text is a
    // link's target where it begins with "->"; a path that ends in '/' is a
    // folder.
    struct Seen {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        const char *folder;
        std::string word;
        int status;
    };
    const std::string host = m_dir + "/host/srv/app";
    const std::string script = Expand("{id}-w.sh");
    ASSERT_TRUE(fs::create_directories(host));
    ASSERT_TRUE(WriteText(host + "/" + script, "#!/interp\n"));
    // The script through a chain of links, each an absolute one to the
    // next: the kernel follows 40 in a lookup, and no more.
    auto chain = [&script](int cLinks) {
        std::vector<std::pair<std::string, std::string>> files = {{"/real.sh", "#!/interp"}};
        for (int i = 1; i <= cLinks; ++i)
            files.push_back({i == 1 ? "/" + script : "/l" + std::to_string(i), i == cLinks ? "->/real.sh" : "->/l" + std::to_string(i + 1)});
        return files;
    };
    const Seen cases[] = {
        {"an absolute path", {{"/" + script, "#!/interp"}}, "/", "/" + script, 1},
        {"through 40 links", chain(40), "/", "/" + script, 1},
        {"through 41 links", chain(41), "/", "/" + script, 0},
        {"a link to a file with a '/' after it", {{"/real.sh", "#!/interp"}, {"/" + script, "->/real.sh/"}}, "/",
         "/" + script, 0},
        {"through an absolute link", {{"/srv/app/" + script, "#!/interp"}, {"/app", "->/srv/app"}}, "/",
         "/app/" + script, 1},
        {"a relative path, through ..", {{"/srv/app/" + script, "#!/interp"}, {"/work/", ""}}, "/work",
         "../srv/app/" + script, 1},
        {"a relative path, through an absolute link", {{"/srv/app/" + script, "#!/interp"}, {"/work/app", "->/srv/app"}},
         "/work", "app/" + script, 1},
        {".. of its root is its root", {{"/" + script, "#!/interp"}}, "/", "../../" + script, 1},
        {"a link to where the host has the script", {{"/app", "->" + host}}, "/", "/app/" + script, 0},
    };
    for (const Seen &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = fs::path(Copy(TargetProgram(), "interp")).parent_path();
        for (const auto &[path, text] : c.files) {
            fs::create_directories(fs::path(root + path).parent_path());
            bool bMade = text.rfind("->", 0) == 0 ? symlink(text.c_str() + 2, (root + path).c_str()) == 0
                         : path.back() == '/'     ? true
                                                  : WriteText(root + path, text + "\n");
            ASSERT_TRUE(bMade) << path;
        }
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(ready[1], 3);
            if (chroot(root.c_str()) == 0 && chdir(c.folder) == 0)
                execl("/interp", "/interp", c.word.c_str(), "3", static_cast<char *>(nullptr));
            _exit(99);
        }
        close(ready[1]);
        char ch;
        ASSERT_EQ(read(ready[0], &ch, 1), 1) << "the interpreter did not start in its root";
        close(ready[0]);
        m_started.push_back(pid);
        // Looked up by the kernel, and where it has no openat2, a name at a
        // time.
        EXPECT_EQ(RunTool({"{id}-w.sh"}), c.status);
        EXPECT_EQ(RunTool({"{id}-w.sh"}, kNoOpenat2), c.status) << "without openat2";
        EXPECT_EQ(RunTool({"/k", "{id}-w.sh"}), 0);
        EXPECT_EQ(WaitFor(pid, 0), c.status == 1 ? kKilledStatus : -1);
        EndAll();
    }
}

} // namespace
