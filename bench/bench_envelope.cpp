// Class messages through the whole receive path as in class, per core: the signalling copy (own-uid
// check, parse, the log line, membership, duplicate filter, dispatch to the four classroom handlers)
// and the data-stream copy of the same message (parse, sender check, membership, dropped by the
// filter), with the filter at its steady state of 3 s of ids at 1000 messages a second. The
// reference is a bare QJsonDocument parse and serialise of each envelope. Building envelopes is
// compared with the same reference.
//
// Throughput is messages per CPU second of the process (both sides run on the calling thread).
// Log lines are formatted as in class and then discarded, so the figure holds no disk writes.
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "BenchRoom.h"
#include "KLAppConfig.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <utility>
#include <vector>

namespace {

const QString kContent = QStringLiteral(R"({"contentType":"CanDoodle","userId":1001,"enable":true})");
constexpr int kSelf = 1000;   // the own teacher account
constexpr int kSender = 1001; // a student of the room
constexpr int kMessagesPerRound = 20000;

// A classroom handler: accepts its own type only, as the video wall, chat, courseware and window do.
class Handler : public KLAgoraLiveMessageHandler
{
public:
    explicit Handler(QString type) : type(std::move(type)) { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Handler() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString& t) override { return t == type; }
    void onRcv(const QString&, const QVariantMap& content, int sender, int target) override
    {
        benchmark::DoNotOptimize(sum += content.size() + sender + target);
    }
    QString type;
    long sum = 0;
};

// Envelopes with fresh ids, as the student sends them.
std::vector<QString> makeEnvelopes(int count)
{
    std::vector<QString> envelopes;
    envelopes.reserve(count);
    for (int i = 0; i < count; ++i) {
        envelopes.push_back(QString::fromUtf8(
            KLAgoraEnvelope::build("classcontrol", kContent, 0, KLAgoraEnvelope::newMessageId(), kSender)));
    }
    return envelopes;
}

// The receiving side of one class member, kept across rounds like the program's.
class Receiver
{
public:
    Receiver() : wall("classcontrol"), chat("chatcontrol"), courseware("pptcontrol"), window("cmdcontrol")
    {
        KLAppConfig::instance()->getSelfInfo().uid = kSelf;
        bench::setRoom({kSelf, kSender, 1009, 1017, 1025, 1033});
        manager.setClock([this] { return nowMs; });
        // The filter's steady state at 1000 messages a second: the ids of the last 3 s.
        for (const QString& text : makeEnvelopes(3000))
            receive(text);
    }

    // Both copies of one message, 1 ms after the previous one.
    void receive(const QString& text)
    {
        manager.onMessage(text, senderText);
        manager.onChannelMessage(text, senderText);
        ++nowMs;
    }

    long dispatched() const { return wall.sum; }

private:
    Handler wall, chat, courseware, window;
    KLAgoraMessageManager manager;
    qint64 nowMs = 0;
    const QString senderText = QString::number(kSender);
};

bench::Sample receiveRound(Receiver& receiver)
{
    const std::vector<QString> envelopes = makeEnvelopes(kMessagesPerRound);
    const double start = bench::processCpuSeconds();
    for (const QString& text : envelopes)
        receiver.receive(text);
    const double seconds = bench::processCpuSeconds() - start;
    benchmark::DoNotOptimize(receiver.dispatched());
    return {double(kMessagesPerRound), seconds};
}

bench::Sample buildRound()
{
    const double start = bench::processCpuSeconds();
    for (int i = 0; i < kMessagesPerRound; ++i) {
        const QByteArray text =
            KLAgoraEnvelope::build("classcontrol", kContent, 0, KLAgoraEnvelope::newMessageId(), kSender);
        benchmark::DoNotOptimize(text.constData());
    }
    return {double(kMessagesPerRound), bench::processCpuSeconds() - start};
}

bench::Sample bareJsonRound()
{
    const std::vector<QString> envelopes = makeEnvelopes(kMessagesPerRound);
    const double start = bench::processCpuSeconds();
    for (const QString& text : envelopes) {
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        const QByteArray serialised = document.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(serialised.constData());
    }
    return {double(kMessagesPerRound), bench::processCpuSeconds() - start};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(bench::discardLog);
    bench::RatioReport report(argc, argv);
    Receiver receiver;
    // Two parses of every message against one parse and serialise, plus the checks, log line and
    // dispatch: at least a third of the bare rate.
    report.add({"receive path, both copies of each message", "messages per CPU-s", 0.33,
                [&receiver] { return receiveRound(receiver); }, bareJsonRound});
    report.add({"build an envelope with a fresh id", "messages per CPU-s", 0.5, buildRound, bareJsonRound});
    return report.run();
}
