// The fuzz target's runs that CI makes: every input of the corpus, then a
// fixed number of inputs mutated from them. The mutations come from a
// generator that always starts in the same state, so one commit makes the
// same runs on every machine and with every compiler; a run that fails
// names its input, which can be run again alone.
//
//   fixed_runs CORPUS RUNS FINDINGS   the corpus, then RUNS mutated inputs;
//                                     a failing input is written to FINDINGS
//   fixed_runs FILE...                those inputs alone
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// From the sanitizers' runtime, where it is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

typedef std::vector<uint8_t> Bytes;

// The input that runs, and where to write it should it fail.
const Bytes *g_pCurrent = nullptr;
char g_szFinding[4096];

// Writes the running input to its file and as base64, from a dying
// process: only calls that are safe there.
void SaveCurrent()
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static bool s_bSaved = false;
    if (g_pCurrent == nullptr || s_bSaved)
        return;
    s_bSaved = true;
    const Bytes &in = *g_pCurrent;
    int fd = open(g_szFinding, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, in.data(), in.size());
        close(fd);
    }
    char line[128];
    const char kHead[] = "fixed_runs: the failing input, as base64:\n";
    if (write(2, kHead, sizeof kHead - 1) < 0)
        return;
    size_t n = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= in[i + 2];
        line[n++] = kDigits[v >> 18 & 63];
        line[n++] = kDigits[v >> 12 & 63];
        line[n++] = i + 1 < in.size() ? kDigits[v >> 6 & 63] : '=';
        line[n++] = i + 2 < in.size() ? kDigits[v & 63] : '=';
        if (n >= 76 || i + 3 >= in.size()) {
            line[n++] = '\n';
            if (write(2, line, n) < 0)
                return;
            n = 0;
        }
    }
    const char kTail[] = "fixed_runs: written to ";
    if (write(2, kTail, sizeof kTail - 1) >= 0 && write(2, g_szFinding, strlen(g_szFinding)) >= 0)
        (void)!write(2, "\n", 1);
}

void OnAbort(int)
{
    SaveCurrent();
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

bool ReadFile(const std::string &path, Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bytes.clear();
    for (int c; (c = fgetc(f)) != EOF;)
        bytes.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return true;
}

// xorshift64*: small, fast and the same everywhere.
struct Generator {
    uint64_t state;

    uint64_t Next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
    size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
};

// Bytes that mean something to the tool or to the input's layout: NUL,
// the flags' extremes, the switch and separator characters, and the edges
// of the ASCII letters that case folding treats.
const uint8_t kTelling[] = {0,   1,   2,   3,   4,   0x7f, 0x80, 0xff, '/', '-', '\\', ':', 'k', 'K', 'x', '<',
                            '>', '@', 'A', 'Z', '[', '`',  'a',  'z',  '{', '.', ' ',  '"'};

const size_t kMaxInput = 4096;

// Changes in one to four places: bits and bytes, bytes put in or taken
// out, and pieces of other inputs of the corpus copied in.
Bytes Mutate(const Bytes &from, const std::vector<Bytes> &corpus, Generator &g)
{
    Bytes out = from;
    for (size_t n = 1 + g.Below(4); n > 0; --n) {
        size_t at = g.Below(out.size() + 1);
        switch (g.Below(8)) {
        case 0:
            if (at < out.size())
                out[at] ^= static_cast<uint8_t>(1u << g.Below(8));
            break;
        case 1:
            if (at < out.size())
                out[at] = static_cast<uint8_t>(g.Next());
            break;
        case 2:
            if (at < out.size())
                out[at] = kTelling[g.Below(sizeof kTelling)];
            break;
        case 3:
            if (at < out.size())
                out[at] = static_cast<uint8_t>(out[at] + (g.Below(2) ? 1 : -1));
            break;
        case 4:
            out.insert(out.begin() + static_cast<long>(at), kTelling[g.Below(sizeof kTelling)]);
            break;
        case 5:
            if (at < out.size())
                out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(std::min(out.size(), at + 1 + g.Below(8))));
            break;
        default: {
            // A piece of another input, put in or written over.
            const Bytes &other = corpus[g.Below(corpus.size())];
            if (other.empty())
                break;
            size_t start = g.Below(other.size());
            size_t len = 1 + g.Below(std::min<size_t>(other.size() - start, 64));
            Bytes piece(other.begin() + static_cast<long>(start), other.begin() + static_cast<long>(start + len));
            if (g.Below(2) == 0 || at + len > out.size())
                out.insert(out.begin() + static_cast<long>(at), piece.begin(), piece.end());
            else
                std::copy(piece.begin(), piece.end(), out.begin() + static_cast<long>(at));
            break;
        }
        }
    }
    if (out.size() > kMaxInput)
        out.resize(kMaxInput);
    return out;
}

void Run(const Bytes &input)
{
    g_pCurrent = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_pCurrent = nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    signal(SIGABRT, OnAbort);
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(SaveCurrent);

    // Three names are a corpus, its runs and its findings only where the
    // first is a folder; else three inputs.
    DIR *d = argc == 4 ? opendir(argv[1]) : nullptr;
    if (d == nullptr) {
        if (argc < 2) {
            fprintf(stderr, "usage: fixed_runs CORPUS RUNS FINDINGS | fixed_runs FILE...\n");
            return 2;
        }
        // Inputs named one by one: run as they are.
        snprintf(g_szFinding, sizeof g_szFinding, "/dev/null");
        for (int i = 1; i < argc; ++i) {
            Bytes input;
            if (!ReadFile(argv[i], input)) {
                fprintf(stderr, "fixed_runs: cannot read %s\n", argv[i]);
                return 2;
            }
            Run(input);
        }
        printf("fixed_runs: %d inputs ran\n", argc - 1);
        return 0;
    }

    // The corpus in the order of its names, whatever the directory's.
    std::vector<std::string> names;
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<Bytes> corpus(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        if (!ReadFile(std::string(argv[1]) + "/" + names[i], corpus[i])) {
            fprintf(stderr, "fixed_runs: cannot read %s\n", names[i].c_str());
            return 2;
        }
    if (corpus.empty()) {
        fprintf(stderr, "fixed_runs: no inputs in %s\n", argv[1]);
        return 2;
    }

    mkdir(argv[3], 0755);
    for (size_t i = 0; i < corpus.size(); ++i) {
        snprintf(g_szFinding, sizeof g_szFinding, "%s/corpus-%s", argv[3], names[i].c_str());
        Run(corpus[i]);
    }
    const unsigned long runs = strtoul(argv[2], nullptr, 10);
    Generator g = {0x9E3779B97F4A7C15ULL};
    for (unsigned long run = 0; run < runs; ++run) {
        snprintf(g_szFinding, sizeof g_szFinding, "%s/mutant-%lu", argv[3], run);
        Bytes input = Mutate(corpus[run % corpus.size()], corpus, g);
        Run(input);
    }
    printf("fixed_runs: %zu inputs of the corpus and %lu mutated ones ran\n", corpus.size(), runs);
    return 0;
}
