// The region list of the profile page: reading ":/city.txt" and building the province, city and area
// records, as the page does once at main-window construction, against reading the same resource and
// parsing it with QJsonDocument alone (the floor any conversion into records stands on).
#include "RatioReport.h"

#include "KLProvicty.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray readRegions()
{
    QFile file(QStringLiteral(":/city.txt"));
    return file.open(QIODevice::ReadOnly | QIODevice::Text) ? file.readAll() : QByteArray();
}

constexpr int kRepeats = 20;

bench::Sample oursRound()
{
    bench::Sample sample;
    const bench::WallTimer timer;
    int areas = 0;
    for (int i = 0; i < kRepeats; ++i) {
        const QByteArray bytes = readRegions();
        const QVector<KLProvicty> provinces = KLProvicty::parseList(bytes);
        for (const KLProvicty& province : provinces) {
            for (const KLCity& city : province.cities)
                areas += city.areas.size();
        }
        sample.units += bytes.size() / 1e6;
    }
    sample.seconds = timer.seconds();
    benchmark::DoNotOptimize(areas);
    return areas > 0 ? sample : bench::Sample();
}

bench::Sample referenceRound()
{
    bench::Sample sample;
    const bench::WallTimer timer;
    int provinces = 0;
    for (int i = 0; i < kRepeats; ++i) {
        const QByteArray bytes = readRegions();
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        provinces += document.object().value(QLatin1String("provinceList")).toArray().size();
        sample.units += bytes.size() / 1e6;
    }
    sample.seconds = timer.seconds();
    benchmark::DoNotOptimize(provinces);
    return provinces > 0 ? sample : bench::Sample();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);
    // Walking the parsed document and copying every name and code into the records costs about as much
    // as the parse itself: at least half of the bare parse.
    report.add({"region list, resource to province records", "MB/s", 0.5, oursRound, referenceRound});
    return report.run();
}
