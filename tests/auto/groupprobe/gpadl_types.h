#pragma once

// A value type of the program's kind: global, with a conversion, without a comparison of its own.
struct Celsius
{
    double value = 0;
    operator double() const { return value; }
};
