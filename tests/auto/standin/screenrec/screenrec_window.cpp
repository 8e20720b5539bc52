// Another program's windows on the display, for recordings that must not show them: each argument
// "<title>,<#rrggbb>,<x>,<y>,<width>,<height>[,pid=<n>|,pid=none]" is a window of one colour, whose
// _NET_WM_PID is this program's, or the given one (a lie), or none at all. Nothing is shown until asked
// on standard input: "show <n>" shows the n-th window (counted from 0) above every window shown before and
// answers "shown <n>" once it is on the screen; the end of the input ends the program.
#include <QApplication>
#include <QPainter>
#include <QSocketNotifier>
#include <QWindow>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

#include <unistd.h>

namespace {

enum class Pid
{
    Own,
    Given,
    None
};

// Sets the window's _NET_WM_PID to pid, or removes it, through a connection of its own (the window stays
// this program's: its client made it).
bool setNetWmPid(WId window, Pid kind, uint32_t pid)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const char name[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(sizeof name - 1), name), nullptr);
    const bool ok = atom != nullptr;
    if (ok && kind == Pid::None) {
        xcb_delete_property(c, xcb_window_t(window), atom->atom);
    } else if (ok) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window), atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
    }
    std::free(atom);
    // A round trip: the change is made before the window is reported shown.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return ok;
}

class ColourWindow : public QWidget
{
public:
    explicit ColourWindow(QColor colour) : m_colour(colour) { setAttribute(Qt::WA_OpaquePaintEvent); }

    Pid pidKind = Pid::Own;
    uint32_t pid = 0;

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
        if (fields.size() != 6 && fields.size() != 7) {
            return 2;
        }
        auto window = std::make_unique<ColourWindow>(QColor(fields[1]));
        if (fields.size() == 7) {
            if (fields[6] == QLatin1String("pid=none")) {
                window->pidKind = Pid::None;
            } else if (fields[6].startsWith(QLatin1String("pid="))) {
                window->pidKind = Pid::Given;
                window->pid = fields[6].mid(4).toUInt();
            } else {
                return 2;
            }
        }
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
                if (window->pidKind != Pid::Own && !setNetWmPid(window->winId(), window->pidKind, window->pid)) {
                    app.exit(3);
                    return;
                }
                std::printf("shown %zu\n", n);
                std::fflush(stdout);
            }
        }
    });
    return app.exec();
}
