#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

class QUrl;

// What a courseware page may load: files under its own package folder (the folder of the page that
// was loaded) or under the program's "html" folder, and the engine's internal schemes the web channel
// needs ("qrc", "data", "blob"). Every other file and every network address is refused. Files are
// judged by their canonical path, so ".." and symbolic links leading out of both folders are refused,
// as is a file that does not exist.
//
// Thread-safe: the request interceptor may ask from the engine's thread while the main thread sets a
// new package folder.
class KLCourseUrlPolicy
{
public:
    KLCourseUrlPolicy();

    // The folder of the page being loaded; an empty text, or a folder that is (or leads by links to)
    // the root folder, allows no package folder. The same holds for the html folder.
    void setPackageFolder(const QString& folder);
    void setHtmlFolder(const QString& folder);
    QString packageFolder() const;
    QString htmlFolder() const;

    // Judges one address; no logging.
    bool isAllowed(const QUrl& url) const;
    // Judges one address and logs a refusal, each refused address once per policy (the first
    // kMaxLoggedRefusals distinct ones).
    bool check(const QUrl& url);

    // The program's "html" folder: beside the executable, unless a test pointed it elsewhere (an empty
    // text restores the default). New policies start with it.
    static QString defaultHtmlFolder();
    static void setDefaultHtmlFolderOverride(const QString& folder);

    static constexpr int kMaxLoggedRefusals = 1024;

private:
    static QString canonicalFolder(const QString& folder);
    bool isAllowedFile(const QUrl& url) const;

    mutable QMutex mutex;
    QString packageRoot; // canonical, empty when none
    QString htmlRoot;    // canonical, empty when none
    QString packageGiven;
    QString htmlGiven;
    QSet<QString> loggedRefusals;
};
