// The main of a suite group's program: runs the suite the program is started as. Each suite of the
// group has a small program of its own name that starts this one under that name (SuiteGroupEntry.cpp),
// so a suite is run as before: by its name, with Qt Test's arguments, and its application name is its
// own.
#include "SuiteList.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, tolvane::suitegroup::SuiteMain>& listedSuites()
{
    static std::map<std::string, tolvane::suitegroup::SuiteMain> suites;
    return suites;
}

std::string baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    const std::string::size_type dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

} // namespace

bool tolvane::suitegroup::listSuite(const char* sourceFile, SuiteMain main)
{
    listedSuites()[baseName(sourceFile)] = main;
    return true;
}

int main(int argc, char* argv[])
{
    const auto& suites = listedSuites();
    if (argc > 0) {
        const auto found = suites.find(baseName(argv[0]));
        if (found != suites.end())
            return found->second(argc, argv);
    }
    std::fprintf(stderr, "%s: no suite of this name in this program; start one of these:\n",
                 argc > 0 ? argv[0] : "suite group");
    for (const auto& suite : suites)
        std::fprintf(stderr, "  %s\n", suite.first.c_str());
    return 2;
}
