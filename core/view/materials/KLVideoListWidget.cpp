#include "KLVideoListWidget.h"

#include "ui_KLVideoListWidget.h"

#include <QUrl>

KLVideoListWidget::KLVideoListWidget(QWidget* parent) : QWidget(parent), ui(new Ui::KLVideoListWidget)
{
    ui->setupUi(this);
    connect(ui->listWidget, &QListWidget::currentRowChanged, this, &KLVideoListWidget::onCurListRow);
}

KLVideoListWidget::~KLVideoListWidget()
{
    delete ui;
}

QString KLVideoListWidget::displayName(const QString& entry)
{
    // A local path reads as a relative URL, so both kinds go through the same decoding.
    return QUrl(entry).fileName(QUrl::FullyDecoded);
}

void KLVideoListWidget::setVideoList(const QStringList& list)
{
    m_videoList = list;
    for (const QString& entry : list)
        ui->listWidget->addItem(displayName(entry));
}

void KLVideoListWidget::setCurVideo(const QString& entry)
{
    m_curVideo = entry;
    const int index = m_videoList.indexOf(entry);
    // Marked before the row changes, so onCurListRow sees the entry as current and stays quiet.
    ui->listWidget->setCurrentRow(index < 0 ? 0 : index);
}

void KLVideoListWidget::onCurListRow(int row)
{
    if (m_videoList.isEmpty() || row < 0 || row >= m_videoList.size())
        return;
    const QString entry = m_videoList.at(row);
    if (entry == m_curVideo)
        return;
    m_curVideo = entry;
    emit onSelectVideo(entry);
}
