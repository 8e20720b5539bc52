// The chat window under a flood of lines from one member: what each line costs must not grow with the
// lines before it (each is measured once, and lines that arrive together are laid out together), the
// window keeps a bounded number of lines, and no received line is longer than anybody can type.
#include "KLChatView.h"

#include "KLChatDelegate.h"
#include "KLChatInfo.h"
#include "KLChatModel.h"
#include "support/ChatSupport.h"

#include "AgoraFakes.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QJsonObject>
#include <QListView>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

constexpr int kTeacher = 1000;
constexpr int kAmy = 1001;
constexpr int kBob = 1009;

// Lets every zero-delay timer queued so far run: one queued after them fires after them.
bool drainZeroTimers()
{
    bool done = false;
    QTimer::singleShot(0, qApp, [&done] { done = true; });
    return QTest::qWaitFor([&done] { return done; });
}

// The chat's delegate, counting the size questions the list asks it.
class CountingDelegate : public KLChatDelegate
{
public:
    using KLChatDelegate::KLChatDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        ++sizeHints;
        return KLChatDelegate::sizeHint(option, index);
    }
    mutable int sizeHints = 0;
};

} // namespace

class tst_KLChatFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void receivedLineIsCutToTheInputLimit_data();
    void receivedLineIsCutToTheInputLimit();
    void windowKeepsTheLastLines();
    void eachLineIsMeasuredOnce();
    void aBurstIsLaidOutOnce();

private:
    // A shown chat window of a student, its list using a counting delegate.
    void makeView();
    // One chat line from Bob through the signalling path.
    void receiveLine(const QString& text);
    QListView* list() const { return m_view->findChild<QListView*>("listView"); }

    QTemporaryDir m_data;
    QPointer<FakeImEngine> m_im;
    std::unique_ptr<KLChatView> m_view;
    CountingDelegate* m_delegate = nullptr;
};

void tst_KLChatFlood::initTestCase()
{
    QVERIFY(m_data.isValid());
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    KLAppRoomInfo room;
    room.channel = QStringLiteral("77");
    room.users = {chatMember(kTeacher, "Teacher"), chatMember(kAmy, "Amy"), chatMember(kBob, "Bob")};
    KLAppConfig::instance()->setRoomInfo(room);
    setChatSelf(kAmy);
    QVERIFY(joinChatClass(&m_im, "Amy", kAmy, room.channel));
    // What the window does with more lines than it keeps is looked at here, not how many of one sender's
    // messages are read at all: the sender's budget would drop most of these floods before the window.
    KLAgoraLiveManager::instance().getMessageManager()->setSenderBudget(1000000, 1000000);
}

void tst_KLChatFlood::init()
{
    makeView();
}

void tst_KLChatFlood::cleanup()
{
    m_view.reset();
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), 0);
}

void tst_KLChatFlood::makeView()
{
    setChatSelf(kAmy);
    m_view = std::make_unique<KLChatView>(nullptr);
    m_delegate = new CountingDelegate(m_view.get());
    list()->setItemDelegate(m_delegate);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
}

void tst_KLChatFlood::receiveLine(const QString& text)
{
    receiveChatMessage(m_im, "chatcontrol", QJsonObject{{"userId", kBob}, {"content", text}}, kBob, 0);
}

void tst_KLChatFlood::receivedLineIsCutToTheInputLimit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const int limit = KLChatView::kMaxInputChars;
    const QString full(limit, QLatin1Char('a'));
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    QTest::newRow("200 characters kept whole") << full << full;
    QTest::newRow("201 characters") << full + "b" << full;
    QTest::newRow("60000 characters") << QString(60000, QLatin1Char('x')) << QString(limit, QLatin1Char('x'));
    QTest::newRow("surrogate pair across the limit")
        << QString(limit - 1, QLatin1Char('a')) + emoji + "tail" << QString(limit - 1, QLatin1Char('a'));
    QTest::newRow("surrogate pair ending at the limit")
        << QString(limit - 2, QLatin1Char('a')) + emoji + "tail" << QString(limit - 2, QLatin1Char('a')) + emoji;
}

void tst_KLChatFlood::receivedLineIsCutToTheInputLimit()
{
    QFETCH(QString, text);
    receiveLine(text);
    QFETCH(QString, shown);
    QCOMPARE(chatLines(list()), QStringList{"other: " + shown});
}

void tst_KLChatFlood::windowKeepsTheLastLines()
{
    const int total = KLChatModel::kMaxLines + 700;
    for (int i = 0; i < total; ++i)
        receiveLine(QString::number(i));
    const QStringList lines = chatLines(list());
    QCOMPARE(lines.size(), KLChatModel::kMaxLines);
    QCOMPARE(lines.first(), QString("other: %1").arg(total - KLChatModel::kMaxLines));
    QCOMPARE(lines.last(), QString("other: %1").arg(total - 1));
    // The list follows: the newest line is the one at the bottom.
    QVERIFY(drainZeroTimers());
    QScrollBar* bar = list()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

// However many lines came before, a new line is measured once: the list lays rows out again, but the
// sizes of the rows it has are known.
void tst_KLChatFlood::eachLineIsMeasuredOnce()
{
    for (int i = 0; i < KLChatModel::kMaxLines + 100; ++i) {
        receiveLine(QString("line %1 with some words to wrap").arg(i));
        if (i % 50 == 0)
            QVERIFY(drainZeroTimers());
    }
    QVERIFY(drainZeroTimers());
    const int before = m_delegate->measureCount();
    constexpr int kLines = 20;
    for (int i = 0; i < kLines; ++i) {
        receiveLine(QString("late line %1").arg(i));
        QVERIFY(drainZeroTimers());
    }
    QCOMPARE(m_delegate->measureCount() - before, kLines);
}

// Lines that arrive between two turns of the event loop are laid out once between them, not once
// each; the list still ends at the newest line.
void tst_KLChatFlood::aBurstIsLaidOutOnce()
{
    for (int i = 0; i < KLChatModel::kMaxLines; ++i)
        receiveLine(QString::number(i));
    QVERIFY(drainZeroTimers());
    m_delegate->sizeHints = 0;
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i)
        receiveLine(QString("burst %1").arg(i));
    QVERIFY(drainZeroTimers());
    // One layout asks once per kept row; one a line would have asked kBurst times as often.
    QVERIFY2(m_delegate->sizeHints <= 3 * KLChatModel::kMaxLines, qPrintable(QString::number(m_delegate->sizeHints)));
    QScrollBar* bar = list()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(chatLines(list()).last(), QString("other: burst %1").arg(kBurst - 1));
}

QTEST_MAIN(tst_KLChatFlood)
#include "tst_klchatflood.moc"
