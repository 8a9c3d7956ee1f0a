// Turns the tool into its test build: before main runs, the fake platform
// takes its table from the file named by TASKPROBE_FAKE_TABLE; when the run
// ends, what it saw goes to the file named by TASKPROBE_FAKE_RECORD.
#include "fake_platform.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

void SaveRecordFile()
{
    const char *path = std::getenv("TASKPROBE_FAKE_RECORD");
    if (path == nullptr)
        return;
    std::ofstream out(path);
    out << fake::SaveRecord();
}

struct LoadTableFile {
    LoadTableFile()
    {
        const char *path = std::getenv("TASKPROBE_FAKE_TABLE");
        if (path != nullptr)
            fake::LoadTable(ReadText(path));
        fake::g_pfnBeforeSelfTermination = SaveRecordFile;
        std::atexit(SaveRecordFile);
    }
} g_loadTableFile;

} // namespace
