/*
 * Reads the package's plugins/index.json into a flat list of overlay records and answers which of
 * them belong to a page and animation step. load derives the HTML, courseware, plugins and index
 * paths from the HTML page path, reads the index only when it really lies inside the package,
 * parses it and rebuilds items from scratch; getData then filters that list. The read helpers turn
 * a missing or mistyped JSON value into 0, an empty string or an empty array, so a malformed entry
 * gives a zero-valued or empty record rather than stopping the load.
 */
#include "KLWebDecoratorModel.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// Only a number with an integral value in int's range counts; anything else ("12", 12.5, null, a
// missing key) reads as 0.
int readInt(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // The trunc test rejects fractions, and the range test runs before the cast because converting
    // an out-of-range double to int is undefined: 2147483648.0 and 12.5 read as 0, while -3.0
    // reads as -3.
    if (!std::isfinite(number) || std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

QString readString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

QJsonArray readArray(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isArray() ? value.toArray() : QJsonArray();
}

} // namespace

void KLWebDecoratorModel::load(const QString& path)
{
    htmlPath = path;
    // Only "%20" is decoded; any other percent escape stays in the path as written.
    htmlPath.replace(QStringLiteral("%20"), QStringLiteral(" "));
    coursewareDir = QFileInfo(htmlPath).absolutePath();
    pluginsDir = coursewareDir + QStringLiteral("/plugins");
    indexPath = pluginsDir + QStringLiteral("/index.json");

    // A package could carry plugins/ or index.json as a link to a file elsewhere; read only its own.
    QString text;
    // A missing folder skips the check, which would refuse it anyway since it has no canonical
    // path, and lets the read fail and log on its own.
    if (!QFileInfo::exists(coursewareDir) ||
        KLWebDecoratorItemInfo::isInsidePackage(coursewareDir, QStringLiteral("/plugins/index.json")))
        text = readTextFromFile(indexPath);
    else
        qInfo().noquote() << QStringLiteral("overlay file outside the package refused : ") + indexPath;

    QJsonParseError error;
    // Empty text, from a refused or unreadable file, is a parse error here, so load returns with
    // no records.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Cleared before the error check, so a failed load never leaves the previous package's records
    // behind.
    items.clear();
    qInfo().noquote() << QStringLiteral("load json frome file : ") + indexPath;
    if (error.error != QJsonParseError::NoError) {
        qInfo().noquote() << QStringLiteral("json parse error !");
        qInfo().noquote() << indexPath;
        qInfo().noquote() << text;
        return;
    }

    // A document whose top level is not an object gives an empty object here, and so no pages.
    const QJsonArray pages = readArray(document.object(), QStringLiteral("data"));
    for (const QJsonValue& pageValue : pages) {
        // A non-object entry becomes an empty object: page 0, frame 0 and no overlays.
        const QJsonObject pageEntry = pageValue.toObject();
        const QJsonArray overlays = readArray(pageEntry, QStringLiteral("data"));
        const int page = readInt(pageEntry, QStringLiteral("page"));
        const int frame = readInt(pageEntry, QStringLiteral("frame"));
        for (const QJsonValue& overlayValue : overlays) {
            const QJsonObject overlay = overlayValue.toObject();
            KLWebDecoratorItemInfo info;
            info.page = page;
            info.frame = frame;
            info.x = readInt(overlay, QStringLiteral("x"));
            info.y = readInt(overlay, QStringLiteral("y"));
            info.w = readInt(overlay, QStringLiteral("w"));
            info.h = readInt(overlay, QStringLiteral("h"));
            info.type = readInt(overlay, QStringLiteral("type"));
            info.id = readString(overlay, QStringLiteral("id"));
            info.data = readString(overlay, QStringLiteral("data"));
            // Built even for a refused name: items recover the package folder as path minus data,
            // e.g. "/c" + "/plugins/a.png" gives "/c/plugins/a.png" and packageDir "/c".
            info.path = coursewareDir + info.data;
            // Kept like any other record (it still tells that the page has a video, say): every item
            // checks its record's path before it opens a file, so such a one shows nothing.
            if (!KLWebDecoratorItemInfo::isInsidePackage(coursewareDir, info.data)) {
                // Quoted, so a crafted name cannot forge log lines.
                qInfo() << "overlay outside the package, never loaded: page" << page << "frame" << frame << "data"
                        << info.data;
            }
            items.append(info);
        }
    }
}

QVector<KLWebDecoratorItemInfo> KLWebDecoratorModel::getData(int page, int frame) const
{
    QVector<KLWebDecoratorItemInfo> result;
    for (const KLWebDecoratorItemInfo& info : items) {
        // A linear scan on each call; duplicate records are all returned, in file order.
        if (info.page == page && info.frame == frame)
            result.append(info);
    }
    return result;
}

QString KLWebDecoratorModel::readTextFromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qInfo().noquote() << QStringLiteral("read file error !");
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}
