/*
 * A frameless dialog whose content area holds one page view, made by a settable factory or else a
 * QtCourseWebView. The view is sized to that area when built and on each resize, and loadUrl keeps
 * the address before handing it on.
 */
#include "KLLessPreviewWidget.h"

#include "KLWebViewBase.h"
#include "QtCourseWebView.h"
#include "ui_KLLessPreviewWidget.h"

#include <QResizeEvent>

namespace {
KLLessPreviewWidget::PageViewFactory& pageViewFactory()
{
    // One factory for the whole program, empty until setPageViewFactory assigns it.
    static KLLessPreviewWidget::PageViewFactory factory;
    return factory;
}
} // namespace

void KLLessPreviewWidget::setPageViewFactory(PageViewFactory factory)
{
    pageViewFactory() = std::move(factory);
}

KLLessPreviewWidget::KLLessPreviewWidget(QWidget* parent) : KLCommonDialog(parent), ui(new Ui::KLLessPreviewWidget)
{
    ui->setupUi(this);
    setFrameLess();

    const PageViewFactory& factory = pageViewFactory();
    // The factory is read only here, so it must be set before the dialog is constructed.
    webView = factory ? factory(ui->contentWidget) : new QtCourseWebView(ui->contentWidget);
    webView->resize(ui->contentWidget->size());

    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    connect(ui->btnSize, &QPushButton::clicked, this, &KLLessPreviewWidget::onBtnSizeHandle);
}

KLLessPreviewWidget::~KLLessPreviewWidget()
{
    delete ui;
}

void KLLessPreviewWidget::onBtnSizeHandle()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void KLLessPreviewWidget::loadUrl(const QString& address)
{
    url = address;
    webView->loadUrl(url);
}

void KLLessPreviewWidget::resizeEvent(QResizeEvent* event)
{
    KLCommonDialog::resizeEvent(event);
    // The page view is sized to the content area by hand, here and in the constructor.
    webView->resize(ui->contentWidget->size());
}
