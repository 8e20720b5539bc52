/*
 * Builds the materials window from its generated form and creates the two page delegates, which it
 * owns and deletes itself. It wires the left bar buttons to setMode, the cache wipe and the
 * recordings folder. setMode keeps four things in step with the mode: the stacked page, the checks
 * of the two page buttons, the title, and whether the wipe button shows. The folder opener is one
 * function-local static shared by every window and read at each opening; while it is empty the
 * desktop service opens the folder.
 */
#include "KLMaterialWidget.h"

#include "KLConfig.h"
#include "KLFileDeleteWidget.h"
#include "KLMaterialDelegate.h"
#include "KLMaterialItem.h"
#include "KLMaterialManager.h"
#include "KLMessageBox.h"
#include "KLVideoRecordDelegate.h"
#include "KLVideoViewer.h"
#include "ui_KLMaterialWidget.h"

#include <QDesktopServices>

namespace {

KLMaterialWidget::FolderOpener& folderOpener()
{
    // Built on first use and shared by every window; setFolderOpener replaces it for all of them.
    static KLMaterialWidget::FolderOpener opener;
    return opener;
}

void playRecording(const QString& path)
{
    // Has no parent, and exec blocks until the viewer is closed, so each recording plays in its
    // own modal dialog.
    KLVideoViewer viewer(nullptr);
    viewer.setVideoList(QStringList{path});
    viewer.exec();
}

} // namespace

KLMaterialWidget::KLMaterialWidget(QWidget* parent, KLMaterialManager* materialManager)
    : KLCommonDialog(parent), form(new Ui_KLMaterialWidget),
      manager(materialManager != nullptr ? materialManager : KLMaterialManager::instance())
{
    form->setupUi(this);
    recordDelegate = new KLVideoRecordDelegate(form);
    materialsDelegate = new KLMaterialDelegate(form, manager);
    // The recording rows play through the player dialog.
    KLMaterialItem::setVideoPlayer(&playRecording);

    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_QuitOnClose);
    setAttribute(Qt::WA_ShowModal);
    setWindowState(Qt::WindowActive);
    // Brings the page, the button checks, the title and the wipe button in line with the starting
    // mode; the member's default alone sets none of them.
    setMode(KLMaterialMode::Material);

    connect(form->btnClose, &QPushButton::clicked, this, &KLMaterialWidget::hide);
    connect(form->btnClearCaches, &QPushButton::clicked, this, &KLMaterialWidget::onClearCaches);
    connect(form->btnVideo, &QPushButton::clicked, this, [this] { setMode(KLMaterialMode::Video); });
    connect(form->btnCourseware, &QPushButton::clicked, this, [this] { setMode(KLMaterialMode::Material); });
    connect(form->btnFile, &QPushButton::clicked, this, &KLMaterialWidget::openRecordFolder);
}

KLMaterialWidget::~KLMaterialWidget()
{
    // Both delegates were handed the form, so they are deleted before it.
    delete materialsDelegate;
    delete recordDelegate;
    delete form;
}

void KLMaterialWidget::setFolderOpener(FolderOpener opener)
{
    folderOpener() = std::move(opener);
}

void KLMaterialWidget::setMode(KLMaterialMode value)
{
    mode = value;
    const bool video = mode == KLMaterialMode::Video;
    form->stakedWidget->setCurrentWidget(video ? form->videoPage : form->coursewarePage);
    // Pressing the checked page button unchecks it; the mode puts the check back.
    form->btnVideo->setChecked(video);
    form->btnCourseware->setChecked(mode == KLMaterialMode::Material);
    form->labelTitle->setText(video ? QStringLiteral("Video") : QStringLiteral("Material"));
    form->btnClearCaches->setVisible(mode == KLMaterialMode::Material);
}

void KLMaterialWidget::onClearCaches()
{
    // Declining returns before anything is cancelled or deleted.
    if (!KLMessageBox::info(QStringLiteral("Do you want to delete all ppt caches ?")))
        return;
    // Nothing may write into the folders about to go. The manager is held in a local: the window may be
    // deleted while the dialog's loop runs, the manager outlives it.
    KLMaterialManager* materials = manager;
    materials->cancel();
    {
        KLFileDeleteWidget dialog(nullptr);
        dialog.setFolderList(QStringList{KLConfig::videoCachePath(), KLConfig::materialBasePath()});
        dialog.exec();
    }
    materials->clear();
}

void KLMaterialWidget::stopUploadVideo()
{
    recordDelegate->cancelUpload();
}

void KLMaterialWidget::showEvent(QShowEvent* event)
{
    Q_UNUSED(event)
    recordDelegate->setupVideo();
}

void KLMaterialWidget::setNodeList(const QVector<OssUploadNode>& nodes)
{
    for (const OssUploadNode& node : nodes)
        form->nodeCombox->addItem(node.nodeName, QVariant::fromValue(node));
    // Connected after the loop: filling an empty box makes its first item current, and that does
    // not reach onNodeChanged.
    connect(form->nodeCombox, &QComboBox::currentTextChanged, this, &KLMaterialWidget::onNodeChanged);
}

void KLMaterialWidget::onNodeChanged(QString name)
{
    Q_UNUSED(name)
}

void KLMaterialWidget::openRecordFolder()
{
    const QUrl folder = QUrl::fromLocalFile(KLConfig::recordPath());
    // An empty std::function tests false, so setting a null opener falls back to QDesktopServices.
    if (folderOpener())
        folderOpener()(folder);
    else
        QDesktopServices::openUrl(folder);
}
