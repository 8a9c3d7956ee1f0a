// The program that a script's #! line runs it with. The kernel takes the
// first word after "#!" for the interpreter and the rest of the line, as
// one argument, for its option. Where the interpreter is env, env runs the
// command that its argument names, after its options: with -S (or
// --split-string) env splits the rest into words of its own, as a shell
// would, but with rules of its own (quotes, \_ and \c, ${NAME}, a comment).
// So the command is found as env finds it. A line whose argument is no
// option of env's, and holds blanks, would make env look for a program of
// that whole name; a script of such a line is run by hand alone, and is
// taken to name the first word, as env splits it on other systems.
#include "linux_process.h"

#include <string.h>

namespace linux_process {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The words env is given or makes, each with whether it holds a ${NAME},
// whose value is env's environment's, unknown here.
struct Words {
    char *apWord[kReadAsProcessMax];
    bool abExpanded[kReadAsProcessMax];
    int cWords;
};

bool AddWord(Words *words, char *szWord, bool bExpanded)
{
    if (words->cWords == static_cast<int>(sizeof words->apWord / sizeof words->apWord[0]))
        return false;
    words->apWord[words->cWords] = szWord;
    words->abExpanded[words->cWords++] = bExpanded;
    return true;
}

// Splits szText on blanks into words, in place.
void SplitOnBlanks(char *szText, Words *words)
{
    for (char *pch = szText; *pch != '\0';) {
        while (IsBlank(*pch))
            ++pch;
        if (*pch == '\0')
            break;
        char *szWord = pch;
        while (*pch != '\0' && !IsBlank(*pch))
            ++pch;
        if (*pch != '\0')
            *pch++ = '\0';
        AddWord(words, szWord, false);
    }
}

// What the escape \c stands for in env's split strings; 0 for one that
// has none, '_' for \_ and 'c' for \c, which mean more.
char Escaped(char c)
{
    static const char kEscapes[] = "\\\\\"\"''$$##__ccf\fn\nr\rt\tv\v";
    for (const char *pch = kEscapes; *pch != '\0'; pch += 2)
        if (*pch == c)
            return pch[1];
    return 0;
}

bool IsSpace(char c)
{
    return IsBlank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits szText as env -S does, into words, in place: a word is never
// longer than the text it is made of. False where env would refuse it (a
// quote left open, an escape or a $ it does not know).
bool SplitAsEnvDoes(char *szText, Words *words)
{
    char *pchOut = szText;
    char *szWord = nullptr;
    char quote = 0;
    bool bExpanded = false;
    // Ends the word being made, if one is.
    auto endWord = [&]() {
        bool bAdded = szWord == nullptr || (*pchOut++ = '\0', AddWord(words, szWord, bExpanded));
        szWord = nullptr;
        bExpanded = false;
        return bAdded;
    };
    for (const char *pch = szText;; ++pch) {
        char c = *pch;
        if (c == '\0')
            return quote == 0 && endWord();
        if (c == '\\' && quote == '\'') {
            // Within single quotes only \\ and \' mean one character.
            if (pch[1] == '\\' || pch[1] == '\'')
                c = *++pch;
        } else if (c == '\\') {
            char e = Escaped(*++pch);
            if (e == 0 || (e == 'c' && quote != 0))
                return false;
            // \c ends the splitting, and \_ outside quotes the word.
            if (e == 'c')
                return endWord();
            if (e == '_' && quote == 0) {
                if (!endWord())
                    return false;
                continue;
            }
            c = e == '_' ? ' ' : e;
        } else if (quote != 0 && c == quote) {
            quote = 0;
            continue;
        } else if (quote == 0 && IsSpace(c)) {
            if (!endWord())
                return false;
            continue;
        } else if (quote == 0 && c == '#' && szWord == nullptr) {
            // A comment runs to the end.
            return true;
        } else if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
            szWord = szWord != nullptr ? szWord : pchOut;
            continue;
        } else if (c == '$' && quote != '\'') {
            const char *pchClose = pch[1] == '{' ? strchr(pch, '}') : nullptr;
            if (pchClose == nullptr)
                return false;
            pch = pchClose;
            szWord = szWord != nullptr ? szWord : pchOut;
            bExpanded = true;
            continue;
        }
        szWord = szWord != nullptr ? szWord : pchOut;
        *pchOut++ = c;
    }
}

// env's options: their names, long and short, and what each takes.
enum EnvTakes { kNothing, kValue, kValueWithEquals, kSplitString, kNoCommand };
const struct {
    char szLong[24];
    char chShort;
    EnvTakes takes;
} kEnvOptions[] = {
    {"ignore-environment", 'i', kNothing},
    {"null", '0', kNothing},
    {"unset", 'u', kValue},
    {"chdir", 'C', kValue},
    {"split-string", 'S', kSplitString},
    {"argv0", 'a', kValue},
    {"debug", 'v', kNothing},
    {"block-signal", 0, kValueWithEquals},
    {"default-signal", 0, kValueWithEquals},
    {"ignore-signal", 0, kValueWithEquals},
    {"list-signal-handling", 0, kNoCommand},
    {"help", 0, kNoCommand},
    {"version", 0, kNoCommand},
};
const int kNoOption = -1;

// The option a long name stands for, whole or as the one option it begins.
int LongOption(const char *szName, size_t cchName)
{
    int found = kNoOption, cFound = 0;
    for (int i = 0; i < static_cast<int>(sizeof kEnvOptions / sizeof kEnvOptions[0]); ++i) {
        if (strncmp(kEnvOptions[i].szLong, szName, cchName) != 0)
            continue;
        if (kEnvOptions[i].szLong[cchName] == '\0')
            return i;
        found = i;
        ++cFound;
    }
    return cFound == 1 ? found : kNoOption;
}

int ShortOption(char c)
{
    for (int i = 0; i < static_cast<int>(sizeof kEnvOptions / sizeof kEnvOptions[0]); ++i)
        if (kEnvOptions[i].chShort == c && c != 0)
            return i;
    return kNoOption;
}

// The command env runs, given words: after its options, and the settings of
// variables (NAME=VALUE), as the index of its word; -1 where it runs none,
// or what it runs cannot be known here. A split string's words take the
// place of the option.
int EnvCommand(Words *words)
{
    bool bOptions = true;
    for (int i = 0; i < words->cWords; ++i) {
        char *szWord = words->apWord[i];
        char *szSplit = nullptr;
        if (!bOptions || szWord[0] != '-') {
            bOptions = false;
            if (strchr(szWord, '=') != nullptr)
                continue;
            return words->abExpanded[i] ? -1 : i;
        }
        if (strcmp(szWord, "--") == 0) {
            bOptions = false;
        } else if (szWord[1] == '-') {
            char *pchEquals = strchr(szWord, '=');
            size_t cchName = pchEquals != nullptr ? static_cast<size_t>(pchEquals - szWord - 2) : strlen(szWord + 2);
            int option = LongOption(szWord + 2, cchName);
            EnvTakes takes = option != kNoOption ? kEnvOptions[option].takes : kNoCommand;
            if (takes == kNoCommand || (takes == kNothing && pchEquals != nullptr))
                return -1;
            if ((takes == kValue || takes == kSplitString) && pchEquals == nullptr && ++i == words->cWords)
                return -1;
            if (takes == kSplitString)
                szSplit = pchEquals != nullptr ? pchEquals + 1 : words->apWord[i];
        } else {
            // Letters, each an option, the last of them maybe with its value.
            for (char *pch = szWord + 1; *pch != '\0' && szSplit == nullptr; ++pch) {
                int option = ShortOption(*pch);
                if (option == kNoOption)
                    return -1;
                EnvTakes takes = kEnvOptions[option].takes;
                if (takes == kNothing)
                    continue;
                if (pch[1] == '\0' && ++i == words->cWords)
                    return -1;
                if (takes == kSplitString)
                    szSplit = pch[1] != '\0' ? pch + 1 : words->apWord[i];
                break;
            }
        }
        if (szSplit != nullptr) {
            // The words split take the option's place, before those that
            // follow it.
            Words more = {};
            if (!SplitAsEnvDoes(szSplit, &more))
                return -1;
            for (int j = i + 1; j < words->cWords; ++j)
                AddWord(&more, words->apWord[j], words->abExpanded[j]);
            *words = more;
            i = -1;
        }
    }
    return -1;
}

} // namespace

const char *InterpreterOf(char *szText, const char **pszArgument)
{
    *pszArgument = nullptr;
    if (szText[0] != '#' || szText[1] != '!')
        return nullptr;
    char *pch = szText + 2;
    char *end = strchr(pch, '\n');
    if (end != nullptr)
        *end = '\0';
    else
        end = pch + strlen(pch);
    // A line that ends in CRLF, as a script written on Windows, still names
    // its interpreter to the programs that run it by hand.
    if (end > pch && end[-1] == '\r')
        *--end = '\0';
    while (end > pch && IsBlank(end[-1]))
        *--end = '\0';
    while (IsBlank(*pch))
        ++pch;
    char *szInterpreter = pch;
    while (*pch != '\0' && !IsBlank(*pch))
        ++pch;
    if (*pch != '\0')
        *pch++ = '\0';
    while (IsBlank(*pch))
        ++pch;
    // env is given the rest of the line as one word: its options, then
    // what it runs.
    Words words = {};
    if (strcmp(BaseName(szInterpreter), "env") == 0 && *pch == '-')
        AddWord(&words, pch, false);
    else
        SplitOnBlanks(pch, &words);
    if (strcmp(BaseName(szInterpreter), "env") != 0) {
        *pszArgument = words.cWords > 0 ? words.apWord[0] : nullptr;
        return *szInterpreter != '\0' ? szInterpreter : nullptr;
    }
    int iCommand = EnvCommand(&words);
    if (iCommand < 0)
        return nullptr;
    *pszArgument = iCommand + 1 < words.cWords ? words.apWord[iCommand + 1] : nullptr;
    return words.apWord[iCommand];
}

} // namespace linux_process
