/*
 * Keeps nested start-ups in one atomic count; shutdown lowers it, never below zero, and any count
 * above zero means started.
 */
#include "OssSdk.h"

#include <atomic>

namespace {

std::atomic<int> g_startCount{0};

} // namespace

namespace oss {

void InitializeSdk()
{
    g_startCount.fetch_add(1);
}

void ShutdownSdk()
{
    int count = g_startCount.load();
    while (count > 0 && !g_startCount.compare_exchange_weak(count, count - 1)) {
    }
}

bool IsSdkInitialized()
{
    return g_startCount.load() > 0;
}

} // namespace oss
