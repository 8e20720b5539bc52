#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class LiveService;

namespace agora {
namespace rtc {
class IRtcEngine;
} // namespace rtc
} // namespace agora

// Small pieces the media suites share.
namespace MediaTestKit {

// Letters and digits, as the media service wants.
constexpr const char* kAppId = "tolvaneMedia1";

// The calls the media stand-in recorded for engine, as "name(arg, arg)" (only those named in
// names when it is not empty), oldest first.
QStringList callTexts(agora::rtc::IRtcEngine* engine, const QStringList& names = QStringList());
// The same with the result: "name(arg, arg) -> result".
QStringList callTextsWithResults(agora::rtc::IRtcEngine* engine);

// A mono 16-bit PCM WAV file of a 440 Hz sine lasting durationMs.
bool writeSineWav(const QString& path, int durationMs);

// devcloud's live service in this process on a free loopback port, made the media stand-in's
// service for every engine.
class LiveServiceFixture
{
public:
    LiveServiceFixture();
    ~LiveServiceFixture();

    bool isListening() const;
    LiveService& service() { return *m_service; }
    // A key the service accepts for uid in channel for the next hour.
    QString channelKey(const QString& channel, quint32 uid) const;

private:
    std::unique_ptr<LiveService> m_service;
    bool m_listening = false;
};

// Every Qt message of the process while it exists, from any thread.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();

    QStringList messages() const;
    // The messages that contain text.
    QStringList containing(const QString& text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static MessageCapture* s_current;

    QStringList m_messages;
    QtMessageHandler m_previous;
};

} // namespace MediaTestKit
