/*
 * Returns the process-wide password store. A store installed through setInstance takes precedence;
 * otherwise one keyring store is built on first use and lives for the whole process.
 */
#include "KLPasswordStore.h"

#include "KLKeychainPasswordStore.h"

namespace {

KLPasswordStore*& installed()
{
    static KLPasswordStore* store = nullptr;
    return store;
}

} // namespace

KLPasswordStore::~KLPasswordStore() = default;

KLPasswordStore* KLPasswordStore::instance()
{
    if (installed() != nullptr)
        return installed();
    static KLKeychainPasswordStore keychain;
    return &keychain;
}

void KLPasswordStore::setInstance(KLPasswordStore* store)
{
    installed() = store;
}
