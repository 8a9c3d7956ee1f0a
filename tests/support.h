// What the native tests share, whatever they run: argument lists for exec,
// and files read whole and written.
#ifndef TASKPROBE_TESTS_SUPPORT_H
#define TASKPROBE_TESTS_SUPPORT_H

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The strings as exec takes them: pointers into them, and a null after.
inline std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// The whole of a file; empty when it cannot be read.
inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text to the file at path, with mode; false where that failed.
inline bool WriteText(const std::string &path, const std::string &text, mode_t mode = 0755)
{
    FILE *f = fopen(path.c_str(), "w");
    bool bWritten = f != nullptr && fputs(text.c_str(), f) >= 0;
    if (f != nullptr)
        bWritten = fclose(f) == 0 && bWritten;
    return bWritten && chmod(path.c_str(), mode) == 0;
}

#endif
