// The classroom chat under a flood: what one more received line costs the window (the handler's line,
// the list's layout and scroll, and the paint of the list) when 4999 lines came before it, against the
// same when 49 came before it. A window whose work per line grows with the lines before it shows a
// ratio far below 1; one whose work does not, a ratio near 1.
//
// Each side builds a fresh chat window (shown, on the offscreen platform, at the chat's width), receives
// its lines before the measured one as a member's flood would bring them (a burst, then the event loop),
// and then receives the measured lines one by one, each followed by the event loop's work until the
// window is painted again. Throughput is lines per CPU second of the main thread, where all of it runs.
#include "BenchRoom.h"
#include "KLAppConfig.h"
#include "KLChatView.h"
#include "RatioReport.h"

#include <QApplication>
#include <QVariantMap>

#include <memory>

namespace {

constexpr int kSelf = 1001;  // the own student account
constexpr int kOther = 1009; // the member who floods the chat
constexpr int kMeasuredLines = 150;
constexpr int kBurst = 100; // lines between two turns of the event loop while filling

QString lineText(int n)
{
    // Lines of varied length, some of them wrapping in the bubble.
    static const QString words = QStringLiteral("good morning everyone, here is the next sentence of the lesson ");
    return QStringLiteral("%1 %2").arg(n).arg(words.left(12 + (n * 37) % (words.size() - 12)).repeated(1 + n % 3));
}

void receive(KLChatView& view, int n)
{
    view.onRcv(QStringLiteral("chatcontrol"),
               QVariantMap{{QStringLiteral("userId"), kOther}, {QStringLiteral("content"), lineText(n)}}, kOther, 0);
}

// The cost of the line after `before` others, in lines per CPU second of this thread.
bench::Sample lineAfter(int before)
{
    KLChatView view(nullptr);
    view.show();
    QCoreApplication::processEvents();
    for (int n = 0; n < before; ++n) {
        receive(view, n);
        if (n % kBurst == kBurst - 1)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();

    const double start = bench::threadCpuSeconds();
    for (int n = 0; n < kMeasuredLines; ++n) {
        receive(view, before + n);
        // The queued scroll, the layout and the paint of the window.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    const double seconds = bench::threadCpuSeconds() - start;
    view.hide();
    return {double(kMeasuredLines), seconds};
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(bench::discardLog);
    bench::setRoom({1000, kSelf, kOther});
    KLAppUserInfo self;
    self.uid = kSelf;
    self.role = 1;
    self.id = kSelf / 8;
    KLAppConfig::instance()->setSelfInfo(self);

    bench::RatioReport report(argc, argv);
    // A line costs the same whatever came before it: at least 80 % of the 50th line's rate.
    report.add({"chat line 5000 against line 50", "lines per CPU-s", 0.8, [] { return lineAfter(4999); },
                [] { return lineAfter(49); }});
    return report.run();
}
