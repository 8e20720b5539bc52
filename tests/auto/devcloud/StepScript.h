#pragma once

#include <QString>
#include <QStringList>

// count steps of a script made from one pattern, its %1 numbered from first.
inline QStringList repeated(int count, const QString& pattern, int first = 1)
{
    QStringList steps;
    for (int i = first; i < first + count; ++i)
        steps.append(pattern.arg(i));
    return steps;
}
