#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

namespace Ui {
class KLVideoListWidget;
}

// The list overlay of the recording player: one row per entry (its file name), the current one marked.
// A row the user picks is announced once through onSelectVideo; making a row current from the code
// announces nothing. Main thread only.
class KLVideoListWidget : public QWidget
{
    Q_OBJECT
public:
    explicit KLVideoListWidget(QWidget* parent = nullptr);
    ~KLVideoListWidget() override;

    // Appends one row per entry; rows already present stay.
    void setVideoList(const QStringList& list);
    // Marks the first row of that entry current (row 0 when the entry is not listed); emits nothing.
    void setCurVideo(const QString& entry);
    QString curVideo() const { return m_curVideo; }

    // The name a row shows for an entry: the last path segment of the entry read as a URL, decoded.
    static QString displayName(const QString& entry);

signals:
    void onSelectVideo(QString videoUrl);

private:
    void onCurListRow(int row);

    Ui::KLVideoListWidget* ui = nullptr;
    QStringList m_videoList;
    QString m_curVideo;
};
