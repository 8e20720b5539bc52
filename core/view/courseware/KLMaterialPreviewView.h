#pragma once

#include "KLCommonDialog.h"

#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QEvent;
class QMoveEvent;
class KLWebDecorator;
class KLWebViewBase;
namespace Ui {
class KLMaterialPreviewView;
}

// Pages through a lesson's courseware outside the class: a frameless modal dialog with the page view,
// its media overlays, previous and next buttons over the page and a page counter. Nothing is sent to
// anybody; the buttons drive the local page only.
//
// Created without a parent by the lesson controller, which runs it modally and deletes it when it
// closes. Owns the form and the decorator; the page view is a child of the form's page area.
// Main thread only.
class KLMaterialPreviewView : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLMaterialPreviewView(QWidget* parent = nullptr);
    ~KLMaterialPreviewView() override;

    // path: the package's page-set file (a plain local path). The page view and the decorator load it
    // kLoadDelayMs later; a dialog deleted before then loads nothing.
    void load(QString path);
    void gotoPrev() const;
    void gotoNext() const;

    // The page's largest 4:3 box that fits a page area of this size, centred in it.
    static QRect pageGeometry(const QSize& areaSize);
    // The address the page view is given for a page-set file.
    static QString pageAddress(const QString& path);

    // Test seams. The factory makes the page view on the given parent (default: the web engine view)
    // and is read by the constructor; the scheduler runs the delayed load (default: a single-shot
    // timer bound to the dialog). A task scheduled by a dialog that is gone by then does nothing.
    using PageViewFactory = std::function<KLWebViewBase*(QWidget* parent)>;
    using Scheduler = std::function<void(int delayMs, std::function<void()> task)>;
    static void setPageViewFactory(PageViewFactory factory);
    void setScheduler(Scheduler scheduler);

    KLWebViewBase* pageView() const { return webView; }
    KLWebDecorator* pageDecorator() const { return decorator; }
    QString pagePath() const { return path; }

    static constexpr int kLoadDelayMs = 1000;

public slots:
    void onBtnSizeClicked();
    void onPageInfo(int totalPage, int page, int frame);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void onLoadTimer();

    Ui::KLMaterialPreviewView* ui = nullptr;
    KLWebDecorator* decorator = nullptr;
    KLWebViewBase* webView = nullptr;
    QString path;
    Scheduler scheduler;
};
