#pragma once

#include "FacadeKitExport.h"

// Base of every value an MBAny holds. The virtual copy lets the bus copy and destroy a
// payload without knowing its type.
class FACADEKIT_EXPORT MBBaseContent
{
public:
    virtual ~MBBaseContent();

    // A new heap object of the same dynamic type holding a copy of the value; the caller owns it.
    virtual MBBaseContent* copy() const = 0;

protected:
    MBBaseContent() = default;
    MBBaseContent(const MBBaseContent&) = default;
    MBBaseContent& operator=(const MBBaseContent&) = default;
};
