// The teacher's page reaching a student's courseware pane: "pptcontrol" 0 envelopes received on the
// signalling path (own-uid check, the sender's budget, parse, the traffic count, membership and role
// checks, duplicate filter, dispatch) go through the pane's handler to its page view's gotoPageFrame, on
// a page view without a web engine. The reference is the same envelopes through the same path to a
// trivial handler of "pptcontrol", so the ratio is what the pane itself adds to the bare dispatch.
// The teacher sends them at 1000 a second, far beyond the budget the program allows one sender, which
// would drop most of them unread: the budget is lifted here (bench_envelope measures its drop path).
//
// Throughput is messages per CPU second of the process (everything runs on the calling thread). Log
// lines go through the program's logger into app.log of a scratch folder, as in class, on both sides;
// its echo on standard output is off.
#include "BenchRoom.h"
#include "BenchTools.h"
#include "KLAgoraDuplicateFilter.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAppConfig.h"
#include "KLCoursewareView.h"
#include "KLLogger.h"
#include "KLWebViewBase.h"
#include "RatioReport.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kTeacher = 1000; // the room's teacher, who sends the pages
constexpr int kSelf = 1001;    // the own student account
constexpr int kMessagesPerRound = 20000;
constexpr int kPages = 12;
constexpr int kSteps = 4;
// The ids the duplicate filter holds at 1000 messages a second, one a millisecond.
constexpr int kFilterSteadyIds =
    int(std::min<qint64>(KLAgoraDuplicateFilter::kKeepMs, KLAgoraDuplicateFilter::kMaxIds));
// A budget no stream of a run reaches (about 10^6 messages at once, refilled at 10^6 a second).
constexpr int kLiftedBudget = 1000000;

// A page view without a web engine: takes the navigation and counts it.
class CountingPageView : public KLWebViewBase
{
public:
    explicit CountingPageView(QWidget* parent) : KLWebViewBase(parent) {}

    void loadUrl(const QString& value) override { url = value; }
    void reload() override {}
    void gotoPrev() override {}
    void gotoNext() override {}
    void gotoPageFrame(int page, int frame) override
    {
        ++calls;
        benchmark::DoNotOptimize(sum += page * kSteps + frame);
    }
    void runJs(const QString&) override {}
    int getCurPage() override { return 0; }
    int getCurFrame() override { return 0; }
    int getTotalPage() override { return 0; }
    QString getUrl() override { return url; }

    static long calls;
    static long sum;
    QString url;
};

long CountingPageView::calls = 0;
long CountingPageView::sum = 0;

// The bare dispatch's end: a handler of the same type that only reads what the pane reads.
class TrivialHandler : public KLAgoraLiveMessageHandler
{
public:
    TrivialHandler() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~TrivialHandler() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString& type) override { return type == QLatin1String("pptcontrol"); }
    void onRcv(const QString&, const QVariantMap& content, int, int) override
    {
        if (content.value("actionType").toInt() == 0) {
            ++calls;
            benchmark::DoNotOptimize(sum += content.value("pageId").toInt() * kSteps + content.value("step").toInt());
        }
    }
    long calls = 0;
    long sum = 0;
};

// The teacher's page announcements with fresh ids, walking through the pages and steps.
std::vector<QString> makeEnvelopes(int count)
{
    std::vector<QString> envelopes;
    envelopes.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int page = 1 + (i / kSteps) % kPages;
        const int step = i % kSteps;
        const QJsonObject content{{"actionType", 0},
                                  {"pageId", page},
                                  {"step", step},
                                  {"content", QString("Presentation.JumpToAnim(%1,%2,1);").arg(step).arg(page)}};
        envelopes.push_back(QString::fromUtf8(KLAgoraEnvelope::build(
            "pptcontrol", QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact)), 0,
            KLAgoraEnvelope::newMessageId(), kTeacher)));
    }
    return envelopes;
}

// The receiving side of one student, kept across rounds like the program's.
class Receiver
{
public:
    Receiver()
    {
        KLAppUserInfo self;
        self.uid = kSelf;
        self.role = kSelf % 8;
        self.id = kSelf / 8;
        KLAppConfig::instance()->setSelfInfo(self);
        bench::setRoom({kTeacher, kSelf, 1009, 1017, 1025, 1033});
        manager.setClock([this] { return nowMs; });
        manager.setSenderBudget(kLiftedBudget, kLiftedBudget);
        // The filter's steady state at 1000 messages a second: as many ids as it keeps.
        for (const QString& text : makeEnvelopes(kFilterSteadyIds))
            receive(text);
    }

    // One message on the signalling path, 1 ms after the previous one.
    void receive(const QString& text)
    {
        manager.onMessage(text, senderText);
        ++nowMs;
    }

private:
    KLAgoraMessageManager manager;
    qint64 nowMs = 0;
    const QString senderText = QString::number(kTeacher);
};

// Only the round's own receiver is registered while it runs: the pane or the trivial handler.
bench::Sample paneRound(Receiver& receiver)
{
    const std::vector<QString> envelopes = makeEnvelopes(kMessagesPerRound);
    auto pane = std::make_unique<KLCoursewareView>();
    const long before = CountingPageView::calls;
    const double start = bench::processCpuSeconds();
    for (const QString& text : envelopes)
        receiver.receive(text);
    const double seconds = bench::processCpuSeconds() - start;
    // Every message reached the page view, or nothing was measured.
    const bool reached = CountingPageView::calls - before == kMessagesPerRound;
    pane.reset();
    return {reached ? double(kMessagesPerRound) : 0.0, seconds};
}

bench::Sample bareRound(Receiver& receiver)
{
    const std::vector<QString> envelopes = makeEnvelopes(kMessagesPerRound);
    TrivialHandler handler;
    const double start = bench::processCpuSeconds();
    for (const QString& text : envelopes)
        receiver.receive(text);
    const double seconds = bench::processCpuSeconds() - start;
    return {handler.calls == kMessagesPerRound ? double(kMessagesPerRound) : 0.0, seconds};
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Set up before the pane is built: the pane's chat view would make the logger with its echo on.
    QCoreApplication::setApplicationName(QStringLiteral("Student"));
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    KLLogger::instance()->init(bench::workDir().filePath(QStringLiteral("log")));
    KLCoursewareView::setPageViewFactory([](QWidget* parent) { return new CountingPageView(parent); });
    bench::RatioReport report(argc, argv);
    Receiver receiver;
    // The pane's own work (reading the place, the media check, the page view's call) is small beside
    // the parse, checks and log line of the path: at least 90 % of the bare dispatch.
    report.add({"pptcontrol 0, envelope to the page view", "messages per CPU-s", 0.9,
                [&receiver] { return paneRound(receiver); }, [&receiver] { return bareRound(receiver); }});
    const int status = report.run();
    KLLogger::instance()->unInit();
    return status;
}
