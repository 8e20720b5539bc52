/*
 * Tests the banner a courseware pane raises while its signalling or media connection is down. Each
 * test opens a fresh pane through the fixture and keeps it in m_pane, so cleanup can destroy it
 * and flush deferred deletions before the next test. The tests drive a pane only through the
 * process-wide KLAgoraLiveNotify instance, emitting its disconnect and resume signals directly.
 * They then inspect the banner through connectionBanner() and the pane's children. Only form()
 * builds a banner by itself, to check the layout, texts and styles it is given.
 */
#include "KLNetworkDisconnectView.h"

#include "KLCoursewareView.h"
#include "PaneFixture.h"

#include "KLAgoraLiveNotify.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace PaneFixture;

class tst_KLNetworkDisconnectView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void form();
    void bannerFollowsBothConnections_data();
    void bannerFollowsBothConnections();
    void bannerSpansThePaneWidthOfItsMoment();
    void bannerDiesWithThePane();

private:
    KLCoursewareView* makePane(int role);

    std::unique_ptr<QTemporaryDir> m_appData;
    std::unique_ptr<KLCoursewareView> m_pane;
};

void tst_KLNetworkDisconnectView::initTestCase()
{
    // The temporary directory is a member, so it outlives every test. The fixture is prepared
    // once, before any pane is opened, with a School/Student path inside it.
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    prepareProcess(m_appData->path() + "/School/Student");
}

void tst_KLNetworkDisconnectView::cleanup()
{
    // Destroying the pane and then flushing deferred deletions leaves no pane or banner alive for
    // the next test or data row. Each test or row therefore starts from a pane without a banner.
    m_pane.reset();
    flushDeletes();
}

KLCoursewareView* tst_KLNetworkDisconnectView::makePane(int role)
{
    // Every pane is 896 by 700, and the width test relies on the 896. Assigning m_pane destroys
    // any pane opened before.
    m_pane = openPane(role, QSize(896, 700));
    return m_pane.get();
}

void tst_KLNetworkDisconnectView::form()
{
    KLNetworkDisconnectView banner;
    QCOMPARE(banner.objectName(), QString("KLNetworkDisconnectView"));
    // This is the form's design size; the banner's placement inside a pane is checked in a
    // separate test.
    QCOMPARE(banner.size(), QSize(715, 45));
    QCOMPARE(banner.windowTitle(), QString("Form"));
    auto* outer = qobject_cast<QHBoxLayout*>(banner.layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QString("horizontalLayout_2"));
    QCOMPARE(outer->spacing(), 0);
    QCOMPARE(outer->contentsMargins(), QMargins(1, 1, 1, 1));
    auto* root = banner.findChild<QWidget*>("rootView");
    QVERIFY(root);
    // The red background at 30% alpha is selected by the object name rootView, so renaming that
    // widget would drop it.
    QCOMPARE(root->styleSheet(), QString("#rootView{\n\tbackground-color : rgba(255,0,0,30%);\n}"));
    QVERIFY(root->layout() && root->layout()->objectName() == "horizontalLayout");
    auto* label = banner.findChild<QLabel*>("label");
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), root);
    QCOMPARE(label->text(), QString::fromUtf8("Disconnected to media server or signal server，pls wait for resume！"));
    QCOMPARE(label->styleSheet(), QString::fromUtf8("font-size : 16px;\nfont-family : \"微软雅黑\";\ncolor : black;"));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
}

void tst_KLNetworkDisconnectView::bannerFollowsBothConnections_data()
{
    // Each row opens a new pane, so its steps are the pane's whole history. The rows show that
    // each connection is one lost-or-joined flag, not a count: losing signalling twice and
    // rejoining once hides the banner, and a join or resume with nothing lost shows nothing. The
    // banner stays up while either flag is lost; for example, media lost then signalling joined
    // still shows it. Rows with roles 0 and 3 check that the same rules hold beyond role 1.
    QTest::addColumn<int>("role");
    // Steps: "im-" signalling lost, "im+" signalling joined, "av-" media lost, "av+" media back.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("shown");

    using L = QStringList;
    QTest::newRow("signalling lost") << 1 << L{"im-"} << true;
    QTest::newRow("media lost") << 1 << L{"av-"} << true;
    QTest::newRow("signalling lost and back") << 1 << L{"im-", "im+"} << false;
    QTest::newRow("media lost and back") << 1 << L{"av-", "av+"} << false;
    QTest::newRow("both lost, signalling back") << 1 << L{"im-", "av-", "im+"} << true;
    QTest::newRow("both lost, both back") << 1 << L{"im-", "av-", "im+", "av+"} << false;
    QTest::newRow("both lost, media back") << 1 << L{"av-", "im-", "av+"} << true;
    QTest::newRow("media lost, signalling joined") << 1 << L{"av-", "im+"} << true;
    QTest::newRow("signalling lost, media back") << 1 << L{"im-", "av+"} << true;
    QTest::newRow("first signalling join") << 1 << L{"im+"} << false;
    QTest::newRow("first media resume") << 1 << L{"av+"} << false;
    QTest::newRow("signalling lost twice, back once") << 1 << L{"im-", "im-", "im+"} << false;
    QTest::newRow("lost again after both came back") << 1 << L{"im-", "im+", "av-"} << true;
    QTest::newRow("teacher, both lost, signalling back") << 0 << L{"im-", "av-", "im+"} << true;
    QTest::newRow("staff, media lost and back") << 3 << L{"av-", "av+"} << false;
}

void tst_KLNetworkDisconnectView::bannerFollowsBothConnections()
{
    QFETCH(int, role);
    QFETCH(QStringList, steps);
    QFETCH(bool, shown);
    makePane(role);
    // A fresh pane shows no banner until a disconnect arrives.
    QVERIFY(m_pane->connectionBanner() == nullptr);

    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    // Checking the count after every step catches a second banner made while one was up, even if a
    // later step would remove both.
    for (const QString& step : steps) {
        if (step == "im-")
            emit notify.onAgoraImDisconnected();
        else if (step == "im+")
            emit notify.onAgoraImJoinSuccess();
        else if (step == "av-")
            emit notify.onAgoraLiveDisconnected();
        else if (step == "av+")
            emit notify.onAgoraLiveResume();
        // Never more than one banner, whatever the order of the events.
        QVERIFY(m_pane->findChildren<KLNetworkDisconnectView*>().size() <= 1);
    }
    QCOMPARE(m_pane->connectionBanner() != nullptr, shown);
    // A banner that went is gone at once, not later.
    QCOMPARE(m_pane->findChildren<KLNetworkDisconnectView*>().size(), shown ? 1 : 0);
    if (shown) {
        // A shown banner must be visible and a direct child of the pane, not of some inner widget.
        QVERIFY(m_pane->connectionBanner()->isVisible());
        QCOMPARE(m_pane->connectionBanner()->parentWidget(), m_pane.get());
    }
}

void tst_KLNetworkDisconnectView::bannerSpansThePaneWidthOfItsMoment()
{
    makePane(1);
    QCOMPARE(m_pane->width(), 896);
    emit KLAgoraLiveNotify::instance().onAgoraLiveDisconnected();
    KLNetworkDisconnectView* banner = m_pane->connectionBanner();
    QVERIFY(banner);
    // The banner sits at the pane's top edge, takes the pane's width at the moment it is raised
    // (896 here) and keeps the form's 45-pixel height.
    QCOMPARE(banner->geometry(), QRect(0, 0, 896, 45));
    // Over the page: the last child made.
    QCOMPARE(m_pane->children().last(), banner);

    // Widening the pane to 1200 afterwards is expected to leave the banner at 896: its width is
    // fixed when it is raised, not kept in step with the pane.
    m_pane->resize(1200, 700);
    QCOMPARE(banner->geometry(), QRect(0, 0, 896, 45));
}

void tst_KLNetworkDisconnectView::bannerDiesWithThePane()
{
    makePane(1);
    emit KLAgoraLiveNotify::instance().onAgoraImDisconnected();
    // The QPointer becomes null when the banner is destroyed, which is how the test observes the
    // banner going with its parent pane.
    QPointer<KLNetworkDisconnectView> banner = m_pane->connectionBanner();
    QVERIFY(banner);
    m_pane.reset();
    QVERIFY(banner.isNull());
    // A pane gone no longer hears the notifier.
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
    emit KLAgoraLiveNotify::instance().onAgoraLiveDisconnected();
}

QTEST_MAIN(tst_KLNetworkDisconnectView)
#include "tst_klnetworkdisconnectview.moc"
