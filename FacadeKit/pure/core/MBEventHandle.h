#pragma once

#include "MBAny.h"

#include <QString>

#include <cstring>
#include <functional>

// One subscription of the bus: which member function (key) of which receiver, and the
// callable that reaches it. Two handles are equal when receiver and key are equal.
class FACADEKIT_EXPORT MBEventHandle
{
public:
    using Callback = std::function<void(const QString& eventName, const MBAny& payload)>;

    MBEventHandle() = default;
    MBEventHandle(const QString& key, void* receiver, Callback callback);

    bool operator==(const MBEventHandle& other) const;
    bool operator!=(const MBEventHandle& other) const { return !(*this == other); }

    // The key of a member function: the hex text of every byte of the pointer. A member-function
    // pointer can be two words (address or virtual slot, and this-adjustment); all of them count,
    // so two different members never share a key and one member always has the same key.
    template <typename Method>
    static QString keyFor(Method method)
    {
        unsigned char bytes[sizeof(Method)];
        std::memcpy(bytes, &method, sizeof(Method));
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof(Method)).toHex());
    }

    QString key;
    void* receiver = nullptr;
    Callback callback;
};

