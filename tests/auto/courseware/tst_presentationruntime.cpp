#include "CoursewarePackage.h"
#include "EngineSuite.h"
#include "KLWebDecoratorModel.h"
#include "SamplePackage.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

namespace {

// Stands where the program's bridge stands: the page calls these five slots over the web channel; each
// call is re-emitted with its arguments as the page sent them.
class PageBridge : public QObject
{
    Q_OBJECT
public slots:
    void onPptInfo(const QString& strWidth, const QString& strHeight, const QString& strTotalPage)
    {
        emit pptInfo(strWidth, strHeight, strTotalPage);
    }
    void onPageInfo(const QString& strPage, const QString& strFrame) { emit pageInfo(strPage, strFrame); }
    void onPlayMedia(const QString& name, const QString& mediaType, const QString& isPaused)
    {
        emit playMedia(name, mediaType, isPaused);
    }
    void onVideoPlay(const QString& name, double x, double y, double w, double h) { emit videoPlay(name, x, y, w, h); }
    void onAudioPlay(const QString& name) { emit audioPlay(name); }

signals:
    void pptInfo(const QString& width, const QString& height, const QString& totalPage);
    void pageInfo(const QString& page, const QString& frame);
    void playMedia(const QString& name, const QString& mediaType, const QString& isPaused);
    void videoPlay(const QString& name, double x, double y, double w, double h);
    void audioPlay(const QString& name);
};

// The program's own page scripts, as its page view and pane run them.
QString playScript(const QString& id)
{
    return QStringLiteral("document.getElementById(\"%1\").play();").arg(id);
}
QString pauseScript(const QString& id)
{
    return QStringLiteral("document.getElementById(\"%1\").pause();").arg(id);
}
QString rewindScript(const QString& id)
{
    return QStringLiteral("document.getElementById(\"%0\").pause(); document.getElementById(\"%0\").currentTime = 0;")
        .arg(id);
}
QString jumpScript(int step, int page)
{
    return QStringLiteral("Presentation.JumpToAnim(%1,%2,1);").arg(step).arg(page);
}

// One prepared package shown in a web view whose channel carries the bridge.
struct Player
{
    QTemporaryDir dir;
    QWebEngineView view;
    QWebChannel channel;
    PageBridge bridge;
    QSignalSpy pptInfo{&bridge, &PageBridge::pptInfo};
    QSignalSpy pageInfo{&bridge, &PageBridge::pageInfo};
    QSignalSpy playMedia{&bridge, &PageBridge::playMedia};
    QSignalSpy videoPlay{&bridge, &PageBridge::videoPlay};
    QSignalSpy audioPlay{&bridge, &PageBridge::audioPlay};

    void clearSpies()
    {
        pageInfo.clear();
        playMedia.clear();
        videoPlay.clear();
        audioPlay.clear();
    }
    void run(const QString& script) { view.page()->runJavaScript(script); }
    // Runs a script and returns the text it evaluates to.
    QString evaluate(const QString& script)
    {
        QString result;
        bool done = false;
        view.page()->runJavaScript(script, [&result, &done](const QVariant& value) {
            result = value.toString();
            done = true;
        });
        return QTest::qWaitFor([&done] { return done; }, 10000) ? result : QStringLiteral("(no answer)");
    }
};

} // namespace

Q_DECLARE_METATYPE(CoursewarePackage::Sample)

// The presentation runtime (core/html, copied beside the program as "html") playing devcloud's sample
// packages under the real web engine, reporting to a bridge the way the program's page view listens.
class tst_PresentationRuntime : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void reportsSizeOnceThenEveryPlace_data();
    void reportsSizeOnceThenEveryPlace();
    void moves_data();
    void moves();
    void walksEveryPageAndStep_data();
    void walksEveryPageAndStep();
    void mediaReportsPlayAndPause_data();
    void mediaReportsPlayAndPause();
    void videoReportsItsBoxInViewPixels();
    void overlaysLieOnPlacesThePagesHave_data();
    void overlaysLieOnPlacesThePagesHave();
    void pressingTheAudioElementReportsIt();

private:
    static void samplesTable();
    // A prepared copy of the sample's package, loaded, with its first reports in.
    std::unique_ptr<Player> open(const CoursewarePackage::Sample& sample);
    // Runs a navigation script and waits for the place it reports.
    static bool moveAndWait(Player* player, const QString& script, int page, int step);
    // False when the page does not settle.
    static bool screenshot(Player* player, const QString& name);

    QTemporaryDir m_files;
    std::unique_ptr<Player> m_greetings; // shared by the tests that only move and play
};

void tst_PresentationRuntime::initTestCase()
{
    QVERIFY(m_files.isValid());
    QString error;
    QVERIFY2(CoursewarePackage::ensure(m_files.path(), &error), qPrintable(error));
    QVERIFY2(QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/html/presentation.js")).isFile(),
             "the program's html folder is built beside the suite");
    m_greetings = open(CoursewarePackage::samples().first());
    QVERIFY(m_greetings);
}

void tst_PresentationRuntime::cleanupTestCase()
{
    m_greetings.reset();
}

std::unique_ptr<Player> tst_PresentationRuntime::open(const CoursewarePackage::Sample& sample)
{
    auto player = std::make_unique<Player>();
    const QString folder = player->dir.path();
    if (!EngineSuite::preparePackage(QDir(m_files.path()).filePath(sample.relativePath), folder))
        return nullptr;
    // The program's page view lets the teacher's play scripts start media without a click in the page.
    player->view.settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    player->channel.registerObject(QStringLiteral("QtCourseWebViewHandler"), &player->bridge);
    player->view.page()->setWebChannel(&player->channel);
    player->view.resize(800, 600);
    player->view.show();
    player->view.load(QUrl::fromLocalFile(QDir(folder).filePath(QStringLiteral("template.html"))));
    if (!player->pptInfo.wait(30000) || (player->pageInfo.isEmpty() && !player->pageInfo.wait(10000)))
        return nullptr;
    return player;
}

bool tst_PresentationRuntime::moveAndWait(Player* player, const QString& script, int page, int step)
{
    player->pageInfo.clear();
    player->run(script);
    if (!player->pageInfo.wait(10000))
        return false;
    const QList<QVariant> report = player->pageInfo.takeFirst();
    return report == QList<QVariant>{QString::number(page), QString::number(step)};
}

bool tst_PresentationRuntime::screenshot(Player* player, const QString& name)
{
    QString file = name;
    file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]+")), QStringLiteral("-"));
    return EngineSuite::waitUntilStill(player->view.page(), 30000) &&
           player->view.grab().save(
               EngineSuite::screenshotPath(QStringLiteral("presentationruntime-%1.png").arg(file)));
}

void tst_PresentationRuntime::samplesTable()
{
    QTest::addColumn<CoursewarePackage::Sample>("sample");
    for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples())
        QTest::newRow(qPrintable(sample.title)) << sample;
}

void tst_PresentationRuntime::reportsSizeOnceThenEveryPlace_data()
{
    samplesTable();
}

void tst_PresentationRuntime::reportsSizeOnceThenEveryPlace()
{
    QFETCH(CoursewarePackage::Sample, sample);
    const std::unique_ptr<Player> player = open(sample);
    QVERIFY(player);
    // The design size and the page count, as text; then the first page's first step.
    QCOMPARE(player->pptInfo.size(), 1);
    QCOMPARE(player->pptInfo.first(),
             (QList<QVariant>{QStringLiteral("1024"), QStringLiteral("768"), QString::number(sample.lastStep.size())}));
    QCOMPARE(player->pageInfo.first(), (QList<QVariant>{QStringLiteral("1"), QStringLiteral("0")}));
    QVERIFY(moveAndWait(player.get(), QStringLiteral("Presentation.Next();"), 1, 1));
    QVERIFY(moveAndWait(player.get(), jumpScript(0, 2), 2, 0));
    QCOMPARE(player->pptInfo.size(), 1);
    QVERIFY(moveAndWait(player.get(), jumpScript(sample.lastStep.first(), 1), 1, sample.lastStep.first()));
    QVERIFY(screenshot(player.get(), sample.title));
}

void tst_PresentationRuntime::moves_data()
{
    QTest::addColumn<int>("fromPage");
    QTest::addColumn<int>("fromStep");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("step");

    const CoursewarePackage::Sample sample = CoursewarePackage::samples().first();
    const QVector<int> last = sample.lastStep;
    const int pages = last.size();
    QVERIFY(pages >= 3 && last.at(0) >= 2 && last.at(1) >= 1);
    const QString next = QStringLiteral("Presentation.Next();");
    const QString prev = QStringLiteral("Presentation.Prev();");
    QTest::newRow("next within a page") << 1 << 0 << next << 1 << 1;
    QTest::newRow("next past the last step of a page") << 1 << last.at(0) << next << 2 << 0;
    QTest::newRow("next at the last step of the last page")
        << pages << last.at(pages - 1) << next << pages << last.at(pages - 1);
    QTest::newRow("prev within a page") << 1 << 2 << prev << 1 << 1;
    QTest::newRow("prev at a page's first step") << 3 << 0 << prev << 2 << last.at(1);
    QTest::newRow("prev at page 1 step 0") << 1 << 0 << prev << 1 << 0;
    QTest::newRow("jump to a step of another page") << 1 << 0 << jumpScript(1, 2) << 2 << 1;
    QTest::newRow("jump to the same place") << 2 << 1 << jumpScript(1, 2) << 2 << 1;
    QTest::newRow("jump past the page's last step") << 1 << 0 << jumpScript(last.at(1) + 5, 2) << 2 << last.at(1);
    QTest::newRow("jump to a negative step") << 1 << 1 << jumpScript(-3, 3) << 3 << 0;
    QTest::newRow("jump to a page past the last") << 2 << 1 << jumpScript(0, pages + 1) << 2 << 1;
    QTest::newRow("jump to page 0") << 2 << 1 << jumpScript(0, 0) << 2 << 1;
    QTest::newRow("jump to a negative page") << 3 << 0 << jumpScript(0, -1) << 3 << 0;
    QTest::newRow("jump with text arguments")
        << 1 << 0 << QStringLiteral("Presentation.JumpToAnim('x','y',1);") << 1 << 0;
}

void tst_PresentationRuntime::moves()
{
    QFETCH(int, fromPage);
    QFETCH(int, fromStep);
    QFETCH(QString, script);
    QFETCH(int, page);
    QFETCH(int, step);
    Player* player = m_greetings.get();
    QVERIFY(moveAndWait(player, jumpScript(fromStep, fromPage), fromPage, fromStep));
    player->clearSpies();
    player->run(script);
    QVERIFY(player->pageInfo.wait(10000));
    // One report per call, also when nothing moved.
    QCOMPARE(player->pageInfo.size(), 1);
    QCOMPARE(player->pageInfo.first(), (QList<QVariant>{QString::number(page), QString::number(step)}));
    // The page shows that place: one current page, the elements up to the step revealed, none after.
    QCOMPARE(player->evaluate(QStringLiteral(R"JS((function () {
        var all = document.querySelectorAll('.page');
        var current = document.querySelectorAll('.page.current');
        if (current.length !== 1) { return 'current pages: ' + current.length; }
        var wrong = 0;
        current[0].querySelectorAll('[data-step]').forEach(function (e) {
            if (e.classList.contains('shown') !== (Number(e.getAttribute('data-step')) <= Presentation.step())) { ++wrong; }
        });
        document.querySelectorAll('.page:not(.current) .shown').forEach(function () { ++wrong; });
        return (Array.prototype.indexOf.call(all, current[0]) + 1) + '/' + Presentation.step() + '/' + wrong;
    })())JS")),
             QStringLiteral("%1/%2/0").arg(page).arg(step));
}

void tst_PresentationRuntime::walksEveryPageAndStep_data()
{
    samplesTable();
}

// Next from the first page to the end and Prev back visit every page and step once, in order.
void tst_PresentationRuntime::walksEveryPageAndStep()
{
    QFETCH(CoursewarePackage::Sample, sample);
    const std::unique_ptr<Player> player =
        sample.title == CoursewarePackage::samples().first().title ? nullptr : open(sample);
    Player* p = player ? player.get() : m_greetings.get();
    QVERIFY(p);
    QVERIFY(moveAndWait(p, jumpScript(0, 1), 1, 0));
    QVector<QPair<int, int>> places;
    for (int page = 1; page <= sample.lastStep.size(); ++page) {
        for (int step = 0; step <= sample.lastStep.at(page - 1); ++step)
            places.append({page, step});
    }
    for (int i = 1; i < places.size(); ++i)
        QVERIFY2(moveAndWait(p, QStringLiteral("Presentation.Next();"), places.at(i).first, places.at(i).second),
                 qPrintable(QString::number(i)));
    for (int i = places.size() - 2; i >= 0; --i)
        QVERIFY2(moveAndWait(p, QStringLiteral("Presentation.Prev();"), places.at(i).first, places.at(i).second),
                 qPrintable(QString::number(i)));
}

void tst_PresentationRuntime::mediaReportsPlayAndPause_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("kind");
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().first();
    QTest::newRow("video") << sample.videoId << sample.videoPage << QStringLiteral("video");
    QTest::newRow("audio") << sample.audioId << sample.audioPage << QStringLiteral("audio");
}

void tst_PresentationRuntime::mediaReportsPlayAndPause()
{
    QFETCH(QString, id);
    QFETCH(int, page);
    QFETCH(QString, kind);
    Player* player = m_greetings.get();
    QVERIFY(moveAndWait(player, jumpScript(0, page), page, 0));
    player->clearSpies();
    const auto expectMedia = [player, &id, &kind](const QString& isPaused) {
        if (player->playMedia.isEmpty() && !player->playMedia.wait(10000))
            return false;
        return player->playMedia.takeFirst() == QList<QVariant>{id, kind, isPaused};
    };

    // Looping, the element never ends (and pauses) by itself: every pause below is one the test asked for.
    player->run(QStringLiteral("document.getElementById('%1').loop = true;").arg(id));
    player->run(playScript(id));
    QVERIFY(expectMedia(QStringLiteral("false")));
    player->run(pauseScript(id));
    QVERIFY(expectMedia(QStringLiteral("true")));
    // The calls travel in order: by the pause report, any box report of the play is in.
    QCOMPARE(player->videoPlay.size(), kind == QLatin1String("video") ? 1 : 0);
    if (!player->videoPlay.isEmpty())
        QCOMPARE(player->videoPlay.first().first().toString(), id);

    player->run(playScript(id));
    QVERIFY(expectMedia(QStringLiteral("false")));
    player->run(rewindScript(id));
    QVERIFY(expectMedia(QStringLiteral("true")));
    QCOMPARE(player->evaluate(QStringLiteral("String(document.getElementById('%1').currentTime)").arg(id)),
             QStringLiteral("0"));

    // A page that is left stops its media.
    player->run(playScript(id));
    QVERIFY(expectMedia(QStringLiteral("false")));
    QVERIFY(screenshot(player, QStringLiteral("playing ") + kind));
    QVERIFY(moveAndWait(player, jumpScript(0, 1), 1, 0));
    QVERIFY(expectMedia(QStringLiteral("true")));
    QVERIFY(player->playMedia.isEmpty());
    QVERIFY(player->audioPlay.isEmpty());
    player->run(QStringLiteral("document.getElementById('%1').loop = false;").arg(id));
}

void tst_PresentationRuntime::videoReportsItsBoxInViewPixels()
{
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().first();
    Player* player = m_greetings.get();
    player->view.resize(1000, 500);
    QTRY_COMPARE_WITH_TIMEOUT(player->evaluate(QStringLiteral("window.innerWidth + 'x' + window.innerHeight")),
                              QStringLiteral("1000x500"), 30000);
    QVERIFY(moveAndWait(player, jumpScript(0, sample.videoPage), sample.videoPage, 0));
    player->clearSpies();
    player->run(playScript(sample.videoId));
    QVERIFY(player->videoPlay.wait(10000));
    const QList<QVariant> box = player->videoPlay.first();
    QCOMPARE(box.at(0).toString(), sample.videoId);
    // The Greetings video element is laid out at left 8%, top 30%, 45% wide and 50% high of the view.
    QCOMPARE(qRound(box.at(1).toDouble()), 80);
    QCOMPARE(qRound(box.at(2).toDouble()), 150);
    QCOMPARE(qRound(box.at(3).toDouble()), 450);
    QCOMPARE(qRound(box.at(4).toDouble()), 250);
    player->run(pauseScript(sample.videoId));
    QTRY_COMPARE_WITH_TIMEOUT(player->playMedia.size(), 2, 30000);
    player->view.resize(800, 600);
}

void tst_PresentationRuntime::overlaysLieOnPlacesThePagesHave_data()
{
    samplesTable();
}

// The program's overlay model reads each package's description: all three kinds, media inside the
// package, each on a page and step the runtime shows.
void tst_PresentationRuntime::overlaysLieOnPlacesThePagesHave()
{
    QFETCH(CoursewarePackage::Sample, sample);
    const std::unique_ptr<Player> player =
        sample.title == CoursewarePackage::samples().first().title ? nullptr : open(sample);
    Player* p = player ? player.get() : m_greetings.get();
    QVERIFY(p);
    KLWebDecoratorModel model;
    model.load(QDir(p->dir.path()).filePath(QStringLiteral("template.html")));
    QSet<int> types;
    for (const KLWebDecoratorItemInfo& item : model.getItems()) {
        types.insert(item.type);
        QVERIFY2(QFileInfo(item.path).isFile(), qPrintable(item.path));
        QCOMPARE(model.getData(item.page, item.frame).size(), 1);
        QVERIFY(moveAndWait(p, jumpScript(item.frame, item.page), item.page, item.frame));
    }
    QCOMPARE(types, (QSet<int>{0, 1, 2}));
}

// The engine's own audio controls keep their clicks from the page; the runtime's button in the audio
// element's place is what a user presses.
void tst_PresentationRuntime::pressingTheAudioElementReportsIt()
{
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().first();
    Player* player = m_greetings.get();
    QVERIFY(moveAndWait(player, jumpScript(0, sample.audioPage), sample.audioPage, 0));
    player->clearSpies();
    const QStringList centre =
        player
            ->evaluate(QStringLiteral("(function () { var r = document.querySelector('[data-audio=\"%1\"]')"
                                      ".getBoundingClientRect(); return (r.left + r.width / 2) + ' ' + "
                                      "(r.top + r.height / 2); })()")
                           .arg(sample.audioId))
            .split(QLatin1Char(' '));
    QCOMPARE(centre.size(), 2);
    const QPoint at(qRound(centre.at(0).toDouble()), qRound(centre.at(1).toDouble()));
    QWidget* input = player->view.focusProxy();
    QVERIFY(input);

    // A press reports the element, then the element plays; a second press pauses it (looping, it does not
    // end by itself).
    player->run(QStringLiteral("document.getElementById('%1').loop = true;").arg(sample.audioId));
    QTest::mouseClick(input, Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(player->audioPlay.wait(10000));
    QCOMPARE(player->audioPlay.first(), QList<QVariant>{sample.audioId});
    QTRY_COMPARE_WITH_TIMEOUT(player->playMedia.size(), 1, 30000);
    QCOMPARE(player->playMedia.first(),
             (QList<QVariant>{sample.audioId, QStringLiteral("audio"), QStringLiteral("false")}));
    QVERIFY(screenshot(player, QStringLiteral("audio pressed")));
    QTest::mouseClick(input, Qt::LeftButton, Qt::NoModifier, at);
    QTRY_COMPARE_WITH_TIMEOUT(player->playMedia.size(), 2, 30000);
    QCOMPARE(player->audioPlay.size(), 2);
    QCOMPARE(player->playMedia.at(1),
             (QList<QVariant>{sample.audioId, QStringLiteral("audio"), QStringLiteral("true")}));
    QVERIFY(player->videoPlay.isEmpty());
    // A press on a media element is not a press on the page: the place stays.
    QVERIFY(player->pageInfo.isEmpty());
    QCOMPARE(player->evaluate(QStringLiteral("Presentation.page() + '/' + Presentation.step()")),
             QStringLiteral("%1/0").arg(sample.audioPage));

    // A press on the page itself is the next step.
    QTest::mouseClick(input, Qt::LeftButton, Qt::NoModifier, QPoint(700, 550));
    QVERIFY(player->pageInfo.wait(10000));
    QCOMPARE(player->pageInfo.first(), (QList<QVariant>{QString::number(sample.audioPage), QStringLiteral("1")}));
    player->run(QStringLiteral("document.getElementById('%1').loop = false;").arg(sample.audioId));
}

TOLVANE_ENGINE_TEST_MAIN(tst_PresentationRuntime)

#include "tst_presentationruntime.moc"
