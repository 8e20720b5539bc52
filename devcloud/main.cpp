#include "DataDir.h"
#include "DevcloudLog.h"
#include "DevcloudControl.h"
#include "UnixSignalWatcher.h"

#include "FileService.h"
#include "HttpsServer.h"
#include "LessonRoster.h"
#include "LiveService.h"
#include "SchoolSecrets.h"
#include "SchoolServer.h"
#include "StorageService.h"
#include "WeekRecord.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>
#include <QtDebug>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/resource.h>

namespace {

constexpr qint64 kDefaultValidSecs = 24 * 3600;

int fail(const QString& message)
{
    QTextStream(stderr) << "tolvane-devcloud: " << message << '\n';
    return 2;
}

// Said on the output, where whoever started devcloud reads it, and in the log: programs still open
// from the last start know only its addresses, so they cannot reconnect to a port that changed.
void notePortChange(const char* service, quint16 lastPort, quint16 port)
{
    const QString note = QStringLiteral("the %1 listened on port %2 at the last start with this data folder; "
                                        "that port is in use now, so it listens on port %3 (programs still open "
                                        "from before cannot reconnect; start them again)")
                             .arg(QLatin1String(service))
                             .arg(lastPort)
                             .arg(port);
    std::printf("note: %s\n", qPrintable(note));
    std::fflush(stdout);
    qWarning().noquote() << note;
}

// Raises the soft limit of open descriptors to the hard one: every connection of the live service and of
// the school's server holds one, and the soft default (often 1,024) is a few classes' worth. Returns the
// soft limit in force.
quint64 raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<quint64>::max() : quint64(limit.rlim_cur);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-devcloud"));
    // Every line devcloud logs, from any of its threads, within one bound for the whole process:
    // members and strangers can make the services log a line each, by the thousand.
    DevcloudLog log;

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in of the remote services of Tolvane."));
    parser.addHelpOption();
    const QCommandLineOption livePort(
        QStringLiteral("live-port"),
        QStringLiteral("Port of the live service on 127.0.0.1 (0: the last start's if free, else a free one)."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
                                     QStringLiteral("Folder of devcloud's state, created if missing."),
                                     QStringLiteral("DIR"));
    const QCommandLineOption printToken(QStringLiteral("print-signaling-token"),
                                        QStringLiteral("Print a signalling token and exit."),
                                        QStringLiteral("APPID:ACCOUNT"));
    const QCommandLineOption printKey(QStringLiteral("print-channel-key"),
                                      QStringLiteral("Print a media channel key and exit."),
                                      QStringLiteral("APPID:CHANNEL:UID"));
    const QCommandLineOption validSecs(QStringLiteral("valid-secs"),
                                       QStringLiteral("Lifetime of a printed token or key, in seconds."),
                                       QStringLiteral("S"), QString::number(kDefaultValidSecs));
    const QCommandLineOption httpPort(
        QStringLiteral("http-port"),
        QStringLiteral(
            "Port of the school services (HTTPS) on 127.0.0.1 (0: the last start's if free, else a free one)."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption timeOffset(
        QStringLiteral("time-offset"), QStringLiteral("Seconds added to the clock of every service (may be negative)."),
        QStringLiteral("S"), QStringLiteral("0"));
    const QCommandLineOption writeDeploy(
        QStringLiteral("write-client-deploy"),
        QStringLiteral("Write a client deploy.json pointing at this devcloud once it serves."), QStringLiteral("FILE"));
    const QCommandLineOption downloadRate(
        QStringLiteral("download-rate-limit"),
        QStringLiteral("Bytes per second of each file download (0: no limit), as over a slow link."),
        QStringLiteral("BYTES"), QStringLiteral("0"));
    const QCommandLineOption controlStdin(QStringLiteral("control-stdin"),
                                          QStringLiteral("Take a test's commands on standard input (README)."));
    const QCommandLineOption logFile(
        QStringLiteral("log-file"),
        QStringLiteral("Write the log, and what devcloud prints, to FILE; at 4 MiB it moves to FILE.1 and a new one "
                       "starts."),
        QStringLiteral("FILE"));
    parser.addOptions({livePort, httpPort, dataDir, timeOffset, writeDeploy, printToken, printKey, validSecs,
                       downloadRate, controlStdin, logFile});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(livePort).toUInt(&ok);
    if (!ok || port > 65535)
        return fail(QStringLiteral("--live-port takes a number from 0 to 65535"));
    const uint schoolPort = parser.value(httpPort).toUInt(&ok);
    if (!ok || schoolPort > 65535)
        return fail(QStringLiteral("--http-port takes a number from 0 to 65535"));
    const qint64 lifetime = parser.value(validSecs).toLongLong(&ok);
    if (!ok || lifetime <= 0)
        return fail(QStringLiteral("--valid-secs takes a positive number"));
    const qint64 offsetSecs = parser.value(timeOffset).toLongLong(&ok);
    if (!ok)
        return fail(QStringLiteral("--time-offset takes a number of seconds"));
    const qint64 downloadBytesPerSec = parser.value(downloadRate).toLongLong(&ok);
    if (!ok || downloadBytesPerSec < 0)
        return fail(QStringLiteral("--download-rate-limit takes a number of bytes per second"));

    DataDir data(parser.isSet(dataDir) ? parser.value(dataDir)
                                       : QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    QString error;
    if (!data.prepare(&error))
        return fail(error);
    const QByteArray secret = data.secret(QStringLiteral("live-secret"), &error);
    if (secret.isEmpty())
        return fail(error);
    const LiveTokens tokens(secret);
    const qint64 expiresAtSecs = QDateTime::currentSecsSinceEpoch() + offsetSecs + lifetime;

    if (parser.isSet(printToken)) {
        // The application id has no ':'; the account is everything after the first one.
        const QString value = parser.value(printToken);
        const int colon = value.indexOf(QLatin1Char(':'));
        const QString appId = value.left(colon);
        const QString account = value.mid(colon + 1);
        if (colon < 0 || !LiveTokens::isValidAppId(appId) || account.isEmpty())
            return fail(QStringLiteral("--print-signaling-token takes APPID:ACCOUNT"));
        QTextStream(stdout) << tokens.signalingToken(appId, account, expiresAtSecs) << '\n';
        return 0;
    }
    if (parser.isSet(printKey)) {
        // The channel may hold ':'; the application id is before the first and the uid after the last.
        const QString value = parser.value(printKey);
        const int first = value.indexOf(QLatin1Char(':'));
        const int last = value.lastIndexOf(QLatin1Char(':'));
        const QString appId = value.left(first);
        const QString channel = value.mid(first + 1, last - first - 1);
        const uint uid = value.mid(last + 1).toUInt(&ok);
        if (first < 0 || last == first || !ok || !LiveTokens::isValidAppId(appId) || channel.isEmpty())
            return fail(QStringLiteral("--print-channel-key takes APPID:CHANNEL:UID"));
        QTextStream(stdout) << tokens.channelKey(appId, channel, uid, expiresAtSecs) << '\n';
        return 0;
    }

    // After the printing options, whose answer is the output itself.
    if (parser.isSet(logFile) && !log.openFile(parser.value(logFile), DevcloudLog::kFileBytes,
                                               DevcloudLogFile::StandardStreams::Redirected, &error))
        return fail(error);

    UnixSignalWatcher signalWatcher;
    // Said in the log, so that whoever finds devcloud gone reads what ended it.
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, [](int signalNumber) {
        std::printf("stopping on signal %d (%s)\n", signalNumber, strsignal(signalNumber));
        std::fflush(stdout);
        QCoreApplication::quit();
    });

    // A port not given asks for the one of the last start with this data folder, where it is free, so
    // that programs still open from then reconnect; otherwise any free one.
    const DataDir::Ports lastPorts = data.lastPorts();

    const quint64 descriptors = raiseDescriptorLimit();
    qInfo().noquote() << "open descriptors allowed:" << descriptors;
    LiveService live(secret);
    // Connections that have not logged in leave most descriptors to those that have, and to the school.
    if (descriptors > 0)
        live.setMaxConnectionsBeforeLogin(int(std::min<quint64>(quint64(live.maxConnectionsBeforeLogin()), descriptors / 4)));
    if (offsetSecs != 0)
        live.setClock([offsetSecs] { return QDateTime::currentSecsSinceEpoch() + offsetSecs; });
    const quint16 livePortAsked = port != 0 ? quint16(port) : lastPorts.live;
    bool liveListens = live.listen(livePortAsked);
    if (!liveListens && port == 0 && livePortAsked != 0) {
        liveListens = live.listen(0);
        if (liveListens)
            notePortChange("live service", livePortAsked, live.port());
    }
    if (!liveListens)
        return fail(QStringLiteral("the live service cannot listen on port %1").arg(livePortAsked));

    // The school issues the live service's credentials, so it signs with the same secret.
    // Object storage and Upyun share the school's HTTPS origin and its generated keys. Declared
    // first, so it outlives the server whose routes point at it.
    std::unique_ptr<StorageService> storage;
    SchoolServer school(data.path(), live.tokens());
    school.setTimeOffsetSecs(offsetSecs);
    // In a folder of the user's own, so that it outlives the data folder's removal for a fresh week and
    // spans every data folder of the user.
    const QString weekRecord = WeekRecord::defaultPath();
    if (weekRecord.isEmpty())
        return fail(QStringLiteral("neither XDG_STATE_HOME nor HOME names a folder for the record of lesson ids"));
    school.setWeekRecord(weekRecord);
    school.files().setRateLimit(downloadBytesPerSec);
    school.setExtraRoutes([&storage, &data](httplib::Server& routes, const SchoolSecrets& secrets) {
        StorageSettings settings;
        settings.dataDir = QDir(data.path()).filePath(QStringLiteral("storage"));
        settings.accessKeyId = secrets.ossAccessKeyId;
        settings.accessKeySecret = secrets.ossAccessKeySecret;
        settings.upyunPassword = secrets.upyunOperatorPassword;
        storage = std::make_unique<StorageService>(settings);
        storage->mount(routes);
    });
    // The school's server (the API, downloads and storage) holds at most a third of the descriptors, and
    // the live service leaves them free: neither can take what the other needs.
    HttpsServer::Limits httpsLimits;
    if (descriptors > 0)
        httpsLimits.maxConnections = std::size_t(std::min<quint64>(httpsLimits.maxConnections, descriptors / 3));
    school.setHttpsLimits(httpsLimits);
    live.setDescriptorsForOthers(int(httpsLimits.maxConnections));
    const quint16 schoolPortAsked = schoolPort != 0 ? quint16(schoolPort) : lastPorts.https;
    if (!school.start(schoolPortAsked, &error)) {
        // The last start's port is in use now: any free one, said below.
        if (schoolPort != 0 || schoolPortAsked == 0 || !school.start(0, &error))
            return fail(error);
    }
    if (schoolPort == 0 && lastPorts.https != 0 && school.port() != lastPorts.https)
        notePortChange("school api", lastPorts.https, school.port());
    if (!data.recordPorts({live.port(), school.port()}, &error))
        qWarning().noquote() << error << "(the next start takes new ports)";
    // A lesson's channels admit its teacher, its students and staff only, whatever credentials
    // another account holds.
    live.setMembershipCheck(LessonRoster::checkOf(school));
    // Written before the lines below, so whoever waits for them finds the file complete.
    if (parser.isSet(writeDeploy) && !school.writeClientDeploy(parser.value(writeDeploy), &error))
        return fail(error);

    // Nothing is announced before every service serves: the school's start (certificates, seed data,
    // pictures, the sample package) holds this thread for seconds, and the live service answers no
    // handshake meanwhile. The addresses come first, then one "ready" line that whoever starts
    // devcloud waits for.
    std::printf("live service: %s\n", qPrintable(live.url().toString()));
    std::printf("school api: %s\n", qPrintable(school.baseUrl()));
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_ptr<DevcloudControl> control;
    if (parser.isSet(controlStdin))
        control = std::make_unique<DevcloudControl>(&live);

    const int code = app.exec();
    live.setMembershipCheck({}); // it reads the school, which goes first
    school.stop();
    live.close();
    return code;
}
