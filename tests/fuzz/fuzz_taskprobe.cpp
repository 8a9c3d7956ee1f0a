// libFuzzer target: the whole tool over the fake platform, on a command line
// and a process table made from the input.
//
// Input: one byte for the number of arguments after the program's name (mod
// 5), the arguments, each ended by a NUL byte, then the table: one byte of
// platform flags, then records of a process each
//
//   id (2 bytes) | flags | name length | name [| start name length | start name]
//       [| script name length | script name | script flags]
//
// Every run must end with a status from 0 to 3, every handle released and
// all memory freed, no misuse of the platform, the list examined in order,
// and at most one termination: in kill mode only, of the process the scan
// stopped at, which is the first whose name plainly matches. Where the
// first process that may be read as the target is plainly named like it,
// a search answers 1 and /k terminates that process.
#include "fake_platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The tool's entry and program-wide state, from driver/main.cpp, built here
// with main renamed.
int TaskprobeMain(int argc, char *argv[]);
extern int g_nStatus;
extern BOOL g_bKill;
// And process_access.cpp's, of this thread.
extern thread_local BOOL g_bAnyUntold;

namespace {

struct Input {
    const uint8_t *p;
    const uint8_t *end;

    bool Empty() const { return p >= end; }
    uint8_t Byte() { return p < end ? *p++ : 0; }
    std::string String(size_t cch)
    {
        size_t n = static_cast<size_t>(end - p) < cch ? static_cast<size_t>(end - p) : cch;
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        return s;
    }
    std::string CString()
    {
        std::string s;
        while (p < end && *p != 0)
            s += static_cast<char>(*p++);
        if (p < end)
            ++p;
        return s;
    }
};

enum : uint8_t {
    kListFails = 1 << 0,
    kManyProcesses = 1 << 1,
    kHeapFails = 1 << 2,
    // Each record also gives the name the process was started by.
    kStartNames = 1 << 3,
    // No process refuses SYNCHRONIZE, or each does; none ends in time.
    kNoSynchronize = 1 << 4,
    kEndsLate = 1 << 5,
    // Each record also gives a word that may name a script it runs.
    kScriptNames = 1 << 6,
};

enum : uint8_t {
    // The word names a script of the process's own interpreter, or it
    // cannot be told whether it does.
    kIsScript = 1 << 0,
    kIsUntold = 1 << 1,
};

enum : uint8_t {
    kNoQuery = 1 << 0,
    kNoRead = 1 << 1,
    kNoTerminate = 1 << 2,
    kModulesUnreadable = 1 << 3,
    kBaseNameUnreadable = 1 << 4,
    kTerminateFails = 1 << 5,
    kCloseFails = 1 << 6,
    kNoImageName = 1 << 7,
};

// The longest name the tool looks for: one more is a wrong command line.
const size_t kLongestName = 259;

void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz_taskprobe: %s\n", what);
    std::abort();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Whether the process's names are plain: fully readable through its first
// module, short enough to be read whole, and without NUL characters, its
// script told. Only for such processes does the check know whether they
// match.
bool IsPlain(const fake::Process &p)
{
    return (p.access & fake::kAllAccess) == fake::kAllAccess && !p.modulesUnreadable && !p.baseNameUnreadable &&
           p.baseName.find('\0') == std::string::npos && p.baseName.size() <= kLongestName &&
           p.startName.find('\0') == std::string::npos && p.scriptName.find('\0') == std::string::npos &&
           !p.scriptUntold;
}

// Whether the tool surely asked of the process whether it runs its script,
// and heard that it cannot tell: its script's name is the target.
bool IsSurelyUntold(const fake::Process &p, const std::string &target)
{
    return p.scriptUntold && (p.access & fake::kAllAccess) == fake::kAllAccess && !p.modulesUnreadable &&
           !p.baseNameUnreadable && p.baseName.find('\0') == std::string::npos && !SameName(p.baseName, target) &&
           !(!p.startName.empty() && SameName(p.startName, target)) && p.startName.find('\0') == std::string::npos &&
           p.scriptName.find('\0') == std::string::npos && p.scriptName.size() <= kLongestName &&
           SameName(p.scriptName, target);
}

// Whether one of the process's names is the target: that of its executable,
// the one it was started by, or that of the script it runs.
bool Matches(const fake::Process &p, const std::string &target)
{
    return SameName(p.baseName, target) ||
           (!p.startName.empty() && p.startName.size() <= kLongestName && SameName(p.startName, target)) ||
           (!p.scriptName.empty() && p.scriptName.size() <= kLongestName && p.script && SameName(p.scriptName, target));
}

std::string Folded(std::string s)
{
    for (char &c : s)
        c = Lower(c);
    return s;
}

// Whether the tool may read the process as the target. Every name it can
// read is "<unknown>" or a part of one of the process's names, cut at a NUL
// character, at the buffer's end or at a separator; so where the target is
// neither, the process surely is not taken for it.
bool MayBeReadAs(const fake::Process &p, const std::string &target)
{
    if (IsPlain(p))
        return Matches(p, target);
    const std::string folded = Folded(target);
    return folded == "<unknown>" || Folded(p.baseName).find(folded) != std::string::npos ||
           Folded(p.imageFileName).find(folded) != std::string::npos ||
           Folded(p.startName).find(folded) != std::string::npos ||
           Folded(p.scriptName).find(folded) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in = {data, data + size};

    std::vector<std::string> args = {"taskprobe.exe"};
    int nArgs = in.Byte() % 5;
    for (int i = 0; i < nArgs; ++i)
        args.push_back(in.CString());

    fake::Reset();
    uint8_t platform = in.Byte();
    fake::SetEnumProcessesFails(platform & kListFails);
    fake::SetHeapAllocFails(platform & kHeapFails);
    if (platform & kManyProcesses)
        for (DWORD i = 0; i < 1100; ++i)
            fake::AddProcess(50000 + i, "filler.exe");
    for (int n = 0; n < 64 && !in.Empty(); ++n) {
        DWORD id = in.Byte();
        id |= static_cast<DWORD>(in.Byte()) << 8;
        uint8_t flags = in.Byte();
        fake::Process &p = fake::AddProcess(id, in.String(in.Byte()));
        if (platform & kStartNames)
            p.startName = in.String(in.Byte());
        if (platform & kScriptNames) {
            p.scriptName = in.String(in.Byte());
            uint8_t script = in.Byte();
            p.script = (script & kIsScript) != 0;
            p.scriptUntold = (script & kIsUntold) != 0;
        }
        if (flags & kNoQuery)
            p.access &= ~static_cast<DWORD>(PROCESS_QUERY_INFORMATION);
        if (flags & kNoRead)
            p.access &= ~static_cast<DWORD>(PROCESS_VM_READ);
        if (flags & kNoTerminate)
            p.access &= ~static_cast<DWORD>(PROCESS_TERMINATE);
        p.modulesUnreadable = flags & kModulesUnreadable;
        p.baseNameUnreadable = flags & kBaseNameUnreadable;
        p.terminateFails = flags & kTerminateFails;
        p.closeFails = flags & kCloseFails;
        if (flags & kNoImageName)
            p.imageFileName.clear();
        if (platform & kNoSynchronize)
            p.access &= ~static_cast<DWORD>(SYNCHRONIZE);
        p.endsLate = platform & kEndsLate;
    }
    // The ids as the platform lists them, before anything is terminated.
    std::vector<DWORD> listed;
    for (const fake::Process &p : fake::Processes())
        listed.push_back(p.id);

    // As a fresh process starts.
    g_nStatus = 0;
    g_bKill = FALSE;
    g_bAnyUntold = FALSE;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int status = TaskprobeMain(static_cast<int>(args.size()), argv.data());

    const fake::Record &record = fake::CurrentRecord();
    if (status < 0 || status > 3)
        Fail("status out of 0..3");
    if (record.openHandles != 0)
        Fail("a handle was left open");
    if (record.heldBlocks != 0)
        Fail("memory was kept");
    if (!record.misuses.empty())
        Fail(record.misuses.front().c_str());

    // The command line as the tool must read it.
    bool bSwitch = args.size() > 1 && (args[1][0] == '/' || args[1][0] == '-');
    bool bKillMode = bSwitch && (args[1][1] == 'k' || args[1][1] == 'K');
    size_t nExpected = bSwitch ? 3 : 2;
    // A name is a base name: not empty, not longer than 259, and without the
    // separator of this build's paths.
    bool bRightCount = args.size() == nExpected && !args[nExpected - 1].empty() &&
                       args[nExpected - 1].size() <= kLongestName &&
                       args[nExpected - 1].find('/') == std::string::npos;
    if (!bRightCount && (!record.calls.empty() || status != 2))
        Fail("a wrong command line was acted on");

    std::vector<DWORD> lookedUp = fake::OpenedIds(record, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    // Opened for termination: only the one process.
    std::vector<DWORD> openedToKill;
    size_t nTerminations = 0;
    for (const fake::Call &call : record.calls) {
        if (call.function == "OpenProcess" && (call.access & PROCESS_TERMINATE))
            openedToKill.push_back(call.id);
        nTerminations += call.function == "TerminateProcess";
    }
    if (!bKillMode && !openedToKill.empty())
        Fail("a process was opened for termination without the k switch");
    bool bOneProcess = openedToKill.empty() || std::count(openedToKill.begin(), openedToKill.end(),
                                                          openedToKill.front()) == static_cast<long>(openedToKill.size());
    if (nTerminations > 1 || !bOneProcess)
        Fail("more than one termination");

    // The lookups follow the list, and the termination concerns the process
    // at which they stopped.
    if (lookedUp.size() > listed.size() || !std::equal(lookedUp.begin(), lookedUp.end(), listed.begin()))
        Fail("the lookups did not follow the list");
    DWORD idKilled = openedToKill.empty() ? 0 : openedToKill.front();
    if (!openedToKill.empty() && (lookedUp.empty() || lookedUp.back() != idKilled))
        Fail("the terminated process is not the one the scan stopped at");

    // A plain process that matches ends the scan.
    if (bRightCount && !lookedUp.empty()) {
        const std::string &target = args[nExpected - 1];
        for (size_t i = 0; i < lookedUp.size(); ++i) {
            const fake::Process *p = fake::FindProcess(lookedUp[i]);
            if (p == nullptr || !IsPlain(*p))
                continue;
            bool bMatch = Matches(*p, target);
            bool bLast = i + 1 == lookedUp.size();
            if (bMatch && !bLast)
                Fail("the scan went on past a match");
            if (!bMatch && bLast && (status == 1 || !openedToKill.empty()))
                Fail("a process that does not match was taken for the target");
        }
    }

    // Nothing is ended after a process that could not be told, which may
    // have been the first of the name; nor, where none is found, is it
    // absent.
    if (bRightCount) {
        bool bUntoldBefore = false, bUntold = false;
        for (size_t i = 0; i < lookedUp.size(); ++i) {
            const fake::Process *p = fake::FindProcess(lookedUp[i]);
            bool bThis = p != nullptr && IsSurelyUntold(*p, args[nExpected - 1]);
            bUntoldBefore |= bThis && i + 1 < lookedUp.size();
            bUntold |= bThis;
        }
        if (bUntoldBefore && nTerminations != 0)
            Fail("a process was ended after one that could not be told");
        if (bUntold && status == 0)
            Fail("a process that could not be told was taken for absent");
    }

    // Where the platform makes the answer certain: the list can be read
    // whole, and the first process that may be read as the target is plainly
    // named like it. The scan then stops there: a search answers 1, and /k
    // terminates that process, with 0 unless the platform fails it.
    bool bListReadable = !(platform & kListFails) && !((platform & kHeapFails) && listed.size() >= TASKPROBE_FIRST_LIST);
    if (bRightCount && bListReadable) {
        const fake::Process *first = nullptr;
        for (size_t i = 0; i < listed.size() && first == nullptr; ++i) {
            const fake::Process *p = fake::FindProcess(listed[i]);
            if (p != nullptr && MayBeReadAs(*p, args[nExpected - 1]))
                first = p;
        }
        if (first != nullptr && IsPlain(*first)) {
            if (lookedUp.empty() || lookedUp.back() != first->id)
                Fail("the scan did not stop at the first process plainly named like the target");
            if (!bKillMode && status != 1)
                Fail("a search missed a process plainly named like the target");
            if (bKillMode && (nTerminations != 1 || idKilled != first->id))
                Fail("/k did not terminate the first process plainly named like the target");
            bool bEndFails = first->terminateFails || first->endsLate || first->closeFails;
            if (bKillMode && status != (bEndFails ? 3 : 0))
                Fail("/k answered otherwise than its termination went");
        }
    }
    return 0;
}
