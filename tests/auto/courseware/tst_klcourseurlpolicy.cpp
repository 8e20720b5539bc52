/*
 * Checks KLCourseUrlPolicy against a real folder tree made once in a temporary folder: files of
 * the package and html folders, files beside them, and links leading in and out. Each address in
 * the data table has @ replaced by the canonical root before parsing, and is judged twice: once
 * with the package folder given directly and once through a link to it. Further cases cover a
 * missing or unset package, the file system root given as a folder, a package replaced by another,
 * the default html folder and its override, and the bounded log of refusals.
 */
#include "KLCourseUrlPolicy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {
// Messages caught by recordMessage while it is installed in refusalLoggedOncePerAddress; cleared
// before use.
QStringList g_messages;

void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages.append(message);
}

// Each file is written with one byte, because the policy refuses addresses of files that do not
// exist (see the missing file row).
bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}
} // namespace

// The rules for what a courseware page may load, on a real folder tree:
//   root/pkg        the package (template.html, pictures, links in and out)
//   root/html       the program's html folder
//   root/secret.png, root/pkg2, root/outside   everything the page must not reach
class tst_KLCourseUrlPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void judgesAddresses_data();
    void judgesAddresses();
    void withoutPackageOnlyHtmlFolder();
    void rootIsNeverAFolderOfThePage_data();
    void rootIsNeverAFolderOfThePage();
    void newPackageFolderReplacesOld();
    void htmlFolderDefaultsBesideProgram();
    void refusalLoggedOncePerAddress();

private:
    QTemporaryDir dir;
    QString root;
};

void tst_KLCourseUrlPolicy::initTestCase()
{
    QVERIFY(dir.isValid());
    // The canonical path holds no links, so paths built from root match the ones the policy
    // resolves, and packageFolder() can be compared with root + "/pkg2".
    root = QFileInfo(dir.path()).canonicalFilePath();
    for (const char* name : {"pkg/template.html", "pkg/img.png", "pkg/sub/a.png", "pkg/a b#1?.png", "html/player.js",
                             "secret.png", "pkg2/x.png", "outside/y.png"})
        QVERIFY(touch(root + QLatin1Char('/') + QLatin1String(name)));
    QVERIFY(QFile::link(root + "/secret.png", root + "/pkg/link-out.png"));
    QVERIFY(QFile::link(root + "/outside", root + "/pkg/dir-out"));
    QVERIFY(QFile::link(root + "/pkg/img.png", root + "/pkg/link-in.png"));
    // A package folder reached through a link still allows its own files.
    QVERIFY(QFile::link(root + "/pkg", root + "/pkg-link"));
}

void tst_KLCourseUrlPolicy::cleanup()
{
    // Runs after each test function, so an override set in one test never reaches the next.
    KLCourseUrlPolicy::setDefaultHtmlFolderOverride(QString());
}

void tst_KLCourseUrlPolicy::judgesAddresses_data()
{
    QTest::addColumn<QString>("address"); // "@" stands for the root folder
    QTest::addColumn<bool>("allowed");

    QTest::newRow("package file") << "file://@/pkg/img.png" << true;
    QTest::newRow("package page") << "file://@/pkg/template.html" << true;
    QTest::newRow("package subfolder") << "file://@/pkg/sub/a.png" << true;
    // %20, %23 and %3F decode to the space, hash and question mark of "a b#1?.png".
    QTest::newRow("package name with space hash question") << "file://@/pkg/a%20b%231%3F.png" << true;
    // The query and the fragment are not part of the path, so the file is still img.png.
    QTest::newRow("package file with query") << "file://@/pkg/img.png?v=2#top" << true;
    QTest::newRow("html folder file") << "file://@/html/player.js" << true;
    QTest::newRow("link inside package") << "file://@/pkg/link-in.png" << true;
    QTest::newRow("dotdot staying inside") << "file://@/pkg/sub/../img.png" << true;
    QTest::newRow("localhost host") << "file://localhost@/pkg/img.png" << true;
    QTest::newRow("upper-case scheme inside") << "FILE://@/pkg/img.png" << true;

    QTest::newRow("outside file") << "file://@/secret.png" << false;
    QTest::newRow("dotdot out") << "file://@/pkg/../secret.png" << false;
    QTest::newRow("dotdot out of html folder") << "file://@/html/../secret.png" << false;
    // More dotdots than root is deep end at the file system root, so this reaches /etc/passwd.
    QTest::newRow("dotdot to system file") << "file://@/pkg/../../../../../../etc/passwd" << false;
    QTest::newRow("encoded dotdot") << "file://@/pkg/%2e%2e/secret.png" << false;
    QTest::newRow("encoded dotdot upper") << "file://@/pkg/%2E%2E/secret.png" << false;
    // Decoded, the slashes make sub/../../secret.png, which climbs two levels and leaves the
    // package.
    QTest::newRow("encoded slash and dotdot") << "file://@/pkg/sub%2F%2e%2e%2F%2e%2e%2Fsecret.png" << false;
    // The link lies inside the package but points at root/secret.png, and it is refused.
    QTest::newRow("symlink out") << "file://@/pkg/link-out.png" << false;
    QTest::newRow("symlinked folder out") << "file://@/pkg/dir-out/y.png" << false;
    // pkg2 begins with the text pkg, so comparing path prefixes without the trailing slash would
    // let it through.
    QTest::newRow("sibling sharing the prefix") << "file://@/pkg2/x.png" << false;
    QTest::newRow("missing file inside") << "file://@/pkg/none.png" << false;
    QTest::newRow("case changed folder") << "file://@/PKG/img.png" << false;
    QTest::newRow("upper-case scheme outside") << "FILE://@/secret.png" << false;
    // With @ replaced, evil.example becomes the host; an empty host and localhost are allowed
    // above, this one is not.
    QTest::newRow("other host") << "file://evil.example@/pkg/img.png" << false;
    QTest::newRow("system file") << "file:///etc/passwd" << false;
    QTest::newRow("root folder") << "file:///" << false;

    QTest::newRow("http") << "http://127.0.0.1/x.png" << false;
    QTest::newRow("https") << "https://example.com/x.js" << false;
    QTest::newRow("upper-case http") << "HTTP://127.0.0.1/x.png" << false;
    QTest::newRow("ws") << "ws://127.0.0.1:9/" << false;
    QTest::newRow("wss") << "wss://example.com/" << false;
    QTest::newRow("ftp") << "ftp://example.com/x" << false;
    QTest::newRow("chrome internal") << "chrome://settings" << false;
    QTest::newRow("filesystem") << "filesystem:http://example.com/temporary/x" << false;
    QTest::newRow("relative") << "img.png" << false;
    QTest::newRow("empty") << "" << false;

    QTest::newRow("qrc web channel client") << "qrc:///qtwebchannel/qwebchannel.js" << true;
    QTest::newRow("data") << "data:image/png;base64,AAAA" << true;
    QTest::newRow("blob") << "blob:file:///3f1c0f9e-0000-4000-8000-000000000000" << true;
}

void tst_KLCourseUrlPolicy::judgesAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, allowed);

    KLCourseUrlPolicy policy;
    policy.setPackageFolder(root + "/pkg");
    policy.setHtmlFolder(root + "/html");
    // @ is replaced before the text is parsed, so the root path lands in the address's path, or
    // after the host as in the localhost row.
    const QUrl url(QString(address).replace(QLatin1Char('@'), root));
    QCOMPARE(policy.isAllowed(url), allowed);

    // The same answer when the package folder was given through a link to it.
    KLCourseUrlPolicy linked;
    // pkg-link is a link to pkg; equal answers mean a package given through a link allows and
    // refuses the same addresses.
    linked.setPackageFolder(root + "/pkg-link");
    linked.setHtmlFolder(root + "/html");
    QCOMPARE(linked.isAllowed(url), allowed);
}

void tst_KLCourseUrlPolicy::withoutPackageOnlyHtmlFolder()
{
    KLCourseUrlPolicy policy;
    policy.setHtmlFolder(root + "/html");
    QVERIFY(!policy.isAllowed(QUrl::fromLocalFile(root + "/pkg/img.png")));
    QVERIFY(policy.isAllowed(QUrl::fromLocalFile(root + "/html/player.js")));

    // A package folder that does not exist allows nothing either.
    policy.setPackageFolder(root + "/missing");
    QVERIFY(!policy.isAllowed(QUrl::fromLocalFile(root + "/pkg/img.png")));
    QVERIFY(!policy.isAllowed(QUrl::fromLocalFile(root + "/secret.png")));
}

void tst_KLCourseUrlPolicy::rootIsNeverAFolderOfThePage_data()
{
    QTest::addColumn<QString>("folder"); // "@" stands for the root of the fixture tree
    QTest::addColumn<bool>("asHtmlFolder");
    QTest::newRow("root as the package") << "/" << false;
    QTest::newRow("root with two slashes as the package") << "//" << false;
    // A dotdot at the file system root stays there, so this many dotdots from root/pkg resolve to
    // /.
    QTest::newRow("root through dotdot as the package") << "@/pkg/../../../../../../../.." << false;
    QTest::newRow("link to the root as the package") << "@/root-link" << false;
    QTest::newRow("root as the html folder") << "/" << true;
}

void tst_KLCourseUrlPolicy::rootIsNeverAFolderOfThePage()
{
    QFETCH(QString, folder);
    QFETCH(bool, asHtmlFolder);
    // The first row that needs the link makes it; exists follows the link to /, so later rows find
    // it and skip QFile::link, which fails on a name that already exists.
    if (!QFileInfo::exists(root + "/root-link"))
        QVERIFY(QFile::link("/", root + "/root-link"));

    KLCourseUrlPolicy policy;
    const QString given = QString(folder).replace(QLatin1Char('@'), root);
    if (asHtmlFolder)
        policy.setHtmlFolder(given);
    else
        policy.setPackageFolder(given);
    // With / as the folder, every file would lie inside it; none may be allowed, not even the
    // package file.
    for (const QString& file :
         {QStringLiteral("/etc/hostname"), QStringLiteral("/etc/passwd"), root + "/secret.png", root + "/pkg/img.png"})
        QVERIFY2(!policy.isAllowed(QUrl::fromLocalFile(file)), qPrintable(file));
    QVERIFY(!policy.isAllowed(QUrl(QStringLiteral("file:///"))));
}

void tst_KLCourseUrlPolicy::newPackageFolderReplacesOld()
{
    KLCourseUrlPolicy policy;
    policy.setPackageFolder(root + "/pkg");
    QVERIFY(policy.isAllowed(QUrl::fromLocalFile(root + "/pkg/img.png")));
    policy.setPackageFolder(root + "/pkg2");
    QVERIFY(policy.isAllowed(QUrl::fromLocalFile(root + "/pkg2/x.png")));
    QVERIFY(!policy.isAllowed(QUrl::fromLocalFile(root + "/pkg/img.png")));
    // root is canonical, so this holds whether the folder is kept as given or resolved.
    QCOMPARE(policy.packageFolder(), root + "/pkg2");
}

void tst_KLCourseUrlPolicy::htmlFolderDefaultsBesideProgram()
{
    // With no override, the default is the html folder beside the test program, and every new
    // policy starts with it.
    QCOMPARE(KLCourseUrlPolicy::defaultHtmlFolder(), QCoreApplication::applicationDirPath() + "/html");
    QCOMPARE(KLCourseUrlPolicy().htmlFolder(), QCoreApplication::applicationDirPath() + "/html");

    KLCourseUrlPolicy::setDefaultHtmlFolderOverride(root + "/html");
    KLCourseUrlPolicy policy;
    QCOMPARE(policy.htmlFolder(), root + "/html");
    QVERIFY(policy.isAllowed(QUrl::fromLocalFile(root + "/html/player.js")));
}

void tst_KLCourseUrlPolicy::refusalLoggedOncePerAddress()
{
    KLCourseUrlPolicy policy;
    policy.setPackageFolder(root + "/pkg");
    g_messages.clear();
    // The previous handler is restored before any assertion, so only messages from the check calls
    // are recorded.
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    const bool secretFirst = policy.check(QUrl::fromLocalFile(root + "/secret.png"));
    const bool secretAgain = policy.check(QUrl::fromLocalFile(root + "/secret.png"));
    const bool httpFirst = policy.check(QUrl("http://127.0.0.1/x"));
    const bool inside = policy.check(QUrl::fromLocalFile(root + "/pkg/img.png"));
    // Each address here is different, so with a bound of N this adds N + 10 new refusals to the
    // two already logged, and only N messages may be recorded in all.
    for (int i = 0; i < KLCourseUrlPolicy::kMaxLoggedRefusals + 10; ++i)
        policy.check(QUrl(QStringLiteral("http://127.0.0.1/%1").arg(i)));
    qInstallMessageHandler(previous);

    QVERIFY(!secretFirst);
    QVERIFY(!secretAgain);
    QVERIFY(!httpFirst);
    QVERIFY(inside);
    // The first two messages are the first two refusals, in the order they happened.
    QVERIFY(g_messages.size() >= 2);
    QVERIFY(g_messages.at(0).contains("secret.png"));
    QVERIFY(g_messages.at(1).contains("http://127.0.0.1/x"));
    QCOMPARE(g_messages.filter("secret.png").size(), 1);
    // A page making up endless addresses fills the log only up to the bound.
    QCOMPARE(g_messages.size(), KLCourseUrlPolicy::kMaxLoggedRefusals);
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, and the default html folder is found from its
// program folder.
QTEST_GUILESS_MAIN(tst_KLCourseUrlPolicy)
#include "tst_klcourseurlpolicy.moc"
