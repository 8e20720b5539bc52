// The main of a suite group's program: runs the suite the program is started as. Each suite of the
// group has a small program of its own name that starts this one under that name (SuiteGroupEntry.cpp),
// so a suite is run as before: by its name, with Qt Test's arguments, and its application name is its
// own.
#include "SuiteList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

namespace {

std::map<std::string, tolvane::suitegroup::SuiteMain>& listedSuites()
{
    static std::map<std::string, tolvane::suitegroup::SuiteMain> suites;
    return suites;
}

// The file name of path, without its folder.
std::string fileName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// A suite's name from its source file: the file name without its last extension only, since a suite's
// name may hold dots of its own (tst_a.one.cpp is the suite tst_a.one).
std::string suiteName(const char* sourceFile)
{
    const std::string name = fileName(sourceFile);
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

} // namespace

bool tolvane::suitegroup::listSuite(const char* sourceFile, SuiteMain main)
{
    // Two suites by one name would leave one of them never run, and the other run under both names.
    if (!listedSuites().emplace(suiteName(sourceFile), main).second) {
        std::fprintf(stderr, "%s: a second suite named %s in this program\n", sourceFile,
                     suiteName(sourceFile).c_str());
        std::abort();
    }
    return true;
}

int main(int argc, char* argv[])
{
    const auto& suites = listedSuites();
    if (argc > 0) {
        // A program's file name is the suite's whole name: its dots are the suite's own.
        auto found = suites.find(fileName(argv[0]));
        // Else the suite whose program started this one (SuiteGroupEntry.cpp), as a suite alone runs by
        // whatever name it is started: through a link of another name, or again by its own file.
        const char* entry = std::getenv("TOLVANE_SUITE_GROUP_SUITE");
        std::string entryPath;
        if (found == suites.end() && entry && (found = suites.find(entry)) != suites.end()) {
            // Started again by the group's file (QCoreApplication::applicationFilePath()): named as the
            // suite's own program, as alone, for its application name and arguments.
            char self[4096];
            const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
            if (length > 0 && fileName(argv[0]) == fileName(std::string(self, std::size_t(length)).c_str())) {
                entryPath = std::string(self, std::size_t(length));
                entryPath = entryPath.substr(0, entryPath.rfind('/') + 1) + entry;
                argv[0] = &entryPath[0];
            }
        }
        if (found != suites.end())
            return found->second(argc, argv);
    }
    std::fprintf(stderr, "%s: no suite of this name in this program; start one of these:\n",
                 argc > 0 ? argv[0] : "suite group");
    for (const auto& suite : suites)
        std::fprintf(stderr, "  %s\n", suite.first.c_str());
    return 2;
}
