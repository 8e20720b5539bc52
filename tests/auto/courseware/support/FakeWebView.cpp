/*
 * Records each navigation call in calls as its name and arguments and each script in scripts; only
 * loadUrl also changes what the view reports, through url.
 */
#include "FakeWebView.h"

FakeWebView::FakeWebView(QWidget* parent) : KLWebViewBase(parent) {}

void FakeWebView::loadUrl(const QString& address)
{
    url = address;
    calls.append("loadUrl(" + address + ")");
}

void FakeWebView::reload()
{
    calls.append("reload()");
}

void FakeWebView::gotoPrev()
{
    calls.append("gotoPrev()");
}

void FakeWebView::gotoNext()
{
    calls.append("gotoNext()");
}

void FakeWebView::gotoPageFrame(int toPage, int toFrame)
{
    calls.append(QString("gotoPageFrame(%1,%2)").arg(toPage).arg(toFrame));
}

void FakeWebView::runJs(const QString& script)
{
    scripts.append(script);
}
