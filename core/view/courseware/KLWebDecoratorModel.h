#pragma once

#include "KLWebDecoratorItemInfo.h"

#include <QString>
#include <QVector>

// The overlays a courseware package describes in its "plugins/index.json": read once per package into a
// flat list, then asked which overlays belong to a page and animation step. No signals, no timers; held
// by value by the media decorator. Main thread only.
//
// Records whose media name would lead outside the package folder are kept like the others (and logged
// once each); the overlay items never open them (KLWebDecoratorItemInfo::hasSafePath).
class KLWebDecoratorModel
{
public:
    KLWebDecoratorModel() = default;
    KLWebDecoratorModel(const KLWebDecoratorModel&) = delete;
    KLWebDecoratorModel& operator=(const KLWebDecoratorModel&) = delete;

    // htmlPath is the plain file path of the package's HTML page (not a URL; "%20" stands for a blank).
    // Replaces every record with the content of the package's description file; any failure leaves none.
    void load(const QString& htmlPath);

    // Copies of the records of that page and step, in file order; empty when none match.
    QVector<KLWebDecoratorItemInfo> getData(int page, int frame) const;

    // The whole file as text; empty (and logged) when it cannot be opened for reading.
    static QString readTextFromFile(const QString& path);

    QString getHtmlPath() const { return htmlPath; }
    QString getCoursewareDir() const { return coursewareDir; }
    QString getPluginsDir() const { return pluginsDir; }
    QString getIndexPath() const { return indexPath; }
    const QVector<KLWebDecoratorItemInfo>& getItems() const { return items; }

private:
    QString htmlPath;
    QString coursewareDir;
    QString pluginsDir;
    QString indexPath;
    QVector<KLWebDecoratorItemInfo> items;
};
