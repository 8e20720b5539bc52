#pragma once

#include <QMetaType>
#include <QString>

// One overlay of a courseware package: a picture, an animated picture or a video laid over one page and
// animation step. A plain value, copied freely; the overlay items keep their own copy.
struct KLWebDecoratorItemInfo
{
    int page = 0;  // page number, as the page view counts them (from 1)
    int frame = 0; // animation step within that page
    // Geometry in 1/10000 of the page view's width (x, w) and height (y, h), from its top-left corner.
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    QString id;     // the overlay's key; for a video the base name of its file
    QString path;   // absolute media path: the package folder followed directly by `data`
    QString data;   // the media file as the package names it, beginning with "/"
    QString webKey; // id of the page element the overlay stands for; empty for overlays read from the package
    int type = 0;   // 0 video, 1 image, 2 animated picture; other values are kept but never shown

    enum Type
    {
        Video = 0,
        Image = 1,
        Gif = 2
    };

    // The package folder the record's media belongs to: `path` without its `data` tail; empty when
    // `path` does not end in `data`.
    QString packageDir() const;

    // True when `path` names a file inside the package folder (see isInsidePackage). Everything that
    // opens the media file or asks for its poster checks this first, since both the package's overlay
    // file and the page's element ids come from outside.
    bool hasSafePath() const;

    // True when `data` is a relative media name ("/" followed by non-empty segments, none of them "."
    // or "..", the last one not beginning with ".") and packageDir + data, resolved through any symbolic
    // links on the way, lies inside the canonical packageDir. A file that does not exist yet is judged by
    // its nearest existing folder; a dangling link is refused.
    static bool isInsidePackage(const QString& packageDir, const QString& data);
};

Q_DECLARE_METATYPE(KLWebDecoratorItemInfo)
