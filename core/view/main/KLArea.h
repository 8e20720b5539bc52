#pragma once

#include <QString>

// A county-level area of the region list: its name and its six-digit division code. Plain value.
struct KLArea
{
    QString name;
    QString code;
};
