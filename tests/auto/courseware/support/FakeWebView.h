#pragma once

#include "KLWebViewBase.h"

#include <QString>
#include <QStringList>

// A page view without a web engine: records every script run in it and the navigation asked of it.
// Page and step are what the test sets; the page's reports are emitted by the test through the
// signals of KLWebViewBase.
class FakeWebView : public KLWebViewBase
{
public:
    explicit FakeWebView(QWidget* parent = nullptr);

    void loadUrl(const QString& url) override;
    void reload() override;
    void gotoPrev() override;
    void gotoNext() override;
    void gotoPageFrame(int page, int frame) override;
    void runJs(const QString& script) override;
    int getCurPage() override { return page; }
    int getCurFrame() override { return frame; }
    int getTotalPage() override { return totalPage; }
    QString getUrl() override { return url; }

    // Scripts run in the page, oldest first.
    QStringList scripts;
    // Navigation calls as "name(args)", oldest first.
    QStringList calls;
    int page = 0;
    int frame = 0;
    int totalPage = 0;
    QString url;
};
