#pragma once

#include <QtGlobal>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// For suites that make mounts: runs the suite again in a mount namespace of its own when it can (as root
// a mount namespace, else a user namespace mapping this user to root), so its mounts never show outside
// and go with the process whatever becomes of it. marker is the suite's own environment variable: "1"
// in the suite run again there, "0" where neither namespace could be made (the tests that mount then
// skip). Call first in main(); returns only where no namespace could be entered, or inside one.
inline void runInPrivateMounts(const char* marker, int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty(marker))
        return;
    qputenv(marker, "1");
    for (const char* kind : {"-m", "-Urm"}) {
        const pid_t probe = ::fork();
        if (probe == 0) {
            ::execlp("unshare", "unshare", kind, "--propagation", "private", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            continue;
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>(kind),
                                const_cast<char*>("--propagation"), const_cast<char*>("private"),
                                const_cast<char*>("--")};
        // The program itself by its file, whatever its name was given as.
        char self[4096] = {};
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        args.push_back(length > 0 ? self : argv[0]);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
    }
    qputenv(marker, "0");
}
