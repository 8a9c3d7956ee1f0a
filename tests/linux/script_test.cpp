// The Linux build against real processes that run scripts: which word of a
// command line names the script its interpreter runs, and how the tool
// reads that file: as the process would, and never a file that is no
// script.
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
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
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
    std::vector<Case> cases = {
        {"a wrapper of another script", {wrapper}, {"{id}-svc.sh"}, 0, kNone},
        {"is not ended", {wrapper}, {"/k", "{id}-svc.sh"}, 0, kNone},
        {"but goes by its own", {wrapper}, {"{id}-stop.sh"}, 1, kNone},
        {"sh -c CODE {id}-x.sh", {shellCode}, {"{id}-x.sh"}, 0, kNone},
        {"is not ended", {shellCode}, {"/k", "{id}-x.sh"}, 0, kNone},
        {"tail of a multi-call binary's sh script", {multiCall}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {multiCall}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"sh -e -u {id}-w.sh", {option}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {option}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"sh -e -- {id}-w.sh", {endOfOptions}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {endOfOptions}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"sh -o nounset {id}-w.sh hides it", {optionValue}, {"{id}-w.sh"}, 0, kNone},
    };
    if (Has("/bin/bash")) {
        const Target bashCode =
            ScriptStartedBy("{id}-x.sh", "#!/bin/bash", kShBody, "/bin/bash -c 'read x <\"$0.fifo\"' {script}", true);
        cases.push_back({"bash -c CODE {id}-x.sh", {bashCode}, {"{id}-x.sh"}, 0, kNone});
        cases.push_back({"is not ended", {bashCode}, {"/k", "{id}-x.sh"}, 0, kNone});
    }
    if (Has("/usr/bin/python3")) {
        const Target pythonCode = ScriptStartedBy("{id}-x.py", "#!/usr/bin/env python3", kPythonBody,
                                                  "/usr/bin/python3 -c 'import time; time.sleep(120)' {script}", true);
        // The module runs the script, which says that it runs.
        const Target pythonModule =
            ScriptStartedBy("{id}-x.py", "#!/usr/bin/env python3", kPythonBody, "/usr/bin/python3 -m cProfile {script}");
        const Target pythonOption =
            ScriptStartedBy("{id}-w.py", "#!/usr/bin/env python3", kPythonBody, "/usr/bin/python3 -u {script}");
        cases.push_back({"python3 -c CODE {id}-x.py", {pythonCode}, {"{id}-x.py"}, 0, kNone});
        cases.push_back({"is not ended", {pythonCode}, {"/k", "{id}-x.py"}, 0, kNone});
        cases.push_back({"python3 -m MODULE {id}-x.py", {pythonModule}, {"{id}-x.py"}, 0, kNone});
        cases.push_back({"is not ended", {pythonModule}, {"/k", "{id}-x.py"}, 0, kNone});
        cases.push_back({"python3 -u {id}-w.py", {pythonOption}, {"{id}-w.py"}, 1, kNone});
        cases.push_back({"and ended", {pythonOption}, {"/k", "{id}-w.py"}, 0, kFirstListed});
    }
    Check(cases);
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
    std::vector<Case> cases = {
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
    };
    if (Has("/bin/env")) {
        const Target binEnv = Script("{id}-w.sh", "#!/bin/env sh", kShBody);
        cases.push_back({"#!/bin/env sh", {binEnv}, {"{id}-w.sh"}, 1, kNone});
        cases.push_back({"and ended", {binEnv}, {"/k", "{id}-w.sh"}, 0, kFirstListed});
    }
    if (Has("/usr/bin/python3")) {
        const Target pythonCrlf =
            ScriptStartedBy("{id}-w.py", "#!/usr/bin/env python3\r", kPythonBody, "/usr/bin/python3 {script}");
        const Target pythonSplit = Script("{id}-w.py", "#!/usr/bin/env -S python3 -u", kPythonBody);
        cases.push_back({"python3 {id}-w.py, its #! line ended by CRLF", {pythonCrlf}, {"{id}-w.py"}, 1, kNone});
        cases.push_back({"and ended", {pythonCrlf}, {"/k", "{id}-w.py"}, 0, kFirstListed});
        cases.push_back({"#!/usr/bin/env -S python3 -u", {pythonSplit}, {"{id}-w.py"}, 1, kNone});
        cases.push_back({"and ended", {pythonSplit}, {"/k", "{id}-w.py"}, 0, kFirstListed});
    }
    Check(cases);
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
    std::vector<Supervisor> supervisors = {
        {"sh", "/bin/sh", ".sh", "#!/bin/sh\n/bin/sh \"$1\" &\necho $! >&3\nexec 3>&-\nread x <\"$0.fifo\"\n",
         "#!/bin/sh\nprintf r >&3\nexec 3>&-\nread x <\"$0.fifo\"\n"},
    };
    if (Has("/usr/bin/python3"))
        supervisors.push_back({"python3", "/usr/bin/python3", ".py",
                               "#!/usr/bin/env python3\nimport os, subprocess, sys, time\n"
                               "child = subprocess.Popen([sys.executable, sys.argv[1]], pass_fds=(3,))\n"
                               "os.write(3, b'%d\\n' % child.pid)\nos.close(3)\ntime.sleep(120)\n",
                               "#!/usr/bin/env python3\nimport os, time\nos.write(3, b'r')\nos.close(3)\n"
                               "time.sleep(120)\n"});
    for (const Supervisor &s : supervisors) {
        SCOPED_TRACE(s.what);
        const std::string folder = fs::path(Copy(PROBE_TARGET, "unused")).parent_path();
        const std::string supervisor = Expand("{id}-sup") + s.extension, worker = Expand("{id}-worker") + s.extension;
        for (const std::string &name : {supervisor, worker})
            ASSERT_TRUE(WriteFile(folder + "/" + name, name == supervisor ? s.supervisor : s.worker) &&
                        mkfifo((folder + "/" + name + ".fifo").c_str(), 0644) == 0);
        std::string said;
        pid_t pid = SpawnAndHear({s.interpreter, supervisor, worker}, &said, folder);
        ASSERT_GT(pid, 0);
        pid_t child = atoi(said.c_str());
        ASSERT_GT(child, 0) << "the supervisor did not say its child's id: " << said;
        // Not ours to wait for, but ours to end.
        m_started.push_back(child);
        ASSERT_NE(said.find('r'), std::string::npos) << "the worker did not say that it runs";

        EXPECT_EQ(RunTool({worker}, kAsWeAre), 1);
        EXPECT_EQ(RunTool({supervisor}, kAsWeAre), 1);
        EXPECT_EQ(RunTool({"/k", worker}, kAsWeAre), 0);
        char state = StateOf(child);
        EXPECT_TRUE(state == 0 || state == 'Z') << "the worker runs on, in state " << state;
        EXPECT_EQ(WaitFor(pid, 0.2), -1) << "the supervisor should run on";
        EndAll();
    }
}

TEST_F(LinuxTool, AScriptIsReadWithItsOwnersRights)
{
    if (!CanDropPrivileges())
        GTEST_SKIP() << "needs root and setpriv: the interpreter must be nobody's, and the tool root's";
    // Nobody's interpreter, run by hand with a link of nobody's to a file:
    // where only root may read the file, root reads it as nobody would,
    // and finds no script; so too where the interpreter is set-user-ID to
    // root, since its command line is still nobody's.
    struct Owned {
        const char *what;
        mode_t mode;
        bool bSetuid;
        int status;
    };
    const Owned cases[] = {
        {"a file nobody may read", 0644, false, 1},
        {"a file only root may read", 0600, false, 0},
        {"the same, named by a set-user-ID interpreter", 0600, true, 0},
    };
    struct statvfs vfs;
    const bool bNoSetId = statvfs(m_dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID);
    for (const Owned &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bSetuid && bNoSetId) {
            std::cout << "skip: " << c.what << ": " << m_dir << " lies on a file system mounted nosuid\n";
            continue;
        }
        const std::string interpreter = Copy(PROBE_TARGET, Expand("{id}-interp"));
        const std::string folder = fs::path(interpreter).parent_path();
        const std::string secret = folder + "/" + Expand("{id}-secret"), script = Expand("{id}-k.sh");
        ASSERT_TRUE(WriteFile(secret, "#!" + interpreter + "\n", c.mode));
        ASSERT_EQ(symlink(secret.c_str(), (folder + "/" + script).c_str()), 0);
        if (c.bSetuid) {
            ASSERT_EQ(chmod(interpreter.c_str(), 04755), 0);
        }
        std::string said;
        ASSERT_GT(SpawnAndHear({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                interpreter, script, "3"},
                               &said, folder),
                  0);
        ASSERT_EQ(said, "r") << "the interpreter did not start as nobody";
        EXPECT_EQ(RunTool({script}, kAsWeAre), c.status);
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
    ASSERT_TRUE(WriteFile(folder + "/" + Expand("{id}-self.sh"), "#!" + m_tool + "\n"));
    for (const char *switchArg : {"", "-k", "/k"}) {
        SCOPED_TRACE(switchArg);
        std::vector<std::string> argv = {m_tool};
        if (*switchArg != '\0')
            argv.push_back(switchArg);
        argv.push_back(Expand("{id}-self.sh"));
        FileActions fileActions;
        posix_spawn_file_actions_addchdir_np(&fileActions.actions, folder.c_str());
        pid_t pid = Spawn(argv, &fileActions.actions);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitFor(pid, 60), 0);
    }
}

TEST_F(LinuxTool, AFifoOfTheScriptsNameIsNeverOpened)
{
    // A writer blocks on the FIFO until a reader opens it: it is still
    // blocked once the tool has looked, and ended it, by the name.
    const std::string interpreter = Copy(PROBE_TARGET, Expand("{id}-interp"));
    const std::string folder = fs::path(interpreter).parent_path();
    const std::string fifo = folder + "/" + Expand("{id}-w.sh");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t writer = Spawn({"/bin/sh", "-c", "exec 4>\"$0\"", fifo});
    ASSERT_GT(writer, 0);
    m_started.push_back(writer);
    std::string said;
    pid_t pid = SpawnAndHear({interpreter, fifo, "3"}, &said);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(said, "r");
    EXPECT_EQ(RunTool({"{id}-w.sh"}, kAsWeAre), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-w.sh"}, kAsWeAre), 0);
    EXPECT_EQ(WaitFor(writer, 0.2), -1) << "the FIFO was opened: its writer went on";
    EXPECT_EQ(WaitFor(pid, 0), -1) << "the process that named the FIFO was ended";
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
    ASSERT_TRUE(WriteFile(host + "/" + script, "#!/interp\n"));
    const Seen cases[] = {
        {"an absolute path", {{"/" + script, "#!/interp"}}, "/", "/" + script, 1},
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
        const std::string root = fs::path(Copy(PROBE_TARGET, "interp")).parent_path();
        for (const auto &[path, text] : c.files) {
            fs::create_directories(fs::path(root + path).parent_path());
            bool bMade = text.rfind("->", 0) == 0 ? symlink(text.c_str() + 2, (root + path).c_str()) == 0
                         : path.back() == '/'     ? true
                                                  : WriteFile(root + path, text + "\n");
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
        EXPECT_EQ(RunTool({"{id}-w.sh"}, kAsWeAre), c.status);
        EXPECT_EQ(RunTool({"/k", "{id}-w.sh"}, kAsWeAre), 0);
        EXPECT_EQ(WaitFor(pid, 0), c.status == 1 ? kKilledStatus : -1);
        EndAll();
    }
}

} // namespace
