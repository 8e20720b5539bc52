/*
 * Checks the sample courseware zips that CoursewarePackage::ensure writes into a temporary files
 * folder. initTestCase builds them once and unpacks each into unpacked/<title>, so the data-driven
 * tests read the entries, template page, overlay JSON, media and pictures straight from disk. The
 * media and picture checks run ffprobe through probe and skip when it is not installed. Other
 * tests seed a school's materials against the same packages, rebuild a deleted package while the
 * rest stay untouched, and make sure ZipWriter refuses a name already taken by a planted link or
 * FIFO. Every later test reads m_files and the unpacked copies, so initTestCase must succeed
 * first.
 */
#include "CoursewarePackage.h"
#include "NamedFileAdversary.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"
#include "ZipWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <quazip.h>
#include <quazipfile.h>

#include <sys/stat.h>

// Registering these types lets QTest::addColumn and QFETCH carry whole samples and material
// vectors as row data.
Q_DECLARE_METATYPE(CoursewarePackage::Sample)
Q_DECLARE_METATYPE(QVector<SchoolMaterial>)

// The sample courseware packages devcloud makes for its seeded lessons: what each zip holds, its overlay
// description, its media and pictures, and the seeded materials that name them.
class tst_CoursewarePackages : public QObject
{
    Q_OBJECT
private slots:
    // Makes every package and extracts it; a failed QVERIFY here aborts the whole run, since
    // nothing else has files to read.
    void initTestCase();

    void entries_data();
    void entries();
    void overlays_data();
    void overlays();
    void media_data();
    void media();
    void pictures_data();
    void pictures();
    void seededMaterialsNameTheirOwnPackages_data();
    void seededMaterialsNameTheirOwnPackages();
    void aMissingPackageIsMadeAgainAndTheOthersKept();
    void archiveNameTaken_data();
    void archiveNameTaken();

private:
    // One row per sample, named by its title, shared by every test that checks a single package.
    static void samplesTable();
    // Where initTestCase extracted that sample's zip; the path is valid only after initTestCase
    // has run.
    QString unpacked(const QString& title) const { return m_dir.filePath(QStringLiteral("unpacked/") + title); }
    static QByteArray read(const QString& path);
    // Runs ffprobe with JSON output and the given arguments; a timeout or a non-zero exit gives an
    // empty object, so the caller finds no streams and its comparisons fail.
    static QJsonObject probe(const QStringList& args);

    // Owns the whole temporary tree: the made packages, their unpacked copies and the secrets
    // file, removed when the test object is destroyed.
    QTemporaryDir m_dir;
    // The folder the packages are made in, set once by initTestCase.
    QString m_files;
};

QByteArray tst_CoursewarePackages::read(const QString& path)
{
    QFile file(path);
    // An unreadable file reads as empty, so callers fail on comparison instead of on an error
    // path.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject tst_CoursewarePackages::probe(const QStringList& args)
{
    QProcess process;
    process.start(
        QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
        QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-of"), QStringLiteral("json")} +
            args);
    // One minute is allowed for a probe.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QJsonObject();
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

void tst_CoursewarePackages::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_files = m_dir.filePath(QStringLiteral("files"));
    QString error;
    // ensure makes every missing package under m_files and fills error when it cannot.
    QVERIFY2(CoursewarePackage::ensure(m_files, &error), qPrintable(error));
    for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples()) {
        const QString zipPath = QDir(m_files).filePath(sample.relativePath);
        QuaZip zip(zipPath);
        QVERIFY2(zip.open(QuaZip::mdUnzip), qPrintable(zipPath));
        // goToNextFile returns false after the last entry, which ends the walk.
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            QuaZipFile entry(&zip);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            // Entry names keep their folders, so data/pres/<videoId>.mp4 lands under
            // unpacked/<title>/data/pres, and the folder must be made before the file is opened.
            const QString target = QDir(unpacked(sample.title)).filePath(zip.getCurrentFileName());
            QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
            QFile out(target);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(entry.readAll());
        }
    }
}

void tst_CoursewarePackages::samplesTable()
{
    QTest::addColumn<CoursewarePackage::Sample>("sample");
    for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples())
        QTest::newRow(qPrintable(sample.title)) << sample;
}

void tst_CoursewarePackages::entries_data()
{
    samplesTable();
}

void tst_CoursewarePackages::entries()
{
    QFETCH(CoursewarePackage::Sample, sample);
    const QString zipPath = QDir(m_files).filePath(sample.relativePath);

    // The unzip command finds it sound (every CRC checked).
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    // This check runs only where unzip is installed; -tq tests every entry quietly and exits 0
    // only when all are sound.
    if (!unzip.isEmpty()) {
        QProcess test;
        test.start(unzip, {QStringLiteral("-tq"), zipPath});
        QVERIFY(test.waitForFinished(30000));
        QCOMPARE(test.exitCode(), 0);
    }
    QuaZip zip(zipPath);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    // Both lists are sorted so that archive order does not matter, while a duplicated or missing
    // name still breaks the comparison.
    QStringList names = zip.getFileNameList();
    QStringList expected = CoursewarePackage::entryNames(sample);
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    QVERIFY(names.contains(QStringLiteral("template.html")));
    QVERIFY(names.contains(QStringLiteral("plugins/index.json")));
    // The package plays on the program's runtime: it carries none of its own.
    for (const QString& name : names)
        QVERIFY2(!name.startsWith(QLatin1String("presentation.")), qPrintable(name));

    const QString page =
        QString::fromUtf8(read(QDir(unpacked(sample.title)).filePath(QStringLiteral("template.html"))));
    for (const QString& needle :
         {QStringLiteral("<script src=\"qrc:///qtwebchannel/qwebchannel.js\">"),
          QStringLiteral("<script src=\"presentation.js\""),
          QStringLiteral("<link rel=\"stylesheet\" href=\"presentation.css\">"), QStringLiteral("id=\"presentation\"")})
        QVERIFY2(page.contains(needle), qPrintable(needle));
    // lastStep holds one entry per page, so its size is the number of page sections the template
    // must have.
    QCOMPARE(page.count(QStringLiteral("<section class=\"page\">")), sample.lastStep.size());
    // Page media are found by element id under data/pres.
    QVERIFY(page.contains(QStringLiteral("<video id=\"%1\"").arg(sample.videoId)));
    QVERIFY(page.contains(QStringLiteral("src=\"data/pres/%1.mp4\"").arg(sample.videoId)));
    QVERIFY(page.contains(QStringLiteral("<audio id=\"%1\"").arg(sample.audioId)));
    QVERIFY(page.contains(QStringLiteral("src=\"data/pres/%1.mp3\"").arg(sample.audioId)));
    QVERIFY(names.contains(QStringLiteral("data/pres/%1.mp4").arg(sample.videoId)));
    QVERIFY(names.contains(QStringLiteral("data/pres/%1.mp3").arg(sample.audioId)));
    // Every file the page names is in the package.
    const QRegularExpression source(QStringLiteral("src=\"(data/[^\"]+)\""));
    for (auto it = source.globalMatch(page); it.hasNext();) {
        const QString file = it.next().captured(1);
        QVERIFY2(names.contains(file), qPrintable(file));
    }
}

void tst_CoursewarePackages::overlays_data()
{
    samplesTable();
}

void tst_CoursewarePackages::overlays()
{
    QFETCH(CoursewarePackage::Sample, sample);
    const QDir package(unpacked(sample.title));
    QJsonParseError parse;
    const QJsonDocument document =
        QJsonDocument::fromJson(read(package.filePath(QStringLiteral("plugins/index.json"))), &parse);
    QCOMPARE(parse.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonValue pages = document.object().value(QStringLiteral("data"));
    QVERIFY(pages.isArray());

    QSet<int> types;
    for (const QJsonValue& pageValue : pages.toArray()) {
        QVERIFY(pageValue.isObject());
        const QJsonObject pageEntry = pageValue.toObject();
        // Integers, on a page and step the presentation has (pages from 1, steps from 0).
        const QJsonValue pageNumber = pageEntry.value(QStringLiteral("page"));
        const QJsonValue frame = pageEntry.value(QStringLiteral("frame"));
        QVERIFY(pageNumber.isDouble() && frame.isDouble());
        // JSON numbers are doubles, so a value is an integer only if it equals its own toInt();
        // 2.5 compares against 2 and fails.
        QCOMPARE(pageNumber.toDouble(), double(pageNumber.toInt()));
        QCOMPARE(frame.toDouble(), double(frame.toInt()));
        QVERIFY(pageNumber.toInt() >= 1 && pageNumber.toInt() <= sample.lastStep.size());
        // Pages count from 1 while lastStep indexes from 0, hence the minus one; the previous
        // check has already returned on an out-of-range page, so at() stays in bounds.
        QVERIFY(frame.toInt() >= 0 && frame.toInt() <= sample.lastStep.at(pageNumber.toInt() - 1));
        QVERIFY(pageEntry.value(QStringLiteral("data")).isArray());
        for (const QJsonValue& overlayValue : pageEntry.value(QStringLiteral("data")).toArray()) {
            const QJsonObject overlay = overlayValue.toObject();
            const QString id = overlay.value(QStringLiteral("id")).toString();
            const QString data = overlay.value(QStringLiteral("data")).toString();
            QVERIFY2(!id.isEmpty(), qPrintable(QJsonDocument(overlay).toJson()));
            // Each geometry and type field must be an integral JSON number, and the failing key is
            // named in the message.
            for (const char* key : {"x", "y", "w", "h", "type"}) {
                const QJsonValue value = overlay.value(QLatin1String(key));
                QVERIFY2(value.isDouble() && value.toDouble() == double(value.toInt()), key);
            }
            const int x = overlay.value(QStringLiteral("x")).toInt(), y = overlay.value(QStringLiteral("y")).toInt();
            const int w = overlay.value(QStringLiteral("w")).toInt(), h = overlay.value(QStringLiteral("h")).toInt();
            // Coordinates are on a 0 to 10000 scale, and a box must fit inside it: x 9000 with w
            // 1500 reaches 10500 and fails.
            QVERIFY(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 10000 && y + h <= 10000);
            // Relative to the package folder, beginning with "/", and in the package.
            QVERIFY2(data.startsWith(QLatin1Char('/')), qPrintable(data));
            // Because data begins with "/", appending it to the package path names a file inside
            // the unpacked folder.
            QVERIFY2(QFileInfo(package.path() + data).isFile(), qPrintable(data));
            const int type = overlay.value(QStringLiteral("type")).toInt();
            types.insert(type);
            switch (type) {
            case 0: // a video's id is its media file's base name
                QCOMPARE(data, QStringLiteral("/data/pres/%1.mp4").arg(id));
                break;
            case 1: QVERIFY2(data.endsWith(QLatin1String(".png")), qPrintable(data)); break;
            case 2: QVERIFY2(data.endsWith(QLatin1String(".gif")), qPrintable(data)); break;
            default: QFAIL(qPrintable(QStringLiteral("overlay type %1").arg(type)));
            }
        }
    }
    // Each package must use all three overlay types, not merely allow them.
    QCOMPARE(types, (QSet<int>{0, 1, 2}));
}

void tst_CoursewarePackages::media_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("codecs");
    QTest::addColumn<double>("minSeconds");
    for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples()) {
        const QDir package(unpacked(sample.title));
        // Rows for the main video and main audio, then one row for every other mp4 in data/pres,
        // which may be shorter (1.5 s instead of 2.5 s).
        QTest::newRow(qPrintable(sample.videoId))
            << package.filePath(QStringLiteral("data/pres/%1.mp4").arg(sample.videoId))
            << QStringList{QStringLiteral("aac"), QStringLiteral("h264")} << 2.5;
        QTest::newRow(qPrintable(sample.audioId))
            << package.filePath(QStringLiteral("data/pres/%1.mp3").arg(sample.audioId))
            << QStringList{QStringLiteral("mp3")} << 2.0;
        for (const QFileInfo& clip :
             QDir(package.filePath(QStringLiteral("data/pres"))).entryInfoList({QStringLiteral("*.mp4")})) {
            // The main video already has its own row.
            if (clip.completeBaseName() != sample.videoId)
                QTest::newRow(qPrintable(clip.completeBaseName()))
                    << clip.filePath() << QStringList{QStringLiteral("aac"), QStringLiteral("h264")} << 1.5;
        }
    }
}

void tst_CoursewarePackages::media()
{
    QFETCH(QString, path);
    QFETCH(QStringList, codecs);
    QFETCH(double, minSeconds);
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        QSKIP("ffprobe is not installed");
    const QJsonObject info = probe(
        {QStringLiteral("-show_entries"), QStringLiteral("stream=codec_name,width,height:format=duration"), path});
    QStringList found;
    for (const QJsonValue& value : info.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        found.append(stream.value(QStringLiteral("codec_name")).toString());
        // Only video streams report a width, and every one of them must be 320 by 240.
        if (stream.contains(QStringLiteral("width"))) {
            QCOMPARE(stream.value(QStringLiteral("width")).toInt(), 320);
            QCOMPARE(stream.value(QStringLiteral("height")).toInt(), 240);
        }
    }
    // Expected codec lists are written in sorted order (aac before h264), so the found names are
    // sorted to match whatever order the streams come in.
    found.sort();
    QCOMPARE(found, codecs);
    // Short: a few seconds.
    const double seconds =
        info.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    // Every clip must be between its row's minimum and 3.5 seconds.
    QVERIFY2(seconds >= minSeconds && seconds <= 3.5, qPrintable(QString::number(seconds)));
}

void tst_CoursewarePackages::pictures_data()
{
    QTest::addColumn<QString>("path");
    for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples()) {
        const QDir pictures(QDir(unpacked(sample.title)).filePath(QStringLiteral("data/pic")));
        const QFileInfoList files = pictures.entryInfoList(QDir::Files, QDir::Name);
        // Each package must hold exactly two pictures; this is checked while the rows are built.
        QCOMPARE(files.size(), 2);
        for (const QFileInfo& file : files)
            QTest::newRow(qPrintable(file.fileName())) << file.filePath();
    }
}

void tst_CoursewarePackages::pictures()
{
    QFETCH(QString, path);
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        QSKIP("ffprobe is not installed");
    const bool still = path.endsWith(QLatin1String(".png"));
    QVERIFY2(still || path.endsWith(QLatin1String(".gif")), qPrintable(path));
    // The leading bytes must be the 8-byte PNG signature or the 6-byte GIF89a header, whichever
    // the extension claims.
    QCOMPARE(read(path).left(still ? 8 : 6), still ? QByteArray("\x89PNG\r\n\x1a\n") : QByteArray("GIF89a"));
    // -count_frames makes ffprobe decode the file and report nb_read_frames, which arrives as a
    // string.
    const QJsonObject info = probe({QStringLiteral("-count_frames"), QStringLiteral("-show_entries"),
                                    QStringLiteral("stream=codec_name,width,height,pix_fmt,nb_read_frames"), path});
    const QJsonObject stream = info.value(QStringLiteral("streams")).toArray().first().toObject();
    QCOMPARE(stream.value(QStringLiteral("codec_name")).toString(),
             still ? QStringLiteral("png") : QStringLiteral("gif"));
    QVERIFY(stream.value(QStringLiteral("width")).toInt() >= 100);
    // Pictures must be square.
    QCOMPARE(stream.value(QStringLiteral("height")).toInt(), stream.value(QStringLiteral("width")).toInt());
    const int frames = stream.value(QStringLiteral("nb_read_frames")).toString().toInt();
    if (still) {
        // Drawn over a see-through background, so it lies on the page as a shape.
        QCOMPARE(stream.value(QStringLiteral("pix_fmt")).toString(), QStringLiteral("rgba"));
        QCOMPARE(frames, 1);
    } else {
        // Animated: several frames.
        QVERIFY2(frames >= 4, qPrintable(QString::number(frames)));
    }
}

void tst_CoursewarePackages::seededMaterialsNameTheirOwnPackages_data()
{
    QTest::addColumn<QVector<SchoolMaterial>>("stored");
    QTest::addColumn<bool>("seeded");
    // A school with no materials gets the seeded ones.
    QTest::newRow("new school") << QVector<SchoolMaterial>() << true;
    // Materials of the school's own are left alone.
    QTest::newRow("packages of its own") << QVector<SchoolMaterial>{{501, QStringLiteral("Mine.zip"),
                                                                     QStringLiteral("courseware/mine.zip")}}
                                         << false;
    // A data folder from before each lesson had its own package.
    const QString shared = QStringLiteral("courseware/sample-lesson.zip");
    // All three rows point at one shared package; seeding must replace them with three materials,
    // each naming its own lesson's package.
    QTest::newRow("one shared package") << QVector<SchoolMaterial>{{501, QStringLiteral("Greetings.zip"), shared},
                                                                   {502, QStringLiteral("Colours.zip"), shared},
                                                                   {503, QStringLiteral("Animals.zip"), shared}}
                                        << true;
}

void tst_CoursewarePackages::seededMaterialsNameTheirOwnPackages()
{
    QFETCH(QVector<SchoolMaterial>, stored);
    QFETCH(bool, seeded);
    SchoolSecrets secrets;
    QString error;
    // seedSchool needs the account secrets, which ensure loads from, or creates in, the temporary
    // folder.
    QVERIFY2(SchoolSecrets::ensure(m_dir.filePath(QStringLiteral("secrets.json")), SchoolSeed::accountNames(), &secrets,
                                   &error),
             qPrintable(error));
    SchoolData data;
    data.materials = stored;
    SchoolSeed::seedSchool(&data, secrets);
    // When nothing should be seeded, every stored material must come back unchanged and in the
    // same order, compared by its JSON form.
    if (!seeded) {
        QCOMPARE(data.materials.size(), stored.size());
        for (int i = 0; i < stored.size(); ++i)
            QCOMPARE(data.materials.at(i).toJson(), stored.at(i).toJson());
        return;
    }
    // Seeding leaves exactly three materials.
    QCOMPARE(data.materials.size(), 3);
    QSet<QString> packages;
    for (const SchoolMaterial& material : data.materials) {
        QVERIFY2(QFileInfo(QDir(m_files).filePath(material.relativePath)).isFile(), qPrintable(material.relativePath));
        // The material is named after the lesson its package teaches.
        const QString title = QFileInfo(material.fileName).completeBaseName();
        bool found = false;
        for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples())
            found = found || (sample.title == title && sample.relativePath == material.relativePath);
        QVERIFY2(found, qPrintable(material.fileName + QLatin1Char(' ') + material.relativePath));
        packages.insert(material.relativePath);
    }
    // As many distinct package paths as materials means no two materials share a package.
    QCOMPARE(packages.size(), data.materials.size());
}

void tst_CoursewarePackages::archiveNameTaken_data()
{
    // The rows and their planted column come from NamedFileAdversary.
    NamedFileAdversary::addWrittenNameRows();
}

// A package is written by its name in a work folder: never through a link standing there (its target
// neither made nor written), never into a FIFO, which would hold devcloud's start.
void tst_CoursewarePackages::archiveNameTaken()
{
    QFETCH(QString, planted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath("package.zip");
    const QString outside = dir.filePath("outside");
    const QByteArray outsideBytes(300, 'o');
    // An empty string means the planted object was put in place at the package name.
    QCOMPARE(NamedFileAdversary::placeAtWrittenName(planted, name, outside, outsideBytes), QString());

    ZipWriter zip(name);
    // All three calls are made, and their results kept, so that the file checks below run before
    // any of them is judged.
    const bool opened = zip.open();
    const bool added = zip.addFile(QStringLiteral("template.html"), "<html></html>", ZipWriter::Method::Store);
    const bool closed = zip.close();
    // For the link row, the outside target must keep its 300 bytes; for the other rows, the target
    // must never have been created.
    if (planted == "link") {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), outsideBytes);
    } else {
        QVERIFY(!QFileInfo::exists(outside));
    }
    // Opening, adding and closing must each report failure.
    QVERIFY(!opened && !added && !closed);
}

void tst_CoursewarePackages::aMissingPackageIsMadeAgainAndTheOthersKept()
{
    const QVector<CoursewarePackage::Sample> samples = CoursewarePackage::samples();
    // The first package is kept and the last is deleted, so ensure must notice only the missing
    // one.
    const QString kept = QDir(m_files).filePath(samples.first().relativePath);
    const QString removed = QDir(m_files).filePath(samples.last().relativePath);
    // The timestamp and bytes taken before the rebuild prove later that ensure did not rewrite the
    // kept package.
    const QDateTime keptTime = QFileInfo(kept).lastModified();
    const QByteArray keptBytes = read(kept);
    QVERIFY(QFile::remove(removed));

    QString error;
    QVERIFY2(CoursewarePackage::ensure(m_files, &error), qPrintable(error));
    QVERIFY(QFileInfo(removed).isFile());
    QuaZip zip(removed);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    // The remade package must have exactly as many entries as the sample lists.
    QCOMPARE(zip.getEntriesCount(), CoursewarePackage::entryNames(samples.last()).size());
    QCOMPARE(QFileInfo(kept).lastModified(), keptTime);
    QCOMPARE(read(kept), keptBytes);
    // No work folder is left behind.
    QCOMPARE(QDir(m_files).entryList({QStringLiteral(".work-*")}, QDir::AllEntries | QDir::Hidden), QStringList());
}

// The tests need no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(tst_CoursewarePackages)
#include "tst_coursewarepackages.moc"
