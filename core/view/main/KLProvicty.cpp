/*
 * Turns the region-list JSON into provinces, then cities, then areas, keeping the text's order at
 * each level.
 */
#include "KLProvicty.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QVector<KLProvicty> KLProvicty::parseList(const QByteArray& json)
{
    QVector<KLProvicty> provinces;
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // A JSON array at the top level, or text that fails to parse, gives an empty list.
    if (!document.isObject())
        return provinces;
    // A missing or non-array "provinceList" reads as an empty array, so the result is empty.
    const QJsonArray provinceList = document.object().value(QLatin1String("provinceList")).toArray();
    provinces.reserve(provinceList.size());
    for (const QJsonValue& provinceValue : provinceList) {
        // A list entry that is not an object reads as an empty object. It still adds a province,
        // with an empty name and code and no cities. Cities and areas behave the same way.
        const QJsonObject provinceObject = provinceValue.toObject();
        KLProvicty province;
        province.name = provinceObject.value(QLatin1String("name")).toString();
        province.code = provinceObject.value(QLatin1String("code")).toString();
        const QJsonArray cityList = provinceObject.value(QLatin1String("cityList")).toArray();
        province.cities.reserve(cityList.size());
        for (const QJsonValue& cityValue : cityList) {
            const QJsonObject cityObject = cityValue.toObject();
            KLCity city;
            city.name = cityObject.value(QLatin1String("name")).toString();
            city.code = cityObject.value(QLatin1String("code")).toString();
            const QJsonArray areaList = cityObject.value(QLatin1String("areaList")).toArray();
            city.areas.reserve(areaList.size());
            for (const QJsonValue& areaValue : areaList) {
                const QJsonObject areaObject = areaValue.toObject();
                // Each area is brace-initialised from its name and then its code.
                city.areas.append({areaObject.value(QLatin1String("name")).toString(),
                                   areaObject.value(QLatin1String("code")).toString()});
            }
            province.cities.append(city);
        }
        provinces.append(province);
    }
    return provinces;
}
