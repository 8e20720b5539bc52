#pragma once

#include "KLCommonDialog.h"

#include <QStringList>

class QMovie;
class Ui_KLFileDeleteWidget;

// The small modal progress dialog shown while cache folders are deleted: a spinner with the deletion
// percentage across it. Use: create it (no parent), setFolderList once, exec(); it closes itself when the
// deletion has finished, whether or not every file could be removed. It has no way to be cancelled.
// Main thread only.
class KLFileDeleteWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLFileDeleteWidget(QWidget* parent);
    ~KLFileDeleteWidget() override;

    // Starts the deletion worker on its own thread at once; its reports arrive queued, so none is handled
    // before the caller's exec() runs.
    void setFolderList(const QStringList& folders);

    // The worker's reports; called on the main thread.
    void onEnumFileTotalNums(int total);
    void onDeleteFileNumsChanged(int deleted, int total);
    void onDeleteComplete();

private:
    Ui_KLFileDeleteWidget* m_ui;
    QMovie* m_movie;
};
