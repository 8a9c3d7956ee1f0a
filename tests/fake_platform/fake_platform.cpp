#include "fake_platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unistd.h>

namespace fake {
namespace {

// Closing only clears the open flag and the entry stays, so a later use of the same handle is
// found and recorded as a misuse.
struct HandleEntry {
    DWORD id;
    // The process it holds, by its place in the table: after the id has
    // passed to another, still the one it was opened for.
    size_t index;
    // The rights asked for, widened by Implied, not all those that the process would grant.
    DWORD access;
    bool open;
};

// A process that ends by itself before a call, its id given to another as
// soon as no handle holds it.
struct Reuse {
    // The number of calls already recorded when the process ends: 0 is before the first call, and
    // -1 matches no count, so nothing happens.
    int beforeCall = -1;
    DWORD id = 0;
    std::string newName;
    // Ended, its id waiting for its handles to be closed.
    bool waiting = false;
};

struct State {
    std::vector<Process> processes;
    // The index of the process that has each id: the first with it, or the
    // one it was given to.
    std::unordered_map<DWORD, size_t> firstWithId;
    Reuse reuse;
    // EnumProcesses fails from this call on; 0 for never.
    int enumFailsFrom = 0;
    int listings = 0;
    int growthPerListing = 0;
    bool listAlwaysFull = false;
    bool heapAllocFails = false;
    int scanTimeOverFrom = 0;
    int scanTimeAsked = 0;
    // The blocks not yet given back, with their sizes: HeapFree accepts only these, and Reset
    // frees what is left.
    std::map<void *, size_t> blocks;
    Record record;
    std::map<HANDLE, HandleEntry> handles;
    // Grows by 4 with each handle given, so until Reset no value is given twice and a closed
    // handle cannot pass for a newer one.
    uintptr_t nextHandle = 0x1000;
};

State &state()
{
    // Built at the first call, so it is ready even for code that runs while other globals are
    // still being initialized.
    static State s;
    return s;
}

// Reading modules needs both rights; a handle opened for limited query alone is turned down by the
// two module calls.
const DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// The rights that access stands for: query rights bring limited ones.
DWORD Implied(DWORD access)
{
    return access & PROCESS_QUERY_INFORMATION ? access | PROCESS_QUERY_LIMITED_INFORMATION : access;
}

// Derived from the id, so that a module handle taken from another process is noticed: id 20 gives
// 0x10000000 + 0x140 = 0x10000140.
HMODULE ModuleOf(DWORD id)
{
    return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000000u + id * 0x10u));
}

void GiveIdAway();

// Adds a call with ok still false; the caller fills in the rest, and sets ok only on success. No
// caller uses the returned reference after another call is logged. The table may grow in here, so
// pointers to processes must be fetched afterwards.
Call &Log(const char *function, DWORD id)
{
    // The process that ends before this call does so first.
    Reuse &reuse = state().reuse;
    // With beforeCall 3, this holds when three calls are recorded and the fourth is about to be.
    // Setting it back to -1 makes the end happen once.
    if (reuse.beforeCall == static_cast<int>(state().record.calls.size())) {
        reuse.beforeCall = -1;
        Process *p = FindProcess(reuse.id);
        if (p != nullptr) {
            p->running = false;
            // Set before GiveIdAway, which does nothing unless a process is waiting. If a handle
            // still holds the process, CloseHandle tries again later.
            reuse.waiting = true;
            GiveIdAway();
        }
    }
    Call call;
    call.function = function;
    call.id = id;
    state().record.calls.push_back(call);
    return state().record.calls.back();
}

void Misuse(const std::string &what)
{
    state().record.misuses.push_back(what);
}

// The entry of an open handle; a misuse and null otherwise.
HandleEntry *Lookup(const char *function, HANDLE h)
{
    // A null handle, one never given and one already closed all end up here as the same misuse.
    auto it = state().handles.find(h);
    if (it == state().handles.end() || !it->second.open) {
        Misuse(std::string(function) + " on a handle that is not open");
        return nullptr;
    }
    return &it->second;
}

// Logs a call on hProcess; answers the handle's process when the handle is
// open with all of dwRights and the process still runs, null otherwise.
Process *ProcessOf(const char *function, HANDLE hProcess, DWORD dwRights, Call *&call)
{
    HandleEntry *e = Lookup(function, hProcess);
    // A handle that is not open is logged too, under id 0, so the number of calls stays true to
    // what the tool did.
    call = &Log(function, e ? e->id : 0);
    // Fetched only after Log, which may have appended a process and so moved the whole table. The
    // handle entry is in a map and stays where it is.
    Process *p = e ? &state().processes[e->index] : nullptr;
    call->tookId = p != nullptr && p->tookId;
    // Every right in dwRights must be there; one of them is not enough.
    return p != nullptr && p->running && (e->access & dwRights) == dwRights ? p : nullptr;
}

// Gives names, in which a NUL ends one name, as a list that two NULs end;
// only whole, so 0 when they do not fit in cb bytes.
DWORD GiveNames(const std::string &names, char *lpNames, DWORD cb, Call *call)
{
    // Two bytes more than the names are needed, and the answer leaves them out: "app" needs 5
    // bytes and answers 3.
    if (names.empty() || names.size() + 2 > cb)
        return 0;
    std::memcpy(lpNames, names.data(), names.size());
    lpNames[names.size()] = '\0';
    lpNames[names.size() + 1] = '\0';
    call->ok = true;
    return static_cast<DWORD>(names.size());
}

// Names can hold spaces and NULs, which would break the word by word reading of the saved text: "a
// b" becomes 612062. An empty name is written as a dash, since an empty word would be skipped and
// shift the fields after it.
std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    // Unsigned, so that bytes from 0x80 up do not become negative indexes into kDigits.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Expects only the lower case digits that Hex writes and checks nothing: '7' gives 7, 'c' gives
// 12.
int HexDigit(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Undoes Hex two digits at a time, so 61 gives 6 * 16 + 1 = 97, the letter a. An odd last digit is
// dropped.
std::string Unhex(const std::string &hex)
{
    std::string out;
    if (hex == "-")
        return out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(HexDigit(hex[i]) << 4 | HexDigit(hex[i + 1]));
    return out;
}

} // namespace

void Reset()
{
    // Must come before the state is replaced, which would lose the addresses of the blocks.
    for (auto &block : state().blocks)
        std::free(block.first);
    state() = State();
}

namespace {

Process &Append(const Process &p)
{
    State &s = state();
    // The size before the push is the new process's index. emplace keeps an entry that exists, so
    // of two processes added with one id, the first stays the one found.
    s.firstWithId.emplace(p.id, s.processes.size());
    s.processes.push_back(p);
    return s.processes.back();
}

} // namespace

// The reference is good for setting further fields right away; adding another process may move the
// table and leave it dangling.
Process &AddProcess(DWORD id, const std::string &baseName)
{
    Process p;
    p.id = id;
    p.baseName = baseName;
    p.imageFileName = "/Device/HarddiskVolume1/Program Files/" + baseName;
    return Append(p);
}

// Follows the id to whoever has it now, and also gives a process that has ended, so callers check
// running themselves. Null when no process ever had the id.
Process *FindProcess(DWORD id)
{
    auto it = state().firstWithId.find(id);
    return it == state().firstWithId.end() ? nullptr : &state().processes[it->second];
}

void SetIdReuse(int beforeCall, DWORD id, const std::string &newName)
{
    state().reuse = Reuse{beforeCall, id, newName, false};
}

namespace {

// Whether an open handle holds the process at index.
bool IsHeld(size_t index)
{
    for (const auto &h : state().handles)
        if (h.second.open && h.second.index == index)
            return true;
    return false;
}

// As Windows does: the id of the process that ended goes to another once
// no handle holds the process.
void GiveIdAway()
{
    State &s = state();
    if (!s.reuse.waiting || IsHeld(s.firstWithId[s.reuse.id]))
        return;
    s.reuse.waiting = false;
    Process p;
    p.id = s.reuse.id;
    p.baseName = s.reuse.newName;
    p.imageFileName = "/Device/HarddiskVolume1/Program Files/" + p.baseName;
    p.tookId = true;
    s.processes.push_back(p);
    s.firstWithId[p.id] = s.processes.size() - 1;
}

} // namespace

void SetEnumProcessesFails(bool bFails, int fromListing) { state().enumFailsFrom = bFails ? fromListing : 0; }
void SetGrowthPerListing(int count) { state().growthPerListing = count; }
void SetListAlwaysFull(bool bFull) { state().listAlwaysFull = bFull; }
void SetHeapAllocFails(bool bFails) { state().heapAllocFails = bFails; }
void SetScanTimeOverFrom(int fromCall) { state().scanTimeOverFrom = fromCall; }
int ScanTimeAsked() { return state().scanTimeAsked; }
const std::vector<Process> &Processes() { return state().processes; }
const Record &CurrentRecord() { return state().record; }

// Matches the access exactly and counts refused calls too, so it tells which processes were tried
// with these rights, not which were opened.
std::vector<DWORD> OpenedIds(const Record &record, DWORD access)
{
    std::vector<DWORD> ids;
    for (const Call &c : record.calls)
        if (c.function == "OpenProcess" && c.access == access)
            ids.push_back(c.id);
    return ids;
}

// A process that ends late is among these, since its termination was accepted.
std::vector<DWORD> TerminatedIds(const Record &record)
{
    std::vector<DWORD> ids;
    for (const Call &c : record.calls)
        if (c.function == "TerminateProcess" && c.ok)
            ids.push_back(c.id);
    return ids;
}

std::vector<std::string> FunctionsCalled(const Record &record)
{
    std::vector<std::string> functions;
    for (const Call &c : record.calls)
        functions.push_back(c.function);
    return functions;
}

std::string SaveTable()
{
    std::ostringstream out;
    out << "enum-fails-from " << state().enumFailsFrom << "\n";
    out << "growth " << state().growthPerListing << "\n";
    out << "always-full " << state().listAlwaysFull << "\n";
    out << "heap-fails " << state().heapAllocFails << "\n";
    out << "scan-time-over-from " << state().scanTimeOverFrom << "\n";
    out << "reuse " << state().reuse.beforeCall << ' ' << state().reuse.id << ' ' << Hex(state().reuse.newName) << "\n";
    for (const Process &p : state().processes)
        out << "process " << p.id << ' ' << p.access << ' ' << p.modulesUnreadable << ' '
            << p.baseNameUnreadable << ' ' << p.terminateFails << ' ' << p.endsLate << ' ' << p.waitFails << ' '
            << p.closeFails << ' ' << p.self << ' ' << Hex(p.baseName) << ' ' << Hex(p.imageFileName) << ' '
            << Hex(p.startName) << ' ' << Hex(p.scriptName) << ' ' << p.script << ' ' << p.scriptUntold << "\n";
    return out.str();
}

void LoadTable(const std::string &text)
{
    Reset();
    std::istringstream in(text);
    std::string key;
    while (in >> key) {
        if (key == "enum-fails-from") {
            in >> state().enumFailsFrom;
        } else if (key == "growth") {
            in >> state().growthPerListing;
        } else if (key == "always-full") {
            in >> state().listAlwaysFull;
        } else if (key == "heap-fails") {
            in >> state().heapAllocFails;
        } else if (key == "scan-time-over-from") {
            in >> state().scanTimeOverFrom;
        } else if (key == "reuse") {
            std::string newName;
            in >> state().reuse.beforeCall >> state().reuse.id >> newName;
            state().reuse.newName = Unhex(newName);
        } else if (key == "process") {
            Process p;
            std::string baseName, imageFileName, startName, scriptName;
            in >> p.id >> p.access >> p.modulesUnreadable >> p.baseNameUnreadable >> p.terminateFails >>
                p.endsLate >> p.waitFails >> p.closeFails >> p.self >> baseName >> imageFileName >> startName >>
                scriptName >> p.script >> p.scriptUntold;
            p.baseName = Unhex(baseName);
            p.imageFileName = Unhex(imageFileName);
            p.startName = Unhex(startName);
            p.scriptName = Unhex(scriptName);
            Append(p);
        }
    }
}

std::string SaveRecord()
{
    const Record &record = state().record;
    std::ostringstream out;
    for (const Call &c : record.calls)
        out << "call " << c.function << ' ' << c.id << ' ' << c.access << ' ' << c.inherit << ' '
            << c.size << ' ' << c.exitCode << ' ' << c.timeout << ' ' << c.tookId << ' ' << c.ok
            << "\n";
    // Misuses are sentences with spaces, hence Hex; function names are single words and go as they
    // are.
    for (const std::string &m : record.misuses)
        out << "misuse " << Hex(m) << "\n";
    out << "open-handles " << record.openHandles << "\n";
    out << "held-blocks " << record.heldBlocks << "\n";
    return out.str();
}

// The reading side of SaveRecord, with the fields of a call in the same order. It builds a record
// of its own and leaves the current state alone.
Record LoadRecord(const std::string &text)
{
    Record record;
    std::istringstream in(text);
    std::string key;
    while (in >> key) {
        if (key == "call") {
            Call c;
            in >> c.function >> c.id >> c.access >> c.inherit >> c.size >> c.exitCode >> c.timeout >>
                c.tookId >> c.ok;
            record.calls.push_back(c);
        } else if (key == "misuse") {
            std::string hex;
            in >> hex;
            record.misuses.push_back(Unhex(hex));
        } else if (key == "open-handles") {
            in >> record.openHandles;
        } else if (key == "held-blocks") {
            in >> record.heldBlocks;
        }
    }
    return record;
}

// Called right before a process that ends itself exits, the last moment at which its record can
// still be saved. It lies outside State, so Reset leaves it set.
void (*g_pfnBeforeSelfTermination)() = nullptr;

} // namespace fake

using namespace fake;

BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, DWORD *lpcbNeeded)
{
    Call &call = Log("EnumProcesses", 0);
    call.size = cb;
    // Rounds down: 10 bytes hold two ids of 4 bytes.
    DWORD cSlots = cb / sizeof(DWORD);
    // Slots past the count reported keep the marker, so a caller that reads too far gets an id it
    // was not given.
    for (DWORD i = 0; i < cSlots; ++i)
        lpidProcess[i] = kMarker;
    ++state().listings;
    if (state().enumFailsFrom != 0 && state().listings >= state().enumFailsFrom) {
        *lpcbNeeded = kMarker;
        return FALSE;
    }
    DWORD n = 0;
    // Stops at the last slot without telling that more processes exist; a completely full list is
    // the only hint, as on Windows.
    for (const Process &p : state().processes)
        if (p.running && n < cSlots)
            lpidProcess[n++] = p.id;
    // Fills the rest with made-up ids, 4 for the first slot, 8 for the second, so that the list is
    // full whatever its size.
    for (; state().listAlwaysFull && n < cSlots; ++n)
        lpidProcess[n] = 4 * (n + 1);
    *lpcbNeeded = n * sizeof(DWORD);
    call.ok = true;

    // Grows after the list was written, so the newcomers show only in the next listing. The id
    // comes from the table's size: with three processes, the next is 900003, grown-3.exe.
    State &s = state();
    for (int i = 0; i < s.growthPerListing; ++i)
        AddProcess(static_cast<DWORD>(900000 + s.processes.size()),
                   "grown-" + std::to_string(s.processes.size()) + ".exe");
    return TRUE;
}

HANDLE GetProcessHeap()
{
    // A fixed value that is only compared with; nothing lies behind it.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7000));
}

void *HeapAlloc(HANDLE hHeap, DWORD, SIZE_T dwBytes)
{
    Call &call = Log("HeapAlloc", 0);
    call.size = static_cast<DWORD>(dwBytes);
    // Noted, but the request is still served, so the run goes on and the misuse shows in the
    // record.
    if (hHeap != GetProcessHeap())
        Misuse("HeapAlloc on a heap that is not the process heap");
    if (state().heapAllocFails)
        return nullptr;
    void *p = std::malloc(dwBytes);
    if (p == nullptr)
        return nullptr;
    // Memory from the heap holds whatever it held before.
    std::memset(p, 0xbe, dwBytes);
    state().blocks[p] = dwBytes;
    ++state().record.heldBlocks;
    call.ok = true;
    return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD, void *lpMem)
{
    Call &call = Log("HeapFree", 0);
    if (hHeap != GetProcessHeap())
        Misuse("HeapFree on a heap that is not the process heap");
    // Null and a block already given back are not in the map either, so both count as misuse and
    // are not passed to free.
    auto it = state().blocks.find(lpMem);
    if (it == state().blocks.end()) {
        Misuse("HeapFree of memory that HeapAlloc did not give");
        return FALSE;
    }
    // Taken before the entry, which holds the size, is erased.
    call.size = static_cast<DWORD>(it->second);
    state().blocks.erase(it);
    std::free(lpMem);
    --state().record.heldBlocks;
    call.ok = true;
    return TRUE;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    Call &call = Log("OpenProcess", dwProcessId);
    call.access = dwDesiredAccess;
    call.inherit = bInheritHandle;
    // A process that has ended keeps its id while a handle holds it, and
    // opens by it, as on Windows and under Wine; what the new handle then
    // answers is an ended process's.
    Process *p = FindProcess(dwProcessId);
    if (p == nullptr || !(p->running || IsHeld(state().firstWithId[dwProcessId])) ||
        (dwDesiredAccess & ~Implied(p->access)) != 0)
        return NULL;
    HANDLE h = reinterpret_cast<HANDLE>(state().nextHandle);
    state().nextHandle += 4;
    state().handles[h] = HandleEntry{dwProcessId, state().firstWithId[dwProcessId], Implied(dwDesiredAccess), true};
    call.tookId = p->tookId;
    ++state().record.openHandles;
    call.ok = true;
    return h;
}

BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, DWORD *lpcbNeeded)
{
    Call *call;
    Process *p = ProcessOf("EnumProcessModules", hProcess, kQueryRights, call);
    call->size = cb;
    *lpcbNeeded = kMarker;
    // Both results are overwritten even when the call fails, so a caller cannot mistake what its
    // variables held before for an answer.
    if (cb >= sizeof(HMODULE))
        *lphModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(kMarker));
    if (p == nullptr || p->modulesUnreadable)
        return FALSE;
    // The first of three modules; with too small a list, none is written.
    if (cb >= sizeof(HMODULE))
        *lphModule = ModuleOf(p->id);
    *lpcbNeeded = 3 * sizeof(HMODULE);
    call->ok = true;
    return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char *lpBaseName, DWORD nSize)
{
    Call *call;
    Process *p = ProcessOf("GetModuleBaseNameA", hProcess, kQueryRights, call);
    call->size = nSize;
    if (p == nullptr)
        return 0;
    // Catches a caller that goes on with the marker, or with another process's module, after
    // EnumProcessModules failed.
    if (hModule != ModuleOf(p->id)) {
        Misuse("GetModuleBaseNameA with a module the process does not have");
        return 0;
    }
    if (p->baseNameUnreadable || nSize == 0)
        return 0;
    // Unlike the path of the image file, a base name is cut to fit: with 300 characters and an
    // nSize of 260, 259 are copied and 259 is the answer.
    DWORD cch = static_cast<DWORD>(p->baseName.size());
    if (cch > nSize - 1)
        cch = nSize - 1;
    std::memcpy(lpBaseName, p->baseName.data(), cch);
    lpBaseName[cch] = '\0';
    call->ok = true;
    return cch;
}

DWORD GetProcessImageFileNameA(HANDLE hProcess, char *lpImageFileName, DWORD nSize)
{
    Call *call;
    // Limited query is enough here, so this still answers for a process whose modules cannot be
    // read.
    Process *p = ProcessOf("GetProcessImageFileNameA", hProcess, PROCESS_QUERY_LIMITED_INFORMATION, call);
    call->size = nSize;
    if (p == nullptr || p->imageFileName.empty())
        return 0;
    // Too small a buffer fails rather than cuts the path.
    DWORD cch = static_cast<DWORD>(p->imageFileName.size());
    if (cch + 1 > nSize)
        return 0;
    std::memcpy(lpImageFileName, p->imageFileName.c_str(), cch + 1);
    call->ok = true;
    return cch;
}

DWORD ReadStartNames(HANDLE hProcess, char *lpNames, DWORD nSize)
{
    Call *call;
    Process *p = ProcessOf("ReadStartNames", hProcess, PROCESS_QUERY_LIMITED_INFORMATION, call);
    call->size = nSize;
    return p != nullptr ? GiveNames(p->startName, lpNames, nSize, call) : 0;
}

DWORD ReadScriptName(HANDLE hProcess, char *lpName, DWORD nSize)
{
    Call *call;
    Process *p = ProcessOf("ReadScriptName", hProcess, PROCESS_QUERY_LIMITED_INFORMATION, call);
    call->size = nSize;
    // Given whole or not at all; a cut name could match a different script.
    if (p == nullptr || p->scriptName.empty() || p->scriptName.size() + 1 > nSize)
        return 0;
    std::memcpy(lpName, p->scriptName.c_str(), p->scriptName.size() + 1);
    call->ok = true;
    return static_cast<DWORD>(p->scriptName.size());
}

DWORD RunsScript(HANDLE hProcess)
{
    Call *call;
    Process *p = ProcessOf("RunsScript", hProcess, PROCESS_QUERY_LIMITED_INFORMATION, call);
    if (p == nullptr)
        return SCRIPT_NOT_RUN;
    if (p->scriptUntold)
        return SCRIPT_UNTOLD;
    call->ok = p->script;
    return p->script ? SCRIPT_RUN : SCRIPT_NOT_RUN;
}

// Every process is a candidate: the driver looks up each in turn, as on
// Windows. Not a call of the record's, as IsScanTimeOver is not.
DWORD NextCandidate(const DWORD *, DWORD, const char *, DWORD iFrom, BOOL)
{
    return iFrom;
}

// Not a call of the record's: asked between lookups, it would change every
// sequence of calls the tests compare.
BOOL IsScanTimeOver(void)
{
    State &s = state();
    ++s.scanTimeAsked;
    return s.scanTimeOverFrom != 0 && s.scanTimeAsked >= s.scanTimeOverFrom;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    Call *call;
    Process *p = ProcessOf("TerminateProcess", hProcess, PROCESS_TERMINATE, call);
    call->exitCode = uExitCode;
    if (p == nullptr || p->terminateFails)
        return FALSE;
    call->ok = true;
    // A process that ends late keeps running although the call succeeds, which makes the wait that
    // follows time out.
    p->running = p->endsLate;
    p->exitCode = uExitCode;
    // The tool has ended itself: nothing after this runs, not even the closing of its handle. The
    // call is already marked ok, so a record saved by the hook includes the termination.
    if (p->self) {
        if (g_pfnBeforeSelfTermination != nullptr)
            g_pfnBeforeSelfTermination();
        // Skips exit handlers and stream flushing, as a terminated process would.
        _exit(static_cast<int>(uExitCode));
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    HandleEntry *e = Lookup("WaitForSingleObject", hHandle);
    Call &call = Log("WaitForSingleObject", e ? e->id : 0);
    call.timeout = dwMilliseconds;
    Process *p = e ? &state().processes[e->index] : nullptr;
    // Waiting needs SYNCHRONIZE, which the query and terminate rights do not bring.
    if (p == nullptr || !(e->access & SYNCHRONIZE) || p->waitFails)
        return WAIT_FAILED;
    // The wait itself worked, so this is true for a timeout as well.
    call.ok = true;
    // Without waiting: the fake's processes end at once, or never.
    return p->running ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE hObject)
{
    if (hObject == NULL) {
        Misuse("CloseHandle of a null handle");
        Log("CloseHandle", 0);
        return FALSE;
    }
    // Looked up before Log, in which the process may end by itself; this handle is then still
    // open, so the id is not passed on until GiveIdAway below.
    HandleEntry *e = Lookup("CloseHandle", hObject);
    Call &call = Log("CloseHandle", e ? e->id : 0);
    if (e == nullptr)
        return FALSE;
    // A failed close still leaves the handle unusable.
    e->open = false;
    // Counted as closed even if the close is then reported as failed, so such a handle does not
    // show up as left open.
    --state().record.openHandles;
    bool bFails = state().processes[e->index].closeFails;
    // Only after the handle is marked closed, or it would still hold the process and the id would
    // stay waiting.
    GiveIdAway();
    if (bFails)
        return FALSE;
    call.ok = true;
    return TRUE;
}
