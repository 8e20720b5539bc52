/*
 * Tests KLWebDecoratorModel by writing a plugins/index.json description file into temporary
 * folders, loading the model from a sibling index.html path, and checking the records it keeps,
 * the paths it derives and what it logs. LogCatcher installs a message handler for the lifetime of
 * one test so counts of log phrases can be asserted after a load. describe flattens each record
 * into one string, so a whole record list compares in a single QCOMPARE. Symlink tests build links
 * pointing inside and outside the package to check which records pass hasSafePath and that a
 * plugins folder linked elsewhere is not read.
 */
#include "KLWebDecoratorModel.h"
#include "mediasupport/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

// Log lines of the model, caught while a test runs.
QStringList* g_log = nullptr;
// Handler that was active before the catcher installed its own; used both to forward messages and
// to restore it afterwards.
QtMessageHandler g_previous = nullptr;

// Stores every message text while a catcher is live, then passes all but info messages on to the
// previous handler, so info lines are counted but kept off the test output.
void catchMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Null outside a LogCatcher scope, so messages then are not stored anywhere.
    if (g_log != nullptr)
        g_log->append(text);
    if (g_previous != nullptr && type != QtInfoMsg)
        g_previous(type, context, text);
}

// Only one catcher may be live at a time, because both globals are overwritten on construction;
// the destructor restores the handler found then.
struct LogCatcher
{
    QStringList lines;
    LogCatcher()
    {
        // Set before the handler is installed so the very first message already has somewhere to
        // go.
        g_log = &lines;
        g_previous = qInstallMessageHandler(catchMessage);
    }
    ~LogCatcher()
    {
        // The handler is restored before g_log is cleared, so no message reaches catchMessage with
        // a dangling list.
        qInstallMessageHandler(g_previous);
        g_log = nullptr;
    }
    // Counts lines containing part anywhere, case-sensitively; "outside the package" matches
    // however the rest of the line reads.
    int count(const QString& part) const { return lines.filter(part).size(); }
};

// Format is "page/frame x,y,w,h tType id data"; page 2, frame 3 with x..h 1,2,3,4 gives "2/3
// 1,2,3,4 t1 pic /data/img/pic.png", and an empty id leaves two spaces, as in "t0  /a.png". The
// two-argument arg fills %8 and %9 in one pass, so a % in the id is never rescanned as a marker.
QString describe(const KLWebDecoratorItemInfo& info)
{
    return QStringLiteral("%1/%2 %3,%4,%5,%6 t%7 %8 %9")
        .arg(info.page)
        .arg(info.frame)
        .arg(info.x)
        .arg(info.y)
        .arg(info.w)
        .arg(info.h)
        .arg(info.type)
        .arg(info.id, info.data);
}

QStringList describeAll(const QVector<KLWebDecoratorItemInfo>& items)
{
    QStringList out;
    for (const KLWebDecoratorItemInfo& info : items)
        out << describe(info);
    return out;
}

// Wraps the overlay objects in one page entry, page 1 and frame 0 by default; onePage(x, 2, 3)
// yields {"data":[{"page":2,"frame":3,"data":[x]}]}.
QByteArray onePage(const QByteArray& overlays, int page = 1, int frame = 0)
{
    return QByteArray("{\"data\":[{\"page\":") + QByteArray::number(page) + ",\"frame\":" + QByteArray::number(frame) +
           ",\"data\":[" + overlays + "]}]}";
}

} // namespace

class tst_KLWebDecoratorModel : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void missingDescriptionFileLeavesNoRecords();
    void pathsFollowThePagePath_data();
    void pathsFollowThePagePath();
    void secondLoadReplacesTheFirst();
    void getDataMatchesPageAndStep_data();
    void getDataMatchesPageAndStep();
    void symlinksOutOfThePackageAreRefused_data();
    void symlinksOutOfThePackageAreRefused();
    void descriptionFileLinkedOutOfThePackageIsNotRead();
};

void tst_KLWebDecoratorModel::parse_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<int>("refused"); // records kept but never loaded: they lead outside the package
    QTest::addColumn<bool>("parseError");

    QTest::newRow("each kind")
        << onePage(R"({"x":5000,"y":0,"w":5000,"h":10000,"id":"intro","data":"/data/pres/intro.mp4","type":0},
                                           {"x":1,"y":2,"w":3,"h":4,"id":"pic","data":"/data/img/pic.png","type":1},
                                           {"x":10,"y":20,"w":30,"h":40,"id":"anim","data":"/data/img/anim.gif","type":2})",
                   2, 3)
        << QStringList{"2/3 5000,0,5000,10000 t0 intro /data/pres/intro.mp4", "2/3 1,2,3,4 t1 pic /data/img/pic.png",
                       "2/3 10,20,30,40 t2 anim /data/img/anim.gif"}
        << 0 << false;
    // Absent page, frame and record fields all come out as 0 or empty rather than dropping the
    // record.
    QTest::newRow("missing fields read as 0 and empty") << QByteArray(R"({"data":[{"data":[{"data":"/a.png"}]}]})")
                                                        << QStringList{"0/0 0,0,0,0 t0  /a.png"} << 0 << false;
    QTest::newRow("wrong types read as 0 and empty")
        << onePage(R"({"x":"12","y":12.5,"w":null,"h":{},"type":[1],"id":5,"data":"/a.png"})", 1, 0)
        << QStringList{"1/0 0,0,0,0 t0  /a.png"} << 0 << false;
    // 120.5 is not integral, so x reads as 0 while y still reads as 7.
    QTest::newRow("fraction x 120.5 gives 0")
        << onePage(R"({"x":120.5,"y":7,"w":1,"h":1,"id":"a","data":"/a.png","type":1})")
        << QStringList{"1/0 0,7,1,1 t1 a /a.png"} << 0 << false;
    // 2.0 is integral and reads as 2; 1e300 and 3000000000 do not fit an int and read as 0; -3
    // stays negative.
    QTest::newRow("integral float and huge number")
        << onePage(R"({"x":2.0,"y":1e300,"w":-3,"h":3000000000,"id":"a","data":"/a.png","type":1})")
        << QStringList{"1/0 2,0,-3,0 t1 a /a.png"} << 0 << false;
    // A string page and a fractional frame both fall back to 0/0.
    QTest::newRow("page and frame of wrong types")
        << QByteArray(R"({"data":[{"page":"3","frame":1.5,"data":[{"data":"/a.png","type":1}]}]})")
        << QStringList{"0/0 0,0,0,0 t1  /a.png"} << 0 << false;
    QTest::newRow("type 7 is kept") << onePage(R"({"id":"x","data":"/x.bin","type":7})")
                                    << QStringList{"1/0 0,0,0,0 t7 x /x.bin"} << 0 << false;
    // Nothing is merged or deduplicated: three records in file order, the repeated a included.
    QTest::newRow("duplicate page entries keep both in file order")
        << QByteArray(R"({"data":[{"page":1,"frame":0,"data":[{"id":"a","data":"/a.png","type":1}]},
                                 {"page":1,"frame":0,"data":[{"id":"b","data":"/b.png","type":1},{"id":"a","data":"/a.png","type":1}]}]})")
        << QStringList{"1/0 0,0,0,0 t1 a /a.png", "1/0 0,0,0,0 t1 b /b.png", "1/0 0,0,0,0 t1 a /a.png"} << 0 << false;
    QTest::newRow("names with # ? % and blanks")
        << onePage(R"({"id":"a b","data":"/data/pres/a #1?%20 b.mp4","type":0})")
        << QStringList{"1/0 0,0,0,0 t0 a b /data/pres/a #1?%20 b.mp4"} << 0 << false;
    QTest::newRow("root is an array") << QByteArray(R"([{"data":[]}])") << QStringList() << 0 << false;
    QTest::newRow("data is not an array") << QByteArray(R"({"data":{"page":1}})") << QStringList() << 0 << false;
    QTest::newRow("overlays are not an array")
        << QByteArray(R"({"data":[{"page":1,"frame":0,"data":"x"}]})") << QStringList() << 0 << false;
    // The 5 is skipped as a page entry, while the 7 inside a valid entry becomes an empty record
    // whose empty data is refused once.
    QTest::newRow("page entry is not an object")
        << QByteArray(R"({"data":[5,{"page":1,"data":[7]}]})") << QStringList{"1/0 0,0,0,0 t0  "} << 1
        << false; // the 7 reads as an empty record
    // Truncated JSON and an empty file both log a parse error and leave no records.
    QTest::newRow("unreadable JSON") << QByteArray(R"({"data":[{"page":1,)") << QStringList() << 0 << true;
    QTest::newRow("empty file") << QByteArray() << QStringList() << 0 << true;
    // All eleven records are kept, but nine must log "outside the package" and fail hasSafePath;
    // only ok and ok2 pass, so dot and slash are refused too.
    QTest::newRow("hostile paths") << onePage(R"({"id":"ok","data":"/data/ok.png","type":1},
                     {"id":"up","data":"/../secret.png","type":1},
                     {"id":"deep","data":"/data/../../secret.png","type":1},
                     {"id":"abs","data":"//etc/passwd","type":1},
                     {"id":"rel","data":"data/ok.png","type":1},
                     {"id":"empty","data":"","type":1},
                     {"id":"","data":"/data/pres/.mp4","type":0},
                     {"id":"dot","data":"/data/./ok.png","type":1},
                     {"id":"slash","data":"/data/","type":1},
                     {"id":"num","data":7,"type":1},
                     {"id":"ok2","data":"/data/ok..png","type":1})")
                                   // Kept, in file order; only the two inside the package can ever be loaded.
                                   << QStringList{"1/0 0,0,0,0 t1 ok /data/ok.png",
                                                  "1/0 0,0,0,0 t1 up /../secret.png",
                                                  "1/0 0,0,0,0 t1 deep /data/../../secret.png",
                                                  "1/0 0,0,0,0 t1 abs //etc/passwd",
                                                  "1/0 0,0,0,0 t1 rel data/ok.png",
                                                  "1/0 0,0,0,0 t1 empty ",
                                                  "1/0 0,0,0,0 t0  /data/pres/.mp4",
                                                  "1/0 0,0,0,0 t1 dot /data/./ok.png",
                                                  "1/0 0,0,0,0 t1 slash /data/",
                                                  "1/0 0,0,0,0 t1 num ",
                                                  "1/0 0,0,0,0 t1 ok2 /data/ok..png"}
                                   << 9 << false;
}

// Each record's path must equal the folder path plus data unchanged, even for the hostile rows,
// and the count of refusal log lines must equal the number of records failing hasSafePath.
void tst_KLWebDecoratorModel::parse()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, records);
    QFETCH(int, refused);
    QFETCH(bool, parseError);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFileWithFolders(dir.path() + "/plugins/index.json", json));

    // Created before the model so that everything logged during load is captured.
    LogCatcher log;
    KLWebDecoratorModel model;
    model.load(dir.path() + "/index.html");

    QCOMPARE(describeAll(model.getItems()), records);
    for (const KLWebDecoratorItemInfo& info : model.getItems()) {
        QCOMPARE(info.path, dir.path() + info.data);
        QVERIFY(info.webKey.isEmpty());
    }
    // The phrase must match the model's log text character for character, so it is copied as
    // logged.
    QCOMPARE(log.count("load json frome file : " + dir.path() + "/plugins/index.json"), 1);
    QCOMPARE(log.count("json parse error !"), parseError ? 1 : 0);
    QCOMPARE(log.count("outside the package"), refused);
    const auto unsafe = std::count_if(model.getItems().cbegin(), model.getItems().cend(),
                                      [](const KLWebDecoratorItemInfo& info) { return !info.hasSafePath(); });
    QCOMPARE(int(unsafe), refused);
}

// With no description file, both a read error and a parse error are logged and getData finds
// nothing; readTextFromFile on a missing path returns an empty string.
void tst_KLWebDecoratorModel::missingDescriptionFileLeavesNoRecords()
{
    QTemporaryDir dir;
    LogCatcher log;
    KLWebDecoratorModel model;
    model.load(dir.path() + "/index.html");
    QVERIFY(model.getItems().isEmpty());
    QVERIFY(model.getData(0, 0).isEmpty());
    QCOMPARE(log.count("read file error !"), 1);
    QCOMPARE(log.count("json parse error !"), 1);
    QVERIFY(KLWebDecoratorModel::readTextFromFile(dir.path() + "/nothing").isEmpty());
}

// given is the folder as the page path spells it: %20 must decode to a blank, while # and ? are
// taken literally.
void tst_KLWebDecoratorModel::pathsFollowThePagePath_data()
{
    QTest::addColumn<QString>("folder"); // as on disk
    QTest::addColumn<QString>("given");  // folder as written in the page path

    QTest::newRow("plain") << "course"
                           << "course";
    QTest::newRow("%20 in the folder name") << "my course 1"
                                            << "my%20course%201";
    QTest::newRow("# and ? in the folder name") << "c#1?x"
                                                << "c#1?x";
}

// Every derived path must be rooted at the folder on disk, not at the spelling used in the page
// path.
void tst_KLWebDecoratorModel::pathsFollowThePagePath()
{
    QFETCH(QString, folder);
    QFETCH(QString, given);

    QTemporaryDir dir;
    const QString package = dir.path() + "/" + folder;
    QVERIFY(
        writeFileWithFolders(package + "/plugins/index.json", onePage(R"({"id":"a","data":"/data/a.png","type":1})")));

    KLWebDecoratorModel model;
    model.load(dir.path() + "/" + given + "/index.html");
    QCOMPARE(model.getHtmlPath(), package + "/index.html");
    QCOMPARE(model.getCoursewareDir(), package);
    QCOMPARE(model.getPluginsDir(), package + "/plugins");
    QCOMPARE(model.getIndexPath(), package + "/plugins/index.json");
    QCOMPARE(model.getItems().size(), 1);
    QCOMPARE(model.getItems().first().path, package + "/data/a.png");
}

// A later load replaces the earlier records, and a broken file clears them instead of leaving the
// previous set in place.
void tst_KLWebDecoratorModel::secondLoadReplacesTheFirst()
{
    QTemporaryDir one;
    QTemporaryDir two;
    QTemporaryDir broken;
    QVERIFY(
        writeFileWithFolders(one.path() + "/plugins/index.json", onePage(R"({"id":"a","data":"/a.png","type":1})")));
    QVERIFY(
        writeFileWithFolders(two.path() + "/plugins/index.json", onePage(R"({"id":"b","data":"/b.png","type":1})", 2)));
    QVERIFY(writeFileWithFolders(broken.path() + "/plugins/index.json", "{"));

    KLWebDecoratorModel model;
    model.load(one.path() + "/index.html");
    model.load(two.path() + "/index.html");
    QCOMPARE(describeAll(model.getItems()), QStringList{"2/0 0,0,0,0 t1 b /b.png"});
    model.load(broken.path() + "/index.html");
    QVERIFY(model.getItems().isEmpty());
    QVERIFY(model.getData(2, 0).isEmpty());
}

// Page 3, step 1 appears in two separate entries, so a and c must both come back in file order.
void tst_KLWebDecoratorModel::getDataMatchesPageAndStep_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("frame");
    QTest::addColumn<QStringList>("ids");

    QTest::newRow("page 3 step 0 has nothing") << 3 << 0 << QStringList();
    QTest::newRow("page 3 step 1") << 3 << 1 << QStringList{"a", "c"};
    QTest::newRow("page 1 step 1") << 1 << 1 << QStringList{"b"};
    QTest::newRow("unknown page") << 9 << 1 << QStringList();
}

// getData matches on page and frame only; c is returned although its type is 7.
void tst_KLWebDecoratorModel::getDataMatchesPageAndStep()
{
    QFETCH(int, page);
    QFETCH(int, frame);
    QFETCH(QStringList, ids);

    QTemporaryDir dir;
    QVERIFY(writeFileWithFolders(dir.path() + "/plugins/index.json",
                                 R"({"data":[{"page":3,"frame":1,"data":[{"id":"a","data":"/a.png","type":1}]},
                                  {"page":1,"frame":1,"data":[{"id":"b","data":"/b.png","type":1}]},
                                  {"page":3,"frame":1,"data":[{"id":"c","data":"/c.png","type":7}]}]})"));
    KLWebDecoratorModel model;
    model.load(dir.path() + "/index.html");
    QStringList got;
    for (const KLWebDecoratorItemInfo& info : model.getData(page, frame))
        got << info.id;
    QCOMPARE(got, ids);
}

void tst_KLWebDecoratorModel::symlinksOutOfThePackageAreRefused_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("loadable");

    QTest::newRow("folder link out of the package") << "/data/out/secret.png" << false;
    QTest::newRow("file link out of the package") << "/data/secret.png" << false;
    QTest::newRow("missing file under a folder link out") << "/data/out/none.png" << false;
    QTest::newRow("dangling link") << "/data/dangling.png" << false;
    QTest::newRow("link inside the package") << "/data/inside.png" << true;
    QTest::newRow("missing file inside the package") << "/data/none.png" << true;
}

// out links to the outside folder, secret.png to a file there, dangling.png to nothing, and
// inside.png to a file within the package.
void tst_KLWebDecoratorModel::symlinksOutOfThePackageAreRefused()
{
    QFETCH(QString, data);
    QFETCH(bool, loadable);

    QTemporaryDir root;
    const QString package = root.path() + "/package";
    const QString outside = root.path() + "/outside";
    QVERIFY(writeFileWithFolders(outside + "/secret.png", "x"));
    QVERIFY(writeFileWithFolders(package + "/data/real.png", "x"));
    QVERIFY(QFile::link(outside, package + "/data/out"));
    QVERIFY(QFile::link(outside + "/secret.png", package + "/data/secret.png"));
    QVERIFY(QFile::link(root.path() + "/nowhere.png", package + "/data/dangling.png"));
    QVERIFY(QFile::link(package + "/data/real.png", package + "/data/inside.png"));
    QVERIFY(writeFileWithFolders(package + "/plugins/index.json",
                                 onePage(QByteArray(R"({"id":"a","type":1,"data":")") + data.toUtf8() + "\"}")));

    LogCatcher log;
    KLWebDecoratorModel model;
    model.load(package + "/index.html");
    // Kept either way; only a record inside the package is ever loaded.
    QCOMPARE(model.getItems().size(), 1);
    // A missing file inside the package still passes, so the check is about where the path leads,
    // not whether the file exists.
    QCOMPARE(model.getItems().first().hasSafePath(), loadable);
    // A refused record is still returned by getData; only its loading is refused.
    QCOMPARE(model.getData(1, 0).size(), 1);
    QCOMPARE(log.count("outside the package"), loadable ? 0 : 1);
}

// When the plugins folder itself is a link leading outside the package, the description file is
// not read and no records appear.
void tst_KLWebDecoratorModel::descriptionFileLinkedOutOfThePackageIsNotRead()
{
    QTemporaryDir root;
    const QString package = root.path() + "/package";
    QVERIFY(
        writeFileWithFolders(root.path() + "/elsewhere/index.json", onePage(R"({"id":"a","data":"/a.png","type":1})")));
    QVERIFY(QDir().mkpath(package));
    QVERIFY(QFile::link(root.path() + "/elsewhere", package + "/plugins"));

    KLWebDecoratorModel model;
    model.load(package + "/index.html");
    QVERIFY(model.getItems().isEmpty());
}

// Runs the tests without a GUI application object; the model needs only core Qt.
QTEST_GUILESS_MAIN(tst_KLWebDecoratorModel)
#include "tst_klwebdecoratormodel.moc"
