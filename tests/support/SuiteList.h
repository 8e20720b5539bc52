// The suites of a suite group's program, by name (SuiteGroup.h, SuiteGroupMain.cpp).
#pragma once

namespace tolvane::suitegroup {

using SuiteMain = int (*)(int, char**);

// Lists the main of the suite whose source is sourceFile (a path; the suite is named after the file
// without its folder and extension). Always true, for a static's initialiser.
bool listSuite(const char* sourceFile, SuiteMain main);

} // namespace tolvane::suitegroup
