#pragma once

#include <QWidget>

// A picture from a URL shown as the widget's border image, cached on disk in KLConfig::tempPath().
// The cache file is named after the whole address, so two addresses never share a file; views asking for
// the same uncached address share one download. The addresses come from server texts (other users' profiles
// among them), so only https addresses on the picture host or a download node of deploy.json are fetched;
// any other address leaves the picture as it was. Main thread only.
class KLNetworkImagerViewer : public QWidget
{
    Q_OBJECT
public:
    explicit KLNetworkImagerViewer(QWidget* parent);

    // Shown while no local file exists (usually a resource path); refreshes at once.
    void setDefaultUrl(const QString& url);
    // Shows the cached file of url, downloading it first when missing. An empty url changes nothing.
    // A failed download leaves the picture as it was; the next call with the same url tries again.
    void setNetworkUrl(const QString& url);
    QString getUrl() const;
    void setLocalFilePath(const QString& path);
    // Style text after the picture rule; applied from the next refresh on.
    void appendStyleCss(const QString& css);

    // The cache file of an address: tempPath + "/" + MD5 of the address + its file suffix.
    static QString cachePathFor(const QString& url);
    // Whether a download of url's picture is running.
    static bool isDownloading(const QString& url);
    // Whether url may be fetched: https, no user info, and its host is the host of deploy.json's
    // "upyunPictureHost" or one of its "downloadNodeHosts" (letter case aside).
    static bool isAllowedAddress(const QString& url);

protected:
    // The style sheet is this widget's whole look; a QWidget subclass draws none of it by itself.
    void paintEvent(QPaintEvent* event) override;

private slots:
    void onDownloadSuccess(const QString& response);

private:
    void refresh();

    QString m_defaultUrl;
    QString m_networkUrl;
    QString m_localFile;
    QString m_extraStyle;
};
