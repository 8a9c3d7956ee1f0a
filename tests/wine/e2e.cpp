// End-to-end tests of one taskprobe executable on the real process services.
//
//   e2e GROUP TOOL SAME_WIDTH_TARGET OTHER_WIDTH_TARGET [STAND_IN]
//
// TOOL is the taskprobe executable; for the group nsis, an installer built
// over the NSIS header (installer.nsi), which the cases run as they would
// run the tool, and STAND_IN one built over a stand-in for the tool
// (stand_in.cpp).
// Each case starts copies of a target program under the names it needs, runs
// a copy of the tool with the case's command line, and checks the exit status
// and the fate of every target: the one to be terminated has ended with exit
// code 1, the others still run. Names carry a tag unique to this run, so runs
// side by side never see each other's processes. Every wait is bounded, and
// whatever was started is ended through its handle or its job. Prints each
// case, and what differed; exits with 1 when a case failed.
//
// It is a Unicode program: it names files and starts processes in UTF-16, as
// installers built with Unicode tools do. A group's texts are bytes in a code
// page: most in the ANSI one, so that they reach the tool as from an ANSI
// caller, the Unicode group's in UTF-8.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <aclapi.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const DWORD kWaitMs = 30000;

enum Width { kSameWidth, kOtherWidth };

// What the target's access list grants everyone else, as Windows grants an
// ordinary caller a service's, an elevated program's or another user's
// process: all that its creator's defaults grant, limited query only, that
// and termination, or nothing at all.
enum Rights { kDefaultRights, kQueryOnly, kQueryAndTerminate, kNoRights };

struct Target {
    const char *name;
    Width width;
    Rights rights = kDefaultRights;
};

// Which target the run is to end.
const int kNone = -1;
const int kFirstListed = -2;
const int kEvery = -3;

// How the tool is called: directly, or from a batch file that reads its
// status with "if errorlevel" (and answers 10 + status) or with %ERRORLEVEL%
// (and answers 20 + status).
enum Caller { kDirect, kIfErrorlevel, kPercentErrorlevel };

struct Case {
    const char *name;
    std::vector<Target> targets;
    // The command line after the tool's path. In names and arguments, {id} is
    // this run's tag, {ID} the same in capitals, {long} a name of 260
    // characters; the tool itself runs as {id}-probe.exe (for the NSIS
    // group, the installer does).
    const char *args;
    int status;
    int ends;
    Caller caller = kDirect;
    // For the NSIS group: whether the installer over the stand-in runs;
    // how many copies of App a watcher keeps running, each started again as
    // soon as it ends; and for a Setup that is not silent, the button that
    // answers its question whether to end App, which it must ask.
    bool standIn = false;
    int watched = 0;
    int answer = 0;
};

const Target App = {"{id}-app.exe", kSameWidth};

const std::vector<Case> kSearch = {
    {"found", {App}, "{id}-app.exe", 1, kNone},
    {"absent", {}, "{id}-absent.exe", 0, kNone},
    {"another ASCII case", {{"{id}-Case.exe", kSameWidth}}, "{ID}-cASE.EXE", 1, kNone},
    {"without the extension", {App}, "{id}-app", 0, kNone},
    {"a prefix of the name", {App}, "{id}-app.ex", 0, kNone},
    {"quoted, with spaces", {{"{id} my app.exe", kSameWidth}}, "\"{id} my app.exe\"", 1, kNone},
    // Win32 keeps a leading space, and every character but those it
    // refuses.
    {"a leading space", {{" {id}-app.exe", kSameWidth}}, "\" {id}-app.exe\"", 1, kNone},
    {"the characters Win32 allows", {{"{id}-a b;c,d=[e]'f~g#h%i&j!k@l$m^n+o`p(q).exe", kSameWidth}},
     "\"{id}-a b;c,d=[e]'f~g#h%i&j!k@l$m^n+o`p(q).exe\"", 1, kNone},
};

const std::vector<Case> kKill = {
    {"/k", {App}, "/k {id}-app.exe", 0, kFirstListed},
    {"-k", {App}, "-k {id}-app.exe", 0, kFirstListed},
    {"/K", {App}, "/K {id}-app.exe", 0, kFirstListed},
    {"-K", {App}, "-K {id}-app.exe", 0, kFirstListed},
    {"a longer switch", {App}, "/kill {id}-app.exe", 0, kFirstListed},
    {"another ASCII case", {App}, "/k {ID}-APP.EXE", 0, kFirstListed},
    {"absent", {}, "/k {id}-absent.exe", 0, kNone},
    {"only the named one", {{"{id}-other.exe", kSameWidth}, App}, "/k {id}-app.exe", 0, 1},
    {"the first of two of one name", {App, App}, "/k {id}-app.exe", 0, kFirstListed},
};

const std::vector<Case> kSwitches = {
    {"/x, found", {App}, "/x {id}-app.exe", 1, kNone},
    {"/x, absent", {}, "/x {id}-absent.exe", 2, kNone},
    {"/xk is not k", {App}, "/xk {id}-app.exe", 1, kNone},
    {"lone /, found", {App}, "/ {id}-app.exe", 1, kNone},
    {"lone -, absent", {}, "- {id}-absent.exe", 2, kNone},
    {"a dash-led name after a switch", {{"-{id}-app.exe", kSameWidth}}, "/k -{id}-app.exe", 0, kFirstListed},
};

const std::vector<Case> kCommandLine = {
    {"no argument", {App}, "", 2, kNone},
    {"a lone switch", {App}, "/k", 2, kNone},
    {"a lone dash-led name", {{"-{id}-app.exe", kSameWidth}}, "-{id}-app.exe", 2, kNone},
    {"name and a further argument", {App}, "{id}-app.exe more", 2, kNone},
    {"switch, name and a further argument", {App}, "/k {id}-app.exe more", 2, kNone},
    {"the switch after the name", {App}, "{id}-app.exe /k", 2, kNone},
    {"an overlong name", {}, "{long}", 2, kNone},
    {"an overlong name with /k", {}, "/k {long}", 2, kNone},
    // Names that no Windows file can have: nothing, a path, a name that
    // ends in a space or a dot, which Win32 strips, or one that holds a
    // character it refuses.
    {"an empty name", {App}, "\"\"", 2, kNone},
    {"a full path", {App}, "Z:\\apps\\{id}-app.exe", 2, kNone},
    {"a relative path", {App}, ".\\{id}-app.exe", 2, kNone},
    {"a path with a slash", {App}, "sub/{id}-app.exe", 2, kNone},
    {"a drive's relative path", {App}, "C:{id}-app.exe", 2, kNone},
    {"a path with /k", {App}, "/k .\\{id}-app.exe", 2, kNone},
    {"a trailing space", {App}, "\"{id}-app.exe \"", 2, kNone},
    {"a trailing dot", {App}, "{id}-app.exe.", 2, kNone},
    {"a trailing space with /k", {App}, "/k \"{id}-app.exe \"", 2, kNone},
    {"a trailing dot with /k", {App}, "/k {id}-app.exe.", 2, kNone},
    {"a <", {App}, "\"{id}-<app.exe\"", 2, kNone},
    {"a >", {App}, "\"{id}-app>.exe\"", 2, kNone},
    {"a quote left by \\\" quoting", {App}, "\"{id}-app.exe\\\"\"", 2, kNone},
    {"a |", {App}, "\"{id}-app|.exe\"", 2, kNone},
    {"a ?", {App}, "{id}-ap?.exe", 2, kNone},
    {"a *", {App}, "{id}-*.exe", 2, kNone},
    // Run where one .exe file lies, the tool's copy, which runs: globbing
    // would make the name that copy's, and answer 1.
    {"a wildcard is not expanded", {App}, "*.exe", 2, kNone},
    {"a tab", {App}, "\"{id}-app\t.exe\"", 2, kNone},
    {"a control character", {App}, "\"{id}-app\x01.exe\"", 2, kNone},
};

const std::vector<Case> kSelf = {
    {"finds itself", {}, "{id}-probe.exe", 1, kNone},
    {"finds itself in another case", {}, "{ID}-PROBE.EXE", 1, kNone},
    // Its caller sees the termination's exit code.
    {"ends itself", {}, "/k {id}-probe.exe", 1, kNone},
};

const std::vector<Case> kWidths = {
    {"finds the other width", {{"{id}-wide.exe", kOtherWidth}}, "{id}-wide.exe", 1, kNone},
    {"finds the other width in another case", {{"{id}-wide.exe", kOtherWidth}}, "{ID}-WIDE.EXE", 1, kNone},
    {"ends the other width", {{"{id}-wide.exe", kOtherWidth}}, "/k {id}-wide.exe", 0, kFirstListed},
    {"ends the first of two widths", {{"{id}-both.exe", kOtherWidth}, {"{id}-both.exe", kSameWidth}},
     "/k {id}-both.exe", 0, kFirstListed},
};

const std::vector<Case> kBatch = {
    {"if errorlevel: absent", {}, "{id}-absent.exe", 10, kNone, kIfErrorlevel},
    {"if errorlevel: found", {App}, "{id}-app.exe", 11, kNone, kIfErrorlevel},
    {"if errorlevel: wrong command line", {}, "", 12, kNone, kIfErrorlevel},
    // As from "set APP_EXE=app.exe " with its trailing space, which cmd keeps.
    {"if errorlevel: a name with a trailing space", {App}, "\"{id}-app.exe \"", 12, kNone, kIfErrorlevel},
    {"if errorlevel: /k", {App}, "/k {id}-app.exe", 10, kFirstListed, kIfErrorlevel},
    {"%ERRORLEVEL%: found", {App}, "{id}-app.exe", 21, kNone, kPercentErrorlevel},
    {"%ERRORLEVEL%: /x, absent", {}, "/x {id}-absent.exe", 22, kNone, kPercentErrorlevel},
};

const std::vector<Case> kRights = {
    {"found though only queryable", {{"{id}-svc.exe", kSameWidth, kQueryOnly}}, "{id}-svc.exe", 1, kNone},
    {"found at the other width though only queryable", {{"{id}-svc.exe", kOtherWidth, kQueryOnly}},
     "{id}-svc.exe", 1, kNone},
    {"/k on one that may not be ended", {{"{id}-svc.exe", kSameWidth, kQueryOnly}}, "/k {id}-svc.exe", 3, kNone},
    {"/k on one that may be ended", {{"{id}-svc.exe", kSameWidth, kQueryAndTerminate}}, "/k {id}-svc.exe", 0,
     kFirstListed},
    {"not found when nothing is granted", {{"{id}-svc.exe", kSameWidth, kNoRights}}, "{id}-svc.exe", 0, kNone},
    // Then it goes by <unknown>, which is no file's name but one to look
    // for; no other process of the prefix refuses every right.
    {"then found as <unknown>", {{"{id}-svc.exe", kSameWidth, kNoRights}}, "<UNKNOWN>", 1, kNone},
};

// Names that an ANSI code page would turn into other names, in UTF-8: "a"
// with macron (U+0101), whose best fit in code page 1252 is "a"; Cyrillic
// capital ZHE (U+0416) and DE (U+0414), and small zhe (U+0436), which code
// page 1252 lacks and turns into "?".
#define CAFE_MACRON "{id}-c\xc4\x81" "fe.exe"
#define ZHE3 "{id}-\xd0\x96\xd0\x96\xd0\x96.exe"
// Cyrillic capital RHA (U+0516): its low byte is ZHE's.
#define RHA3 "{id}-\xd4\x96\xd4\x96\xd4\x96.exe"
const std::vector<Case> kUnicode = {
    {"found by its own name", {{CAFE_MACRON, kSameWidth}}, CAFE_MACRON, 1, kNone},
    {"found by its own name, Cyrillic", {{ZHE3, kSameWidth}}, ZHE3, 1, kNone},
    {"found at the other width", {{ZHE3, kOtherWidth}}, ZHE3, 1, kNone},
    {"a look-alike is not found", {{CAFE_MACRON, kSameWidth}}, "{id}-cafe.exe", 0, kNone},
    {"nor by the look-alike's name", {{"{id}-cafe.exe", kSameWidth}}, CAFE_MACRON, 0, kNone},
    {"nor at the other width", {{CAFE_MACRON, kOtherWidth}}, "{id}-cafe.exe", 0, kNone},
    {"another letter is another name", {{ZHE3, kSameWidth}}, "{id}-\xd0\x94\xd0\x94\xd0\x94.exe", 0, kNone},
    {"case beyond ASCII counts", {{ZHE3, kSameWidth}}, "{id}-\xd0\xb6\xd0\xb6\xd0\xb6.exe", 0, kNone},
    {"question marks are no name", {{ZHE3, kSameWidth}}, "{id}-???.exe", 2, kNone},
    {"a letter that differs in its high byte is another", {{ZHE3, kSameWidth}}, RHA3, 0, kNone},
    {"/k leaves it running", {{ZHE3, kSameWidth}}, "/k " RHA3, 0, kNone},
    {"/k leaves a look-alike running", {{CAFE_MACRON, kSameWidth}}, "/k {id}-cafe.exe", 0, kNone},
    {"/k leaves it running at the other width", {{CAFE_MACRON, kOtherWidth}}, "/k {id}-cafe.exe", 0, kNone},
    {"/k ends the named one, not the look-alike", {{CAFE_MACRON, kSameWidth}, {"{id}-cafe.exe", kSameWidth}},
     "/k {id}-cafe.exe", 0, 1},
    {"/k ends the named one, not the plain name", {{"{id}-cafe.exe", kSameWidth}, {CAFE_MACRON, kSameWidth}},
     "/k " CAFE_MACRON, 0, 1},
    {"/k ends it by its own name", {{ZHE3, kSameWidth}}, "/k " ZHE3, 0, kFirstListed},
    {"/k ends it at the other width", {{ZHE3, kOtherWidth}}, "/k " ZHE3, 0, kFirstListed},
};

// Run among more processes than the tool's first list holds, as many as
// the build says: the targets are started after them, and must be listed
// past that list.
const int kBigHostFillers = TASKPROBE_BIG_HOST_FILLERS;
const std::vector<Case> kBigHost = {
    {"found past the first list", {App}, "{id}-app.exe", 1, kNone},
    {"absent among them", {}, "{id}-absent.exe", 0, kNone},
    {"/k ends it past the first list", {App}, "/k {id}-app.exe", 0, kFirstListed},
};

// An installer over the NSIS header, run as the tool is (tests/wine/
// installer.nsi): silently, it ends every copy of the target and installs,
// or exits with the tool's status where that cannot be done or told, and
// with 3 where the target is still found after as many ends as the header
// gives it. Not silent, it asks first. The stand-in answers only where the
// header runs it hidden, as a Setup that is not silent must.
const int kNsisMaxEnds = TASKPROBE_NSIS_MAX_ENDS;
// One copy more than Setup ends, so that one runs at each of its looks
// however late the watcher starts an ended one again: with fewer, the
// case would race the watcher against Setup's next look.
const int kNsisWatched = kNsisMaxEnds + 1;
static_assert(kNsisWatched < MAXIMUM_WAIT_OBJECTS, "the watcher waits for its stop and every copy at once");
const std::vector<Case> kNsis = {
    {"not running: Setup completes", {}, "/S /TARGET={id}-app.exe", 0, kNone},
    {"running: it is ended, and Setup completes", {App}, "/S /TARGET={id}-app.exe", 0, kFirstListed},
    {"running twice: both are ended", {App, App}, "/S /TARGET={id}-app.exe", 0, kEvery},
    {"at both widths: both are ended", {{"{id}-app.exe", kOtherWidth}, App}, "/S /TARGET={id}-app.exe", 0, kEvery},
    {"running but not to be ended: Setup quits with 3", {{"{id}-app.exe", kSameWidth, kQueryOnly}},
     "/S /TARGET={id}-app.exe", 3, kNone},
    {"the tool cannot tell: Setup quits with 2", {App}, "/S /TARGET=sub\\{id}-app.exe", 2, kNone},
    {"the tool, run hidden, cannot tell at /k: Setup quits with 2", {}, "/S /TARGET={id}-app.exe", 2, kNone, kDirect,
     true},
    {"started again as soon as it ends: Setup quits with 3", {}, "/S /TARGET={id}-app.exe", 3, kNone, kDirect,
     false, kNsisWatched},
    {"in a section", {App, App}, "/S /MODE=section /TARGET={id}-app.exe", 0, kEvery},
    {"in the uninstaller", {App, App}, "/S /MODE=uninstall /TARGET={id}-app.exe", 0, kEvery},
    {"in the uninstaller, not to be ended", {{"{id}-app.exe", kSameWidth, kQueryOnly}},
     "/S /MODE=uninstall /TARGET={id}-app.exe", 3, kNone},
    {"the status alone: running", {App}, "/S /MODE=status /TARGET={id}-app.exe", 11, kNone},
    {"the status alone: not running", {}, "/S /MODE=status /TARGET={id}-app.exe", 10, kNone},
    {"the status alone: cannot tell", {}, "/S /MODE=status /TARGET=sub\\{id}-app.exe", 12, kNone},
    {"not silent, not running: Setup completes without asking", {}, "/TARGET={id}-app.exe", 0, kNone},
    {"not silent, running: OK ends it, and Setup completes", {App}, "/TARGET={id}-app.exe", 0, kFirstListed, kDirect,
     false, 0, IDOK},
    {"not silent, running: Cancel leaves Setup with 1, and it runs on", {App}, "/TARGET={id}-app.exe", 1, kNone,
     kDirect, false, 0, IDCANCEL},
};

// Run in code page 932, where the trail byte of "\x83\x5c" is a backslash.
const std::vector<Case> kDoubleByte = {
    {"found", {{"\x83\x5c{id}.exe", kSameWidth}}, "\x83\x5c{id}.exe", 1, kNone},
    {"found at the other width", {{"\x83\x5c{id}.exe", kOtherWidth}}, "\x83\x5c{id}.exe", 1, kNone},
    {"ends it at the other width", {{"\x83\x5c{id}.exe", kOtherWidth}}, "/k \x83\x5c{id}.exe", 0, kFirstListed},
    {"what follows the trail byte is no name", {{"\x83\x5c{id}.exe", kOtherWidth}}, "{id}.exe", 0, kNone},
};

const char kIfErrorlevelBat[] =
    "@echo off\r\n"
    "%*\r\n"
    "if errorlevel 4 exit /b 99\r\n"
    "if errorlevel 3 exit /b 13\r\n"
    "if errorlevel 2 exit /b 12\r\n"
    "if errorlevel 1 exit /b 11\r\n"
    "exit /b 10\r\n";

const char kPercentErrorlevelBat[] =
    "@echo off\r\n"
    "%*\r\n"
    "set /a status=%ERRORLEVEL% + 20\r\n"
    "exit /b %status%\r\n";

// What the run was given, and where it works.
std::wstring g_tag;
std::wstring g_workDir;
std::wstring g_tool;
std::wstring g_target[2]; // same width, other width
// The code page of the texts of the group that runs.
UINT g_codePage = CP_ACP;

std::wstring Widen(const char *text, UINT codePage)
{
    int cch = MultiByteToWideChar(codePage, 0, text, -1, NULL, 0);
    std::wstring out(cch > 0 ? cch - 1 : 0, L'\0');
    if (cch > 1)
        MultiByteToWideChar(codePage, 0, text, -1, &out[0], cch);
    return out;
}

// For printing: UTF-8.
std::string Narrow(const std::wstring &text)
{
    int cb = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    std::string out(cb > 0 ? cb - 1 : 0, '\0');
    if (cb > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], cb, NULL, NULL);
    return out;
}

// Unix paths from the build, as Wine's Z: drive sees them.
std::wstring WindowsPath(const wchar_t *path)
{
    std::wstring out = path[0] == L'/' ? std::wstring(L"Z:") + path : path;
    for (wchar_t &c : out)
        if (c == L'/')
            c = L'\\';
    return out;
}

std::wstring Expand(const char *text)
{
    std::wstring upperTag = g_tag;
    for (wchar_t &c : upperTag)
        c = (wchar_t)towupper(c);
    std::wstring out = Widen(text, g_codePage);
    struct {
        const wchar_t *from;
        std::wstring to;
    } subs[] = {{L"{id}", g_tag}, {L"{ID}", upperTag}, {L"{long}", std::wstring(MAX_PATH, L'x')}};
    for (auto &s : subs)
        for (size_t at; (at = out.find(s.from)) != std::wstring::npos;)
            out.replace(at, wcslen(s.from), s.to);
    return out;
}

bool WriteFileText(const std::wstring &path, const char *text)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD cbWritten = 0;
    BOOL ok = WriteFile(h, text, (DWORD)strlen(text), &cbWritten, NULL);
    CloseHandle(h);
    return ok && cbWritten == strlen(text);
}

// Replaces the access list of the target process; its creator's handle keeps
// the rights it has.
bool SetRights(HANDLE hProcess, Rights rights)
{
    if (rights == kDefaultRights)
        return true;
    DWORD dwRights = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
    if (rights == kQueryAndTerminate)
        dwRights |= PROCESS_TERMINATE;
    EXPLICIT_ACCESSW ea = {};
    ea.grfAccessPermissions = dwRights;
    ea.grfAccessMode = SET_ACCESS;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea.Trustee.ptstrName = (LPWSTR)L"EVERYONE";
    PACL pAcl = NULL;
    // An empty list grants nothing; a null one would grant everything.
    ACL empty;
    if (rights == kNoRights) {
        if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION))
            return false;
    } else if (SetEntriesInAclW(1, &ea, NULL, &pAcl) != ERROR_SUCCESS) {
        return false;
    }
    DWORD dwError = SetSecurityInfo(hProcess, SE_KERNEL_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL, NULL,
                                    rights == kNoRights ? &empty : pAcl, NULL);
    if (pAcl != NULL)
        LocalFree(pAcl);
    if (dwError != ERROR_SUCCESS)
        printf("    cannot set the access list: error %lu\n", dwError);
    return dwError == ERROR_SUCCESS;
}

struct Started {
    std::wstring name;
    HANDLE hProcess;
    DWORD id;
};

// Starts the target program at path, hands it an event to signal, and
// waits until it does: its handle, and its id into *pdwId; NULL where it
// did not start in time.
HANDLE StartReady(const std::wstring &path, DWORD *pdwId)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE hReady = CreateEventW(&sa, TRUE, FALSE, NULL);
    std::wstring cmdLine = L"\"" + path + L"\" " + std::to_wstring((ULONG_PTR)hReady);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    HANDLE hProcess = NULL;
    if (CreateProcessW(path.c_str(), &cmdLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        CloseHandle(pi.hThread);
        hProcess = pi.hProcess;
        *pdwId = pi.dwProcessId;
        if (WaitForSingleObject(hReady, kWaitMs) != WAIT_OBJECT_0) {
            printf("    %s did not start in time\n", Narrow(path).c_str());
            TerminateProcess(hProcess, 0);
            CloseHandle(hProcess);
            hProcess = NULL;
        }
    } else {
        printf("    cannot start %s: error %lu\n", Narrow(path).c_str(), GetLastError());
    }
    CloseHandle(hReady);
    return hProcess;
}

// Starts a copy of a target under name and waits until it runs. Each copy
// lies in a folder of its own, so that two can share a name.
bool StartTarget(const std::wstring &name, Width width, Rights rights, Started &started)
{
    static int s_nFolder = 0;
    std::wstring folder = g_workDir + L"\\" + std::to_wstring(++s_nFolder);
    std::wstring path = folder + L"\\" + name;
    if (!CreateDirectoryW(folder.c_str(), NULL) || !CopyFileW(g_target[width].c_str(), path.c_str(), FALSE)) {
        printf("    cannot copy the target to %s: error %lu\n", Narrow(path).c_str(), GetLastError());
        return false;
    }
    DWORD dwId = 0;
    HANDLE hProcess = StartReady(path, &dwId);
    if (hProcess == NULL)
        return false;
    if (!SetRights(hProcess, rights)) {
        printf("    %s kept its rights\n", Narrow(name).c_str());
        TerminateProcess(hProcess, 0);
        CloseHandle(hProcess);
        return false;
    }
    started = Started{name, hProcess, dwId};
    return true;
}

// Starts a command line from the work folder in a job of its own, which
// ends whatever still runs in it once its last handle closes: nothing that
// a case started outlives it, not even a child of a program ended at its
// time-out (Wine can leave one that it was still starting hung for good,
// holding the test's output open), nor where this run ends first. The
// process, and the job into *phJob; NULL where it did not start.
HANDLE StartInJob(std::wstring cmdLine, BOOL bInheritHandles, HANDLE *phJob)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    HANDLE hProcess = NULL;
    *phJob = CreateJobObjectW(NULL, NULL);
    if (*phJob != NULL &&
        SetInformationJobObject(*phJob, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        CreateProcessW(NULL, &cmdLine[0], NULL, NULL, bInheritHandles, CREATE_SUSPENDED, NULL, g_workDir.c_str(),
                       &si, &pi)) {
        if (AssignProcessToJobObject(*phJob, pi.hProcess) && ResumeThread(pi.hThread) != (DWORD)-1) {
            hProcess = pi.hProcess;
        } else {
            TerminateProcess(pi.hProcess, 0);
            CloseHandle(pi.hProcess);
        }
        CloseHandle(pi.hThread);
    }
    if (hProcess == NULL) {
        printf("    cannot run %s: error %lu\n", Narrow(cmdLine).c_str(), GetLastError());
        if (*phJob != NULL)
            CloseHandle(*phJob);
        *phJob = NULL;
    }
    return hProcess;
}

// What a Setup that is not silent asks: the message box of its process
// whose text, its item 0xffff, is the header's question.
struct Question {
    DWORD dwProcessId;
    HWND hwnd;
};

BOOL CALLBACK FindQuestion(HWND hwnd, LPARAM lParam)
{
    Question *q = (Question *)lParam;
    DWORD dwId = 0;
    GetWindowThreadProcessId(hwnd, &dwId);
    wchar_t szText[256] = L"";
    if (dwId == q->dwProcessId && GetDlgItemTextW(hwnd, 0xffff, szText, 256) > 0 &&
        wcsstr(szText, L"is running. OK ends it") != NULL) {
        q->hwnd = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Looks, until the Setup of hProcess ends or kWaitMs have passed, for its
// question, and presses the button idAnswer on it; whether it asked.
bool Answer(HANDLE hProcess, int idAnswer)
{
    for (DWORD dwStart = GetTickCount();
         WaitForSingleObject(hProcess, 50) == WAIT_TIMEOUT && GetTickCount() - dwStart < kWaitMs;) {
        Question q = {GetProcessId(hProcess), NULL};
        EnumWindows(FindQuestion, (LPARAM)&q);
        if (q.hwnd != NULL)
            return PostMessageW(q.hwnd, WM_COMMAND, MAKEWPARAM(idAnswer, BN_CLICKED), 0);
    }
    printf("    Setup did not ask\n");
    return false;
}

// Runs a command line from the work folder; its exit code, or -1. With
// idAnswer, a Setup that is not silent, whose question is answered so:
// -1 too where it did not ask.
long RunCommand(const std::wstring &cmdLine, int idAnswer)
{
    HANDLE hJob;
    HANDLE hProcess = StartInJob(cmdLine, FALSE, &hJob);
    if (hProcess == NULL)
        return -1;
    long code = -1;
    DWORD dwExitCode;
    bool bAnswered = idAnswer == 0 || Answer(hProcess, idAnswer);
    if (WaitForSingleObject(hProcess, kWaitMs) != WAIT_OBJECT_0) {
        printf("    %s did not end in time\n", Narrow(cmdLine).c_str());
        TerminateJobObject(hJob, 0);
        WaitForSingleObject(hProcess, kWaitMs);
    } else if (bAnswered && GetExitCodeProcess(hProcess, &dwExitCode)) {
        code = (long)dwExitCode;
    }
    CloseHandle(hProcess);
    CloseHandle(hJob);
    return code;
}

// The watcher's side, in a copy of this program: keeps nCopies copies of
// the target at path running, and starts each again as soon as it ends;
// signals hReady once the first ones run. Once hStop is signalled, ends
// them and answers how many copies ended in all; -1 where one did not
// start, or where no stop came in time.
int RunWatcher(const std::wstring &path, int nCopies, HANDLE hReady, HANDLE hStop)
{
    // The copies inherit their own events alone.
    SetHandleInformation(hReady, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hStop, HANDLE_FLAG_INHERIT, 0);
    HANDLE aWait[MAXIMUM_WAIT_OBJECTS] = {hStop};
    DWORD dwId;
    bool ok = nCopies > 0 && nCopies < MAXIMUM_WAIT_OBJECTS;
    for (int i = 1; ok && i <= nCopies; ++i)
        ok = (aWait[i] = StartReady(path, &dwId)) != NULL;
    if (ok)
        SetEvent(hReady);
    int nEnded = 0;
    while (ok) {
        DWORD i = WaitForMultipleObjects(nCopies + 1, aWait, FALSE, 4 * kWaitMs) - WAIT_OBJECT_0;
        if (i == 0)
            break;
        ok = i <= (DWORD)nCopies;
        if (ok) {
            ++nEnded;
            CloseHandle(aWait[i]);
            ok = (aWait[i] = StartReady(path, &dwId)) != NULL;
        }
    }
    for (int i = 1; i <= nCopies; ++i) {
        if (aWait[i] == NULL)
            continue;
        nEnded += WaitForSingleObject(aWait[i], 0) == WAIT_OBJECT_0;
        TerminateProcess(aWait[i], 0);
        WaitForSingleObject(aWait[i], kWaitMs);
        CloseHandle(aWait[i]);
    }
    CloseHandle(hReady);
    CloseHandle(hStop);
    return ok ? nEnded : -1;
}

struct Watcher {
    HANDLE hJob;
    HANDLE hProcess;
    HANDLE hStop;
};

// Starts this program again as the watcher of nCopies copies of App, named
// for this run, in a job of its own, and waits until they run.
bool StartWatcher(int nCopies, Watcher &w)
{
    w = Watcher{};
    std::wstring folder = g_workDir + L"\\watched";
    std::wstring target = folder + L"\\" + Expand(App.name);
    std::wstring watcher = g_workDir + L"\\" + g_tag + L"-watcher.exe";
    wchar_t szSelf[MAX_PATH];
    DWORD cchSelf = GetModuleFileNameW(NULL, szSelf, MAX_PATH);
    if (cchSelf == 0 || cchSelf >= MAX_PATH || !CopyFileW(szSelf, watcher.c_str(), FALSE) ||
        !CreateDirectoryW(folder.c_str(), NULL) || !CopyFileW(g_target[kSameWidth].c_str(), target.c_str(), FALSE)) {
        printf("    cannot prepare the watcher: error %lu\n", GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE hReady = CreateEventW(&sa, TRUE, FALSE, NULL);
    w.hStop = CreateEventW(&sa, TRUE, FALSE, NULL);
    std::wstring cmdLine = L"\"" + watcher + L"\" watch \"" + target + L"\" " + std::to_wstring(nCopies) + L" " +
                           std::to_wstring((ULONG_PTR)hReady) + L" " + std::to_wstring((ULONG_PTR)w.hStop);
    w.hProcess = StartInJob(cmdLine, TRUE, &w.hJob);
    bool ok = false;
    if (w.hProcess != NULL) {
        HANDLE aWait[] = {hReady, w.hProcess};
        ok = WaitForMultipleObjects(2, aWait, FALSE, 2 * kWaitMs) == WAIT_OBJECT_0;
        if (!ok)
            printf("    the watcher did not start its copies in time\n");
    }
    CloseHandle(hReady);
    return ok;
}

// Stops the watcher: answers how many of its copies ended, or -1 where it
// failed. Then ends, through the job, whatever of it still runs.
long StopWatcher(Watcher &w)
{
    long nEnded = -1;
    DWORD dwExitCode;
    if (w.hProcess != NULL) {
        SetEvent(w.hStop);
        if (WaitForSingleObject(w.hProcess, kWaitMs) == WAIT_OBJECT_0 && GetExitCodeProcess(w.hProcess, &dwExitCode))
            nEnded = (long)dwExitCode;
        else
            printf("    the watcher did not stop in time\n");
        CloseHandle(w.hProcess);
    }
    if (w.hStop != NULL)
        CloseHandle(w.hStop);
    if (w.hJob != NULL)
        CloseHandle(w.hJob);
    return nEnded;
}

// Where the platform lists a process, or -1.
int ListedAt(DWORD id)
{
    static DWORD aIds[65536];
    DWORD cbNeeded = 0;
    if (!EnumProcesses(aIds, sizeof aIds, &cbNeeded))
        return -1;
    for (DWORD i = 0; i < cbNeeded / sizeof(DWORD); ++i)
        if (aIds[i] == id)
            return (int)i;
    return -1;
}

// The index of the started process that comes first in the platform's list.
int FirstListed(const std::vector<Started> &started)
{
    int first = kNone, firstAt = 0;
    for (size_t j = 0; j < started.size(); ++j) {
        int at = ListedAt(started[j].id);
        if (at >= 0 && (first == kNone || at < firstAt)) {
            first = (int)j;
            firstAt = at;
        }
    }
    return first;
}

// Ends what StartTarget started; with ended, checks first that it had ended
// with exit code 1 by the time the tool answered, else that it still runs.
bool EndTarget(const Started &s, size_t i, bool ended)
{
    bool ok = true;
    DWORD dwExitCode = 0;
    if (ended) {
        if (WaitForSingleObject(s.hProcess, 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(s.hProcess, &dwExitCode) ||
            dwExitCode != 1) {
            printf("    %s (target %zu) was not gone, ended with exit code 1\n", Narrow(s.name).c_str(), i);
            ok = false;
        }
    } else if (WaitForSingleObject(s.hProcess, 200) != WAIT_TIMEOUT) {
        GetExitCodeProcess(s.hProcess, &dwExitCode);
        printf("    %s (target %zu) ended with %lu, but should run on\n", Narrow(s.name).c_str(), i, dwExitCode);
        ok = false;
    }
    TerminateProcess(s.hProcess, 0);
    WaitForSingleObject(s.hProcess, kWaitMs);
    CloseHandle(s.hProcess);
    return ok;
}

bool RunCase(const Case &c)
{
    std::vector<Started> started;
    bool ok = true;
    for (const Target &t : c.targets) {
        Started s;
        if (!StartTarget(Expand(t.name), t.width, t.rights, s)) {
            ok = false;
            break;
        }
        started.push_back(s);
    }

    Watcher watcher = {};
    if (ok && c.watched > 0)
        ok = StartWatcher(c.watched, watcher);

    int ends = c.ends == kFirstListed ? FirstListed(started) : c.ends;
    DWORD dwStart = GetTickCount();
    if (ok) {
        std::wstring probe = L"\"" + g_workDir + L"\\" + g_tag + (c.standIn ? L"-stand-in.exe" : L"-probe.exe") + L"\"";
        std::wstring args = Expand(c.args);
        std::wstring cmdLine = probe + (args.empty() ? L"" : L" " + args);
        if (c.caller != kDirect) {
            const wchar_t *bat = c.caller == kIfErrorlevel ? L"errorlevel.bat" : L"percent.bat";
            cmdLine = L"cmd.exe /s /c \"\"" + g_workDir + L"\\" + bat + L"\" " + cmdLine + L"\"";
        }
        long status = RunCommand(cmdLine, c.answer);
        if (status != c.status) {
            printf("    exit status %ld, expected %d\n", status, c.status);
            ok = false;
        }
    }
    // Only shown: how long it took depends on the host.
    DWORD dwMs = GetTickCount() - dwStart;
    if (c.watched > 0) {
        long nEnded = StopWatcher(watcher);
        if (nEnded < 0)
            ok = false;
        else
            printf("    Setup answered in %lu ms, having ended %ld copies; the header gives up after %d ends\n", dwMs,
                   nEnded, kNsisMaxEnds);
    }

    for (size_t i = 0; i < started.size(); ++i)
        ok &= EndTarget(started[i], i, c.ends == kEvery || (int)i == ends);
    printf("%s %s\n", ok ? "ok  " : "FAIL", c.name);
    return ok;
}

// Starts count copies of the target under one name, all from one file, and
// waits until they run; answers the handles of all that were started, and
// puts how many of them run into *pnRunning.
std::vector<HANDLE> StartFillers(const std::wstring &name, int count, size_t *pnRunning)
{
    *pnRunning = 0;
    std::vector<HANDLE> started, ready;
    std::wstring path = g_workDir + L"\\" + name;
    if (!CopyFileW(g_target[kSameWidth].c_str(), path.c_str(), FALSE))
        return started;
    for (int i = 0; i < count; ++i) {
        // Each filler inherits its own event alone, not those of all the
        // fillers before it.
        HANDLE hReady = CreateEventW(NULL, TRUE, FALSE, NULL);
        SetHandleInformation(hReady, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // Long enough for the slowest start of them all and the cases after.
        std::wstring cmdLine = L"\"" + path + L"\" " + std::to_wstring((ULONG_PTR)hReady) + L" 900";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        BOOL bStarted = CreateProcessW(path.c_str(), &cmdLine[0], NULL, NULL, TRUE, 0, NULL, g_workDir.c_str(), &si, &pi);
        SetHandleInformation(hReady, HANDLE_FLAG_INHERIT, 0);
        if (!bStarted) {
            printf("    cannot start filler %d: error %lu\n", i, GetLastError());
            CloseHandle(hReady);
            break;
        }
        CloseHandle(pi.hThread);
        started.push_back(pi.hProcess);
        ready.push_back(hReady);
    }
    for (HANDLE hReady : ready) {
        *pnRunning += WaitForSingleObject(hReady, kWaitMs) == WAIT_OBJECT_0;
        CloseHandle(hReady);
    }
    return started;
}

// Runs the big host's cases among fillers started first. Answers 77, which
// ctest counts as skipped, when a target is not listed past the tool's
// first list after all.
int RunBigHost()
{
    size_t nRunning = 0;
    std::vector<HANDLE> fillers = StartFillers(g_tag + L"-filler.exe", kBigHostFillers, &nRunning);
    int at = -1;
    Started probe;
    if (nRunning == (size_t)kBigHostFillers &&
        StartTarget(g_tag + L"-late.exe", kSameWidth, kDefaultRights, probe)) {
        at = ListedAt(probe.id);
        EndTarget(probe, 0, false);
    }
    int status = 0;
    if (at < 0) {
        printf("FAIL %zu of %d fillers ran, and a target after them did not\n", nRunning, kBigHostFillers);
        status = 1;
    } else if (at < TASKPROBE_FIRST_LIST) {
        printf("skip: a target started after %d fillers is listed at %d, within the first %d\n", kBigHostFillers,
               at, TASKPROBE_FIRST_LIST);
        status = 77;
    } else {
        printf("     a target started after %d fillers is listed at %d\n", kBigHostFillers, at);
        for (const Case &c : kBigHost)
            if (!RunCase(c))
                status = 1;
    }
    int ended = 0;
    for (HANDLE h : fillers) {
        ended += WaitForSingleObject(h, 0) != WAIT_TIMEOUT;
        TerminateProcess(h, 0);
        WaitForSingleObject(h, kWaitMs);
        CloseHandle(h);
    }
    if (ended != 0) {
        printf("FAIL %d fillers ended before their time\n", ended);
        status = 1;
    }
    return status;
}

std::wstring QueryVersionString(const std::vector<char> &info, const wchar_t *key)
{
    wchar_t *value = NULL;
    UINT cch = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    if (!VerQueryValueW(info.data(), path.c_str(), (void **)&value, &cch) || value == NULL)
        return L"";
    return value;
}

// The tool carries a version resource and a manifest that runs it as the
// invoker.
bool CheckResources()
{
    bool ok = true;
    DWORD dwHandle = 0;
    DWORD cbInfo = GetFileVersionInfoSizeW(g_tool.c_str(), &dwHandle);
    std::vector<char> info(cbInfo);
    VS_FIXEDFILEINFO *pFixed = NULL;
    UINT cbFixed = 0;
    if (cbInfo == 0 || !GetFileVersionInfoW(g_tool.c_str(), 0, cbInfo, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", (void **)&pFixed, &cbFixed) || pFixed == NULL) {
        printf("    no version resource\n");
        ok = false;
    } else {
        char version[64];
        snprintf(version, sizeof version, "%u.%u.%u", HIWORD(pFixed->dwFileVersionMS),
                 LOWORD(pFixed->dwFileVersionMS), HIWORD(pFixed->dwFileVersionLS));
        if (strcmp(version, TASKPROBE_VERSION) != 0) {
            printf("    file version %s, expected %s\n", version, TASKPROBE_VERSION);
            ok = false;
        }
        const wchar_t *keys[] = {L"ProductName",    L"FileDescription", L"FileVersion",
                                 L"ProductVersion", L"LegalCopyright",  L"OriginalFilename"};
        for (const wchar_t *key : keys) {
            std::wstring value = QueryVersionString(info, key);
            printf("    %s: %s\n", Narrow(key).c_str(), Narrow(value).c_str());
            if (value.empty())
                ok = false;
        }
        if (QueryVersionString(info, L"ProductVersion") != Widen(TASKPROBE_VERSION, CP_UTF8))
            ok = false;
    }

    HMODULE hTool = LoadLibraryExW(g_tool.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC hManifest = hTool ? FindResourceW(hTool, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : NULL;
    if (hManifest == NULL) {
        printf("    no application manifest\n");
        ok = false;
    } else {
        std::string manifest((const char *)LockResource(LoadResource(hTool, hManifest)),
                             SizeofResource(hTool, hManifest));
        const char *musts[] = {"level=\"asInvoker\"", "uiAccess=\"false\"",
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"};
        for (const char *must : musts)
            if (manifest.find(must) == std::string::npos) {
                printf("    the manifest lacks %s\n", must);
                ok = false;
            }
    }
    if (hTool != NULL)
        FreeLibrary(hTool);
    printf("%s resources\n", ok ? "ok  " : "FAIL");
    return ok;
}

bool Prepare(const wchar_t *tool, const wchar_t *sameWidth, const wchar_t *otherWidth, const wchar_t *standIn)
{
    g_tool = WindowsPath(tool);
    g_target[kSameWidth] = WindowsPath(sameWidth);
    g_target[kOtherWidth] = WindowsPath(otherWidth);

    wchar_t tag[32];
    swprintf(tag, 32, L"tp%lx", GetCurrentProcessId());
    g_tag = tag;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    g_workDir = std::wstring(temp) + L"taskprobe-" + g_tag;
    if (!CreateDirectoryW(g_workDir.c_str(), NULL)) {
        printf("cannot create %s: error %lu\n", Narrow(g_workDir).c_str(), GetLastError());
        return false;
    }
    std::wstring probe = g_workDir + L"\\" + g_tag + L"-probe.exe";
    std::wstring standInCopy = g_workDir + L"\\" + g_tag + L"-stand-in.exe";
    return CopyFileW(g_tool.c_str(), probe.c_str(), FALSE) &&
           (standIn == NULL || CopyFileW(WindowsPath(standIn).c_str(), standInCopy.c_str(), FALSE)) &&
           WriteFileText(g_workDir + L"\\errorlevel.bat", kIfErrorlevelBat) &&
           WriteFileText(g_workDir + L"\\percent.bat", kPercentErrorlevelBat);
}

// Removes a folder and what it holds; the file of a process that just ended
// may still be held for a moment.
void RemoveFolder(const std::wstring &folder)
{
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            std::wstring path = folder + L"\\" + fd.cFileName;
            if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0)
                continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveFolder(path);
                continue;
            }
            for (int i = 0; i < 50 && !DeleteFileW(path.c_str()); ++i)
                Sleep(100);
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    // How the nsis group starts its watcher: e2e watch TARGET COPIES READY STOP
    if (argc == 6 && wcscmp(argv[1], L"watch") == 0)
        return RunWatcher(argv[2], _wtoi(argv[3]), (HANDLE)(ULONG_PTR)wcstoull(argv[4], NULL, 10),
                          (HANDLE)(ULONG_PTR)wcstoull(argv[5], NULL, 10));
    if (argc != 5 && argc != 6) {
        printf("usage: e2e GROUP TOOL SAME_WIDTH_TARGET OTHER_WIDTH_TARGET [STAND_IN]\n");
        return 2;
    }
    const struct {
        const wchar_t *name;
        const std::vector<Case> *cases;
        UINT codePage;
    } groups[] = {
        {L"search", &kSearch, CP_ACP},
        {L"kill", &kKill, CP_ACP},
        {L"switches", &kSwitches, CP_ACP},
        {L"command-line", &kCommandLine, CP_ACP},
        {L"self", &kSelf, CP_ACP},
        {L"widths", &kWidths, CP_ACP},
        {L"batch", &kBatch, CP_ACP},
        {L"rights", &kRights, CP_ACP},
        {L"unicode", &kUnicode, CP_UTF8},
        {L"big-host", &kBigHost, CP_ACP},
        {L"double-byte", &kDoubleByte, CP_ACP},
        {L"nsis", &kNsis, CP_ACP},
        {L"resources", NULL, CP_ACP},
    };
    const std::vector<Case> *cases = NULL;
    bool bKnown = false;
    for (const auto &g : groups)
        if (wcscmp(g.name, argv[1]) == 0) {
            cases = g.cases;
            g_codePage = g.codePage;
            bKnown = true;
        }
    if (!bKnown) {
        printf("no group %s\n", Narrow(argv[1]).c_str());
        return 2;
    }

    bool ok = Prepare(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : NULL);
    // A group whose texts need an ANSI code page runs where the build says
    // it is.
    const char *szCodePage = getenv("TASKPROBE_WINE_CODE_PAGE");
    if (szCodePage != NULL && GetACP() != (UINT)atoi(szCodePage)) {
        printf("these cases need code page %s, not %u\n", szCodePage, GetACP());
        ok = false;
    }
    int status = ok ? 0 : 1;
    if (ok && cases == NULL) {
        status = CheckResources() ? 0 : 1;
    } else if (ok && cases == &kBigHost) {
        status = RunBigHost();
    } else if (ok) {
        for (const Case &c : *cases)
            status = RunCase(c) ? status : 1;
    }
    RemoveFolder(g_workDir);
    fflush(stdout);
    return status;
}
