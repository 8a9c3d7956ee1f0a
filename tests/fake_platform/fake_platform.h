// A fake of the process services in process_api.h, for native tests.
//
// It holds a table of processes, answers the platform calls from it, records
// every call with its arguments, and counts the handles that are open. What a
// well-behaved caller could never see is recorded as a misuse: a handle
// closed twice or never opened, a null handle closed, a module handle that
// did not come from the process. Out-parameters that a call does not fill
// keep a marker value, so code that reads them acts on nonsense the tests see.
#ifndef TASKPROBE_FAKE_PLATFORM_H
#define TASKPROBE_FAKE_PLATFORM_H

#include "process_api.h"

#include <string>
#include <vector>

namespace fake {

// What an unfilled out-parameter holds.
const DWORD kMarker = 0xdeadbeef;

const DWORD kAllAccess = PROCESS_TERMINATE | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION |
                         PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

struct Process {
    DWORD id = 0;
    // What GetModuleBaseNameA gives for the first module.
    std::string baseName;
    // What GetProcessImageFileNameA gives; empty when it fails.
    std::string imageFileName;
    // What ReadStartNames gives, a NUL between two names; empty when
    // it has none.
    std::string startName;
    // What ReadScriptName gives, empty when it has none, and whether
    // RunsScript confirms it, or cannot tell.
    std::string scriptName;
    bool script = false;
    bool scriptUntold = false;
    // The rights that OpenProcess grants; asking for more fails. As since
    // Windows Vista, query rights imply limited query rights.
    DWORD access = kAllAccess;
    // EnumProcessModules fails, as from a 32-bit caller on a 64-bit process.
    bool modulesUnreadable = false;
    // GetModuleBaseNameA fails.
    bool baseNameUnreadable = false;
    bool terminateFails = false;
    // TerminateProcess succeeds, but the process is not gone within any
    // wait.
    bool endsLate = false;
    // WaitForSingleObject fails: WAIT_FAILED.
    bool waitFails = false;
    bool closeFails = false;
    // The tool's own process: terminating it ends the run with the exit code.
    bool self = false;
    // It took the id of a process that ended.
    bool tookId = false;

    bool running = true;
    UINT exitCode = 0;
};

struct Call {
    std::string function;
    DWORD id = 0;       // the process the call concerns
    DWORD access = 0;   // OpenProcess
    BOOL inherit = 0;   // OpenProcess
    DWORD size = 0;     // the buffer size given, in bytes
    UINT exitCode = 0;  // TerminateProcess
    DWORD timeout = 0;  // WaitForSingleObject, in milliseconds
    bool tookId = false; // its process took the id of one that ended
    bool ok = false;
};

// What the platform saw: every call, the misuses, the handles still open
// and the blocks of memory not freed.
struct Record {
    std::vector<Call> calls;
    std::vector<std::string> misuses;
    int openHandles = 0;
    int heldBlocks = 0;
};

// Forgets everything: no processes, no calls, no handles.
void Reset();

// Adds a process at the end of the platform's list; its image file name is
// a path that ends in baseName.
Process &AddProcess(DWORD id, const std::string &baseName);
// The process that has the id now.
Process *FindProcess(DWORD id);

// Before the beforeCall-th call to the platform (from 0), the process of
// id ends by itself; its id goes to a new process named newName as soon as
// no handle to it is open, as Windows gives ids. Until then the id opens
// the process that ended.
void SetIdReuse(int beforeCall, DWORD id, const std::string &newName);

// EnumProcesses fails, from its fromListing-th call on.
void SetEnumProcessesFails(bool bFails, int fromListing = 1);
// After each EnumProcesses, count processes more run, named grown-N.exe.
void SetGrowthPerListing(int count);
// EnumProcesses fills every buffer, however large, as on a host of more
// processes than any list holds.
void SetListAlwaysFull(bool bFull);
// HeapAlloc refuses every request.
void SetHeapAllocFails(bool bFails);
// IsScanTimeOver answers TRUE from its fromCall-th call on (from 1); 0 for
// never.
void SetScanTimeOverFrom(int fromCall);
// How many times IsScanTimeOver was asked.
int ScanTimeAsked();

// The processes in the platform's order, terminated ones included.
const std::vector<Process> &Processes();
const Record &CurrentRecord();

// The ids that OpenProcess was asked for with the given rights, in order.
std::vector<DWORD> OpenedIds(const Record &record, DWORD access);
// The ids of the processes that were terminated, in order.
std::vector<DWORD> TerminatedIds(const Record &record);
// The functions called, in order.
std::vector<std::string> FunctionsCalled(const Record &record);

// The table and the record as text and back, for a tool run in another
// process.
std::string SaveTable();
void LoadTable(const std::string &text);
std::string SaveRecord();
Record LoadRecord(const std::string &text);

// Called when the tool terminates its own process, before it ends.
extern void (*g_pfnBeforeSelfTermination)();

} // namespace fake

#endif
