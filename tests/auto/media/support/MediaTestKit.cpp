#include "MediaTestKit.h"

#include "LiveService.h"

#include "RtcStandInSeam.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QMutexLocker>

#include <cmath>

namespace MediaTestKit {

namespace {

// Renders one call as name(arg, arg); a call with no arguments gives name().
QString callText(const RtcStandInSeam::Call& call)
{
    QStringList args;
    for (const std::string& arg : call.args)
        args.append(QString::fromStdString(arg));
    return QStringLiteral("%1(%2)").arg(QString::fromStdString(call.name), args.join(QStringLiteral(", ")));
}

} // namespace

QStringList callTexts(agora::rtc::IRtcEngine* engine, const QStringList& names)
{
    QStringList texts;
    for (const RtcStandInSeam::Call& call : RtcStandInSeam::calls(engine)) {
        if (names.isEmpty() || names.contains(QString::fromStdString(call.name)))
            texts.append(callText(call));
    }
    return texts;
}

QStringList callTextsWithResults(agora::rtc::IRtcEngine* engine)
{
    QStringList texts;
    for (const RtcStandInSeam::Call& call : RtcStandInSeam::calls(engine))
        texts.append(QStringLiteral("%1 -> %2").arg(callText(call)).arg(call.result));
    return texts;
}

// Writes a 44-byte header and then the samples at 8000 Hz. Example: durationMs 250 gives 2000
// samples, a data chunk of 4000 bytes and a RIFF size of 36 + 4000 = 4036. Returns false if the
// file cannot be opened or is written short.
bool writeSineWav(const QString& path, int durationMs)
{
    constexpr int kSampleRate = 8000;
    // The product is widened to 64 bits before the multiply, so long durations cannot overflow
    // int.
    const quint32 samples = quint32(qint64(kSampleRate) * durationMs / 1000);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    // The fmt chunk: 16 bytes long, PCM (1), one channel, 8000 Hz, a byte rate of 16000, a block
    // align of 2 and 16 bits per sample.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(kSampleRate) << quint32(kSampleRate * 2) << quint16(2)
        << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (quint32 i = 0; i < samples; ++i)
        out << qint16(std::lround(20000.0 * std::sin(2.0 * M_PI * 440.0 * i / kSampleRate)));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

LiveServiceFixture::LiveServiceFixture() : m_service(std::make_unique<LiveService>("secret of the media suites"))
{
    m_listening = m_service->listen(0);
    RtcStandInSeam::setServiceUrl(nullptr, m_service->url().toString().toStdString());
}

LiveServiceFixture::~LiveServiceFixture()
{
    m_service->close();
}

bool LiveServiceFixture::isListening() const
{
    return m_listening;
}

QString LiveServiceFixture::channelKey(const QString& channel, quint32 uid) const
{
    // The key is valid for one hour from the moment of the call: its expiry is the current epoch
    // second plus 3600.
    return m_service->tokens().channelKey(QLatin1String(kAppId), channel, uid,
                                          QDateTime::currentSecsSinceEpoch() + 3600);
}

namespace {

// Guards the current capture: a message may come from any thread while a capture ends.
QMutex g_captureMutex;

} // namespace

MessageCapture* MessageCapture::s_current = nullptr;

MessageCapture::MessageCapture() : m_previous(nullptr)
{
    {
        QMutexLocker lock(&g_captureMutex);
        s_current = this;
    }
    // qInstallMessageHandler returns the handler it replaces; the destructor puts that handler
    // back.
    m_previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    {
        QMutexLocker lock(&g_captureMutex);
        s_current = nullptr;
    }
    qInstallMessageHandler(m_previous);
}

void MessageCapture::handler(QtMsgType /*type*/, const QMessageLogContext& /*context*/, const QString& message)
{
    // Holding the mutex means a capture cannot be destroyed between the null check and the append;
    // a message that arrives while no capture exists is dropped.
    QMutexLocker lock(&g_captureMutex);
    if (s_current != nullptr)
        s_current->m_messages.append(message);
}

QStringList MessageCapture::messages() const
{
    // Copies under the mutex, because the handler may append from another thread at the same
    // moment.
    QMutexLocker lock(&g_captureMutex);
    return m_messages;
}

QStringList MessageCapture::containing(const QString& text) const
{
    QStringList found;
    for (const QString& message : messages()) {
        if (message.contains(text))
            found.append(message);
    }
    return found;
}

} // namespace MediaTestKit
