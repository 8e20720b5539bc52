#pragma once

#include "MBAnyContent.h"

#include <QMetaType>

#include <type_traits>
#include <typeinfo>

// The bus's payload: owns one value of any copyable type, or nothing.
// Not shared between threads: every copy owns its own content.
class FACADEKIT_EXPORT MBAny
{
public:
    MBAny();

    // Holds a copy of value. MBAny(nullptr) is the payload of an event without a value.
    template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, MBAny>::value>>
    MBAny(const T& value) // NOLINT(google-explicit-constructor): payloads are built implicitly at the call
        : m_content(new MBAnyContent<std::decay_t<T>>(value))
    {
    }

    MBAny(const MBAny& other);
    MBAny& operator=(const MBAny& other);
    virtual ~MBAny();

    // A copy of the held value when it is exactly a T; otherwise throws the text "error type".
    // No conversion is made: an int does not cast to long, a QString not to QVariant.
    template <typename T>
    T cast() const
    {
        if (m_content == nullptr || typeid(*m_content) != typeid(MBAnyContent<T>)) {
            throw "error type";
        }
        return static_cast<const MBAnyContent<T>*>(m_content)->value;
    }

private:
    MBBaseContent* m_content;
};

Q_DECLARE_METATYPE(MBAny)
