/*
 * Shows one saved screenshot or screen recording with its path, and opens the folder that holds
 * it. A picture is drawn as the content widget's border image, while a recording plays in a widget
 * renderer added to the main layout. The player and renderer are made on the first video file and
 * kept. The destructor stops playback before it deletes the renderer and then the player.
 */
#include "KLRecordPreviewer.h"

#include "ui_KLRecordPreviewer.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace {

// A style-sheet string literal: quoted, so that blanks and parentheses in a path do not end it.
QString styleString(const QString& text)
{
    // Backslashes are doubled before quotes are escaped, so the backslash put in front of a quote
    // is not doubled again: C:\x becomes "C:\\x" and a"b becomes "a\"b".
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

KLRecordPreviewer::KLRecordPreviewer(QWidget* parent) : KLCommonDialog(parent), ui(new Ui_KLRecordPreviewer)
{
    ui->setupUi(this);
    setFrameLess();
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    connect(ui->btnFilePath, &QPushButton::clicked, this, &KLRecordPreviewer::onOpenFolder);
    connect(ui->btnPreview, &QPushButton::clicked, this, &KLRecordPreviewer::onPlay);
}

KLRecordPreviewer::~KLRecordPreviewer()
{
    // Playback stops first, so its decoding threads no longer write to the renderer that is
    // deleted next.
    if (m_player)
        m_player->stop();
    delete m_renderer;
    delete m_player;
    delete ui;
}

void KLRecordPreviewer::setImageFile(const QString& imageFile)
{
    m_imageFile = imageFile;
    ui->contentWidget->setStyleSheet(QStringLiteral("border-image:url(%1);").arg(styleString(imageFile)));
    ui->lineEditFilePath->setText(imageFile);
}

void KLRecordPreviewer::setVideoFile(const QString& videoFile)
{
    m_videoFile = videoFile;
    ui->lineEditFilePath->setText(videoFile);
    // Later files reuse the existing player and renderer and play only on the next press of the
    // play button.
    if (m_player)
        return;
    m_player = new QtAV::AVPlayer(this);
    m_renderer = QtAV::VideoRenderer::create(QtAV::VideoRendererId_Widget);
    m_player->setRenderer(m_renderer);
    m_player->setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    m_player->setVideoDecoderPriority({QStringLiteral("FFmpeg")});
    ui->mainLayout->addWidget(m_renderer->widget());
}

void KLRecordPreviewer::onOpenFolder()
{
    // When both files are set, the image's folder is opened.
    const QString file = m_imageFile.isEmpty() ? m_videoFile : m_imageFile;
    if (file.isEmpty())
        return;
    // A local path read as an address would lose everything after a "#" or "?" in a folder name.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

void KLRecordPreviewer::onPlay()
{
    if (m_player && !m_videoFile.isEmpty())
        m_player->play(m_videoFile);
}
