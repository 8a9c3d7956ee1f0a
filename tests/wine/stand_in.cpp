// Stands in for taskprobe under the NSIS header, to give an answer that
// the tool gives only where Windows fails it: 1 to a search, as if the
// program ran, and 2 to /k, as if its list could not be read.
//
//   stand_in [/k] NAME
#include <string.h>

int main(int argc, char *argv[])
{
    return argc > 2 && strcmp(argv[1], "/k") == 0 ? 2 : 1;
}
