/*
 * Checks which link strings KLExternalLink accepts for the desktop, and that open() passes
 * accepted ones on and drops the rest. LinkRecorder is registered through
 * QDesktopServices::setUrlHandler for https, file and a custom scheme. A link that would reach the
 * desktop lands in its list instead, and the handlers are removed at the end of each row.
 */
#include "KLExternalLink.h"

#include <QDesktopServices>
#include <QtTest>

// Stands in for the desktop: QDesktopServices hands it the links of the schemes it registered for.
class LinkRecorder : public QObject
{
    Q_OBJECT
public slots:
    // setUrlHandler calls the handler by the slot name "open", so renaming this slot cuts the
    // recorder off without a compile error.
    void open(const QUrl& url) { opened.append(url); }

public:
    QList<QUrl> opened;
};

// Links from a server are opened in the browser only when they are web links.
class tst_KLExternalLink : public QObject
{
    Q_OBJECT

private slots:
    void isOpenable_data();
    void isOpenable();
    void open_data();
    void open();
};

void tst_KLExternalLink::isOpenable_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("openable");
    QTest::newRow("https") << "https://download.example/tolvane-3.5.0.dmg" << true;
    QTest::newRow("http") << "http://download.example/" << true;
    // The scheme is compared without regard to case.
    QTest::newRow("upper-case scheme") << "HTTPS://download.example/" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("custom scheme") << "tolvane-update://run" << false;
    QTest::newRow("ftp") << "ftp://download.example/x" << false;
    QTest::newRow("no scheme") << "download.example/x" << false;
    QTest::newRow("http without host") << "http:///x" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_KLExternalLink::isOpenable()
{
    QFETCH(QString, link);
    // StrictMode turns malformed strings into invalid URLs instead of letting QUrl repair them
    // before the check.
    QTEST(KLExternalLink::isOpenable(QUrl(link, QUrl::StrictMode)), "openable");
}

void tst_KLExternalLink::open_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https reaches the desktop") << "https://download.example/new" << true;
    QTest::newRow("file does not") << "file:///etc/passwd" << false;
    QTest::newRow("custom scheme does not") << "tolvane-update://run" << false;
}

void tst_KLExternalLink::open()
{
    QFETCH(QString, link);
    QFETCH(bool, opened);
    LinkRecorder desktop;
    // Handlers are also registered for the schemes that must be refused, so a refused link that
    // still reached QDesktopServices would show up in desktop.opened.
    for (const char* scheme : {"https", "file", "tolvane-update"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &desktop, "open");

    QCOMPARE(KLExternalLink::open(link), opened);
    // Exactly one entry, equal to the link, when it is accepted, and none otherwise.
    QCOMPARE(desktop.opened, opened ? QList<QUrl>{QUrl(link)} : QList<QUrl>{});

    for (const char* scheme : {"https", "file", "tolvane-update"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

QTEST_MAIN(tst_KLExternalLink)
#include "tst_klexternallink.moc"
