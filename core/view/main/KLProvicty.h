#pragma once

#include "KLCity.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// A province-level division of the region list with its cities in the list's order. Plain value.
struct KLProvicty
{
    QString name;
    QString code;
    QVector<KLCity> cities;

    // The provinces of a region list text {"provinceList": [{"name", "code", "cityList": [{"name", "code",
    // "areaList": [{"name", "code"}]}]}]}, in the text's order. Missing keys read as empty texts or empty
    // lists; a text that is not a JSON object gives an empty list. Any thread.
    static QVector<KLProvicty> parseList(const QByteArray& json);
};
