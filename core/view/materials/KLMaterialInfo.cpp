/*
 * Strips folders of either separator, '/' first and then '\\', so mixed paths lose them too.
 */
#include "KLMaterialInfo.h"

QString KLMaterialInfo::baseName(const QString& fileName)
{
    QString name = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
    const int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}
