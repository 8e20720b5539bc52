// Another program's windows on the display, for recordings that must not show them: each argument
// "<title>,<#rrggbb>,<x>,<y>,<width>,<height>" is a window of one colour. Nothing is shown until asked on
// standard input: "show <n>" shows the n-th window (counted from 0) above every window shown before and
// answers "shown <n>" once it is on the screen; the end of the input ends the program.
#include <QApplication>
#include <QPainter>
#include <QSocketNotifier>
#include <QWindow>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

class ColourWindow : public QWidget
{
public:
    explicit ColourWindow(QColor colour) : m_colour(colour) { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    std::vector<std::unique_ptr<ColourWindow>> windows;
    for (int i = 1; i < argc; ++i) {
        const QStringList fields = QString::fromUtf8(argv[i]).split(QLatin1Char(','));
        if (fields.size() != 6) {
            return 2;
        }
        auto window = std::make_unique<ColourWindow>(QColor(fields[1]));
        window->setWindowTitle(fields[0]);
        window->setGeometry(fields[2].toInt(), fields[3].toInt(), fields[4].toInt(), fields[5].toInt());
        windows.push_back(std::move(window));
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, int(got));
        int end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(end).trimmed().split(' ');
            pending.remove(0, end + 1);
            const size_t n = size_t(words.value(1).toInt());
            if (words.value(0) == "show" && n < windows.size()) {
                ColourWindow* window = windows[n].get();
                window->show();
                window->raise();
                while (window->windowHandle() == nullptr || !window->windowHandle()->isExposed()) {
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                }
                window->repaint();
                QCoreApplication::processEvents();
                std::printf("shown %zu\n", n);
                std::fflush(stdout);
            }
        }
    });
    return app.exec();
}
