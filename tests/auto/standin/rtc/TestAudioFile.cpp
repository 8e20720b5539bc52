/*
 * Builds audio files for tests in two ways. A WAV sine is written directly in memory. The other
 * formats come from an ffmpeg executable found on the PATH, run with lavfi sources. ffmpegOutput
 * captures what ffmpeg writes to a pipe, and the FLAC writer splices that stream: it keeps the
 * header once and repeats the frame data to lengthen the file cheaply. Every function returns
 * false, or empty, when ffmpeg is missing, fails, times out or a write is short.
 */
#include "TestAudioFile.h"

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>

bool TestAudioFile::writeSineWav(const QString& path, int durationMs, int sampleRate)
{
    // Computed in 64 bits before dividing; e.g. 1000 ms at 8000 Hz gives 8000 samples.
    const qint32 samples = qint32(qint64(sampleRate) * durationMs / 1000);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // Two bytes per mono 16-bit sample, so 8000 samples make 16000 data bytes.
    const quint32 dataBytes = quint32(samples) * 2;
    out.writeRawData("RIFF", 4);
    // RIFF size counts everything after this field: the 36 header bytes that follow plus the data,
    // e.g. 16036.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    // The fmt chunk for PCM with one channel, 16 bits, 2-byte blocks and a byte rate of
    // sampleRate*2.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(sampleRate) << quint32(sampleRate * 2) << quint16(2)
        << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    // A 440 Hz tone at amplitude 20000, inside the 16-bit range of ±32767.
    for (qint32 i = 0; i < samples; ++i)
        out << qint16(std::lround(20000.0 * std::sin(2.0 * M_PI * 440.0 * i / sampleRate)));
    QFile file(path);
    // The whole file is built in memory first, so a short write fails the call instead of leaving
    // a partial header unnoticed.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool TestAudioFile::writeSineMp3(const QString& path, int durationMs)
{
    // Looked up on the PATH; an absent ffmpeg gives false rather than a process error.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return false;
    QProcess process;
    // -y overwrites an existing file, and the container comes from the path's extension. The
    // duration is in seconds, e.g. 1500 ms gives 1.5.
    process.start(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                           QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(durationMs / 1000.0),
                           QStringLiteral("-ac"), QStringLiteral("1"), path});
    // Waits at most 30 s. A crash or a nonzero exit code counts as failure.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray TestAudioFile::ffmpegOutput(const QStringList& args)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return QByteArray();
    QProcess process;
    // ffmpeg's errors go to the test's own stderr, while standard output is kept for the caller.
    // -nostdin keeps ffmpeg from waiting on input.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(ffmpeg,
                  QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin")} + args);
    // Any failure yields an empty array, which callers treat as failure.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

bool TestAudioFile::writeLengthlessFlac(const QString& path, const QString& source, double seconds, int times,
                                        const QStringList& codecOptions)
{
    const QByteArray once = ffmpegOutput(
        QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source, QStringLiteral("-t"),
                    QString::number(seconds), QStringLiteral("-c:a"), QStringLiteral("flac")} +
        codecOptions + QStringList{QStringLiteral("-f"), QStringLiteral("flac"), QStringLiteral("pipe:")});
    // "fLaC", then metadata blocks (a flag byte, whose top bit marks the last, and a 24-bit size), then
    // the frames.
    if (!once.startsWith("fLaC"))
        return false;
    // Metadata starts right after the four-byte magic.
    int at = 4;
    for (bool last = false; !last;) {
        // A block header that does not fit means a truncated stream, and the file is not written.
        if (at + 4 > once.size())
            return false;
        const auto byte = [&once](int i) { return int(quint8(once.at(i))); };
        last = (byte(at) & 0x80) != 0;
        // Skips the four header bytes plus the block size. For a 34-byte first block, at goes from
        // 4 to 42.
        at += 4 + (byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
    }
    // A stream with no frame data after the last metadata block cannot be repeated, so it counts
    // as failure.
    if (at >= once.size())
        return false;
    const QByteArray frames = once.mid(at);
    QFile file(path);
    // The header goes out once; only the frames repeat below.
    if (!file.open(QIODevice::WriteOnly) || file.write(once.left(at)) != at)
        return false;
    // times 0 leaves a header with no frames, and the call still returns true.
    for (int i = 0; i < times; ++i) {
        if (file.write(frames) != frames.size())
            return false;
    }
    return true;
}

bool TestAudioFile::writeUntimedNut(const QString& path, const QString& source, double seconds)
{
    // With the index switched off, the file carries no index.
    const QByteArray bytes = ffmpegOutput(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source, QStringLiteral("-t"),
         QString::number(seconds), QStringLiteral("-c:a"), QStringLiteral("wavpack"), QStringLiteral("-write_index"),
         QStringLiteral("0"), QStringLiteral("-f"), QStringLiteral("nut"), QStringLiteral("pipe:")});
    QFile file(path);
    // An empty capture means ffmpeg failed, and the file is then not created at all.
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
