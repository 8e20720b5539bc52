// The main of a suite that writes its own: TOLVANE_SUITE_MAIN(body) is `int main(int argc, char** argv)
// { body }`. In a suite group (SuiteGroup.h) it is the suite's main, listed under the suite's name.
#pragma once

#ifndef TOLVANE_SUITE_MAIN
#define TOLVANE_SUITE_MAIN(...)                                                                                        \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        __VA_ARGS__                                                                                                    \
    }
#endif
