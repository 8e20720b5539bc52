#pragma once

#include "KLArea.h"

#include <QString>
#include <QVector>

// A city of the region list with its areas in the list's order. Plain value.
struct KLCity
{
    QString name;
    QString code;
    QVector<KLArea> areas;
};
