/*
 * Handles compare by receiver address and method key; the callback is never compared, since
 * std::function has no equality.
 */
#include "MBEventHandle.h"

#include <utility>

MBEventHandle::MBEventHandle(const QString& key, void* receiver, Callback callback)
    : key(key), receiver(receiver), callback(std::move(callback))
{
}

bool MBEventHandle::operator==(const MBEventHandle& other) const
{
    return receiver == other.receiver && key == other.key;
}
