#pragma once

#include "KLCommonDialog.h"

#include <QString>

#include <functional>

class QResizeEvent;
class KLWebViewBase;
namespace Ui {
class KLLessPreviewWidget;
}

// A plain courseware preview: a title bar with maximise and close buttons over a page view that fills
// the rest. No overlays, no paging buttons. Owns the form; the page view is a child of the form's
// content area. Main thread only.
class KLLessPreviewWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLLessPreviewWidget(QWidget* parent = nullptr);
    ~KLLessPreviewWidget() override;

    // Passed to the page view unchanged.
    void loadUrl(const QString& url);
    QString address() const { return url; }
    KLWebViewBase* pageView() const { return webView; }

    // Test seam: makes the page view on the given parent (default: the web engine view); read by the
    // constructor.
    using PageViewFactory = std::function<KLWebViewBase*(QWidget* parent)>;
    static void setPageViewFactory(PageViewFactory factory);

public slots:
    void onBtnSizeHandle();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Ui::KLLessPreviewWidget* ui = nullptr;
    KLWebViewBase* webView = nullptr;
    QString url;
};
