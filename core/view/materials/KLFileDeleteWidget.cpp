/*
 * Runs the cache-folder deletion dialog. The constructor sets up a frameless, translucent, modal
 * window with a looping spinner. setFolderList hands the folders to a KLDirDeleteThread worker and
 * wires its three reports to the slots. The slots update the percentage label and close the dialog
 * when the deletion completes.
 */
#include "KLFileDeleteWidget.h"

#include "KLMaterialRowTexts.h"
#include "ui_KLFileDeleteWidget.h"

#include "KLDirDeleteThread.h"

#include <QMovie>

KLFileDeleteWidget::KLFileDeleteWidget(QWidget* parent)
    : KLCommonDialog(parent), m_ui(new Ui_KLFileDeleteWidget), m_movie(new QMovie(QStringLiteral(":/image/load.gif")))
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_QuitOnClose);
    setAttribute(Qt::WA_ShowModal);
    setWindowState(Qt::WindowActive);
    m_ui->labelImage->setScaledContents(true);
    m_ui->labelImage->setMovie(m_movie);
    m_movie->start();
}

KLFileDeleteWidget::~KLFileDeleteWidget()
{
    // The label refers to the movie; let go of it before the movie goes.
    m_ui->labelImage->setMovie(nullptr);
    delete m_movie;
    delete m_ui;
}

void KLFileDeleteWidget::setFolderList(const QStringList& folders)
{
    auto* worker = new KLDirDeleteThread;
    connect(worker, &KLDirDeleteThread::onEnumFileTotalNums, this, &KLFileDeleteWidget::onEnumFileTotalNums);
    connect(worker, &KLDirDeleteThread::onDeleteFileNumsChanged, this, &KLFileDeleteWidget::onDeleteFileNumsChanged);
    connect(worker, &KLDirDeleteThread::onDeleteComplete, this, &KLFileDeleteWidget::onDeleteComplete);
    worker->setFolderList(folders);
    // Started only after the three connections exist, so no report of the worker can be missed.
    worker->start(QThread::InheritPriority);
}

void KLFileDeleteWidget::onEnumFileTotalNums(int total)
{
    // Nothing to delete finishes at once; show it as done rather than stuck at the start.
    if (total <= 0) {
        // deletePercentText(0, 0) is the row-texts helper's finished text for an empty job.
        m_ui->labelProgress->setText(KLMaterialRowTexts::deletePercentText(0, 0));
    }
}

void KLFileDeleteWidget::onDeleteFileNumsChanged(int deleted, int total)
{
    m_ui->labelProgress->setText(KLMaterialRowTexts::deletePercentText(deleted, total));
}

void KLFileDeleteWidget::onDeleteComplete()
{
    // Closing ends the caller's exec() loop.
    close();
}
