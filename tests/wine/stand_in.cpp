// Stands in for taskprobe under the NSIS header, to give an answer that
// the tool gives only where Windows fails it: 1 to a search, as if the
// program ran, and 2 to /k, as if its list could not be read. Started any
// way but hidden, as a Setup that is not silent would show it in a console
// window, it answers 0, which no case over it expects.
//
//   stand_in [/k] NAME
#include <windows.h>

#include <string.h>

int main(int argc, char *argv[])
{
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    if (!(si.dwFlags & STARTF_USESHOWWINDOW) || si.wShowWindow != SW_HIDE)
        return 0;
    return argc > 2 && strcmp(argv[1], "/k") == 0 ? 2 : 1;
}
