#include "KLMaterialPreviewView.h"

#include "KLWebDecorator.h"
#include "KLWebViewBase.h"
#include "QtCourseWebView.h"
#include "ui_KLMaterialPreviewView.h"

#include "KLConfig.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QEvent>
#include <QMoveEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>

namespace {
KLMaterialPreviewView::PageViewFactory& pageViewFactory()
{
    static KLMaterialPreviewView::PageViewFactory factory;
    return factory;
}
} // namespace

void KLMaterialPreviewView::setPageViewFactory(PageViewFactory factory)
{
    pageViewFactory() = std::move(factory);
}

KLMaterialPreviewView::KLMaterialPreviewView(QWidget* parent)
    : KLCommonDialog(parent), ui(new Ui::KLMaterialPreviewView)
{
    ui->setupUi(this);

    // Beneath its siblings, so that the previous and next buttons stay over the page.
    const PageViewFactory& factory = pageViewFactory();
    webView = factory ? factory(ui->webWidget) : new QtCourseWebView(ui->webWidget);
    webView->resize(ui->webWidget->size());
    webView->lower();

    decorator = new KLWebDecorator(webView);

    setFrameLess();

    const QRect desktop = QApplication::desktop()->geometry();
    move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);

    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    connect(ui->btnPrev, &QPushButton::clicked, this, &KLMaterialPreviewView::gotoPrev);
    connect(ui->btnNext, &QPushButton::clicked, this, &KLMaterialPreviewView::gotoNext);
    connect(ui->btnSize, &QPushButton::clicked, this, &KLMaterialPreviewView::onBtnSizeClicked);
    connect(webView, &KLWebViewBase::onPageInfo, this, &KLMaterialPreviewView::onPageInfo);

    ui->webWidget->installEventFilter(this);

    if (KLConfig::getIniValue("CoreMode").toString() == QLatin1String("TRUE")) {
        ui->btnSize->hide();
        showMaximized();
    }
}

KLMaterialPreviewView::~KLMaterialPreviewView()
{
    // The decorator's overlays are children of the page view, so it goes while the page view stands.
    delete decorator;
    decorator = nullptr;
    ui->webWidget->removeEventFilter(this);
    delete ui;
}

void KLMaterialPreviewView::setScheduler(Scheduler value)
{
    scheduler = std::move(value);
}

QString KLMaterialPreviewView::pageAddress(const QString& path)
{
    // The page view reads "file:///" followed by a path as a file name as it stands and builds the
    // engine's address with QUrl::fromLocalFile, so "#", "?", "%" and spaces stay part of the name.
    // Encoding them here would make the page view look for a file named "a%23b".
    return QStringLiteral("%1%2").arg(QStringLiteral("file:///"), path);
}

void KLMaterialPreviewView::load(QString value)
{
    path = std::move(value);
    if (scheduler) {
        scheduler(kLoadDelayMs, [guard = QPointer<KLMaterialPreviewView>(this)] {
            if (guard)
                guard->onLoadTimer();
        });
        return;
    }
    QTimer::singleShot(kLoadDelayMs, this, [this] { onLoadTimer(); });
}

void KLMaterialPreviewView::onLoadTimer()
{
    webView->loadUrl(pageAddress(path));
    // Without a page set there is no package whose overlays could be read: an empty path has no folder,
    // and its description would be looked up at "/plugins/index.json".
    if (!path.isEmpty())
        decorator->load(path);
}

void KLMaterialPreviewView::gotoPrev() const
{
    webView->gotoPrev();
}

void KLMaterialPreviewView::gotoNext() const
{
    webView->gotoNext();
}

void KLMaterialPreviewView::onBtnSizeClicked()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void KLMaterialPreviewView::onPageInfo(int totalPage, int page, int frame)
{
    ui->txtProgress->setText(QStringLiteral("(%1/%2)").arg(page).arg(totalPage));
    decorator->onPageFrameChange(page, frame);
}

void KLMaterialPreviewView::moveEvent(QMoveEvent* event)
{
    KLCommonDialog::moveEvent(event);
    decorator->onMoveWindow();
}

QRect KLMaterialPreviewView::pageGeometry(const QSize& areaSize)
{
    const int areaWidth = areaSize.width();
    const int areaHeight = areaSize.height();
    int pageHeight = static_cast<int>(static_cast<float>(areaWidth) * 0.25f * 3);
    int pageWidth = areaWidth;
    if (areaHeight < pageHeight) {
        pageHeight = areaHeight;
        pageWidth = static_cast<int>(areaHeight * 4.0 / 3);
    }
    return QRect(areaWidth / 2 - pageWidth / 2, areaHeight / 2 - pageHeight / 2, pageWidth, pageHeight);
}

bool KLMaterialPreviewView::eventFilter(QObject* object, QEvent* event)
{
    if (object == ui->webWidget && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        webView->setGeometry(pageGeometry(resize->size()));
        // The overlays are placed in pixels of the page view: rebuilt for its new size.
        decorator->clear();
        decorator->onPageFrameChange(webView->getCurPage(), webView->getCurFrame());
    }
    return KLCommonDialog::eventFilter(object, event);
}
