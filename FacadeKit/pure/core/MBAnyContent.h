#pragma once

#include "MBBaseContent.h"

// One held value of type T. Instantiated wherever a payload of T is made; the export
// attribute gives every instantiation default visibility so that its type record is merged
// at load time and a cast recognises it in any binary of the process.
//
// An instantiation is never more visible than T: for a T hidden in a binary built with hidden
// visibility (an instantiation of a template without an export attribute, such as QVariantMap),
// that binary keeps a record of its own, and a cast across binaries then rests on the C++
// library comparing type names, as GCC's does.
template <typename T>
class FACADEKIT_EXPORT MBAnyContent : public MBBaseContent
{
public:
    explicit MBAnyContent(const T& v) : value(v) {}

    MBBaseContent* copy() const override { return new MBAnyContent<T>(value); }

    T value;
};
