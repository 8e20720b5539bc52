// A suite of a suite group, by its own name: starts the group's program (TOLVANE_SUITE_GROUP, the file
// name of a program in this program's folder) in its place, with the same arguments, under this name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char* argv[])
{
    (void)argc;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "cannot find this program's own file: %s\n", std::strerror(errno));
        return 2;
    }
    self[length] = '\0';
    std::string group(self);
    // The suite by the name of this program's file, for when the group's program is started by a name that
    // is not a suite's: through a link of another name, or by its own file (SuiteGroupMain.cpp).
    setenv("TOLVANE_SUITE_GROUP_SUITE", group.substr(group.rfind('/') + 1).c_str(), 1);
    group = group.substr(0, group.rfind('/') + 1) + TOLVANE_SUITE_GROUP;
    execv(group.c_str(), argv);
    std::fprintf(stderr, "cannot start %s: %s\n", group.c_str(), std::strerror(errno));
    return 2;
}
