// Class messages through the whole receive path as in class, per core: the signalling copy (own-uid
// check, the sender's budget, parse, the traffic count, membership, role policy, duplicate filter,
// dispatch to the four classroom handlers) and the data-stream copy of the same message (the budget,
// parse, sender check, membership, role policy, dropped by the filter), with the filter at its steady
// state at 1000 messages a second (as many ids as it keeps). The messages are what a student sends the teacher in
// class and the teacher's side accepts: hand-ups and chat lines, each reaching its handler. The
// program's own logger writes the traffic log's lines into app.log of a scratch folder, as in class
// (without the echo on standard output).
//
// The stream comes from one sender at 1000 messages a second, far beyond the budget the program
// allows a sender (KLAgoraSenderBudget), which would drop most of it unread: the dispatch rows lift the
// budget, and the budget's own drop path is a row of its own, a message refused over the budget against
// one accepted, both copies of each.
//
// The goal is the receive path's own rate: 100000 messages per CPU second of the process (both sides
// run on the calling thread). The reference, a bare QJsonDocument parse and serialise of each
// envelope, is printed beside it. Building envelopes is compared with the same reference.
#include "BenchRoom.h"
#include "BenchTools.h"
#include "KLAgoraDuplicateFilter.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAppConfig.h"
#include "KLLogger.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace {

// What a student sends in class, in turns: a hand-up about itself and a chat line.
const QString kHandUp = QStringLiteral(R"({"contentType":"HandUp","userId":1001,"open":1})");
const QString kChatLine = QStringLiteral(R"({"userId":1001,"content":"Teacher, may I read the next sentence aloud?"})");
constexpr int kSelf = 1000;   // the own teacher account
constexpr int kSender = 1001; // a student of the room
constexpr int kMessagesPerRound = 20000;
constexpr double kGoalMessagesPerCpuSecond = 100000;
// The ids the duplicate filter holds at 1000 messages a second, one a millisecond.
constexpr int kFilterSteadyIds =
    int(std::min<qint64>(KLAgoraDuplicateFilter::kKeepMs, KLAgoraDuplicateFilter::kMaxIds));
// A budget no stream of a run reaches (about 10^6 messages at once, refilled at 10^6 a second).
constexpr int kLiftedBudget = 1000000;
// A refused message is looked up in its sender's bucket and counted, nothing more: the goal is a tenth of
// what an accepted one costs at most, so a member over its budget costs the class little.
constexpr double kGoalRefusedOverAccepted = 10.0;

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
        ++calls;
    }
    QString type;
    long sum = 0;
    long calls = 0;
};

// Envelopes with fresh ids, as the student sends them: hand-ups and chat lines in turns.
std::vector<QString> makeEnvelopes(int count)
{
    std::vector<QString> envelopes;
    envelopes.reserve(count);
    for (int i = 0; i < count; ++i) {
        const bool handUp = i % 2 == 0;
        envelopes.push_back(QString::fromUtf8(KLAgoraEnvelope::build(handUp ? "classcontrol" : "chatcontrol",
                                                                     handUp ? kHandUp : kChatLine, 0,
                                                                     KLAgoraEnvelope::newMessageId(), kSender)));
    }
    return envelopes;
}

// The receiving side of one class member, kept across rounds like the program's: one receive path with
// the sender's budget lifted, and one on which the sender has spent its budget.
class Receiver
{
public:
    Receiver() : wall("classcontrol"), chat("chatcontrol"), courseware("pptcontrol"), window("cmdcontrol")
    {
        KLAppConfig::instance()->getSelfInfo().uid = kSelf;
        bench::setRoom({kSelf, kSender, 1009, 1017, 1025, 1033});
        manager.setClock([this] { return nowMs; });
        manager.setSenderBudget(kLiftedBudget, kLiftedBudget);
        // One message at once and never another: everything after the first is over the budget.
        spent.setClock([this] { return spentNowMs; });
        spent.setSenderBudget(0, 1);
        refuse(makeEnvelopes(1).front());
        // The filter's steady state at 1000 messages a second: as many ids as it keeps.
        for (const QString& text : makeEnvelopes(kFilterSteadyIds))
            receive(text);
    }

    // Both copies of one message, 1 ms after the previous one.
    void receive(const QString& text)
    {
        manager.onMessage(text, senderText);
        manager.onChannelMessage(text, senderText);
        ++nowMs;
    }

    // Both copies of one message of the sender that spent its budget, 1 ms after the previous one.
    void refuse(const QString& text)
    {
        spent.onMessage(text, senderText);
        spent.onChannelMessage(text, senderText);
        ++spentNowMs;
    }

    // Messages handed to the handlers so far.
    long dispatched() const { return wall.calls + chat.calls + courseware.calls + window.calls; }

private:
    Handler wall, chat, courseware, window;
    KLAgoraMessageManager manager;
    KLAgoraMessageManager spent;
    qint64 nowMs = 0;
    qint64 spentNowMs = 0;
    const QString senderText = QString::number(kSender);
};

bench::Sample receiveRound(Receiver& receiver)
{
    const std::vector<QString> envelopes = makeEnvelopes(kMessagesPerRound);
    const long before = receiver.dispatched();
    const double start = bench::processCpuSeconds();
    for (const QString& text : envelopes)
        receiver.receive(text);
    const double seconds = bench::processCpuSeconds() - start;
    // Every message reached its handler once: neither refused nor taken for a duplicate.
    if (receiver.dispatched() - before != long(kMessagesPerRound)) {
        std::fprintf(stderr, "bench_envelope: not every message was dispatched once\n");
        return {};
    }
    return {double(kMessagesPerRound), seconds};
}

bench::Sample refuseRound(Receiver& receiver)
{
    const std::vector<QString> envelopes = makeEnvelopes(kMessagesPerRound);
    const long before = receiver.dispatched();
    const double start = bench::processCpuSeconds();
    for (const QString& text : envelopes)
        receiver.refuse(text);
    const double seconds = bench::processCpuSeconds() - start;
    // Every message was refused: none reached a handler.
    if (receiver.dispatched() != before) {
        std::fprintf(stderr, "bench_envelope: a message over the budget was dispatched\n");
        return {};
    }
    return {double(kMessagesPerRound), seconds};
}

bench::Sample buildRound()
{
    const double start = bench::processCpuSeconds();
    for (int i = 0; i < kMessagesPerRound; ++i) {
        const QByteArray text =
            KLAgoraEnvelope::build("classcontrol", kHandUp, 0, KLAgoraEnvelope::newMessageId(), kSender);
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
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    logger->init(bench::workDir().filePath(QStringLiteral("log")));
    bench::RatioReport report(argc, argv);
    Receiver receiver;
    bench::Comparison receive{"receive path with the program's logger, both copies of each message",
                              "messages per CPU-s", 0.0, [&receiver] { return receiveRound(receiver); }, bareJsonRound};
    receive.oursAtLeast = kGoalMessagesPerCpuSecond;
    report.add(receive);
    report.add({"a message over the sender's budget against one accepted, both copies of each", "messages per CPU-s",
                kGoalRefusedOverAccepted, [&receiver] { return refuseRound(receiver); },
                [&receiver] { return receiveRound(receiver); }});
    report.add({"build an envelope with a fresh id", "messages per CPU-s", 0.5, buildRound, bareJsonRound});
    const int status = report.run();
    logger->unInit();
    return status;
}
