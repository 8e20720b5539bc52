#include "DevcloudControl.h"

#include "LiveService.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace {

// A line longer than this is no command; it is dropped so that the input cannot grow without end.
constexpr int kMaxLineBytes = 1024;

void answer(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

} // namespace

DevcloudControl::DevcloudControl(LiveService* live, QObject* parent) : QObject(parent), m_live(live)
{
    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &DevcloudControl::onReadable);
}

DevcloudControl::~DevcloudControl() = default;

void DevcloudControl::onReadable()
{
    char chunk[512];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        // Whoever held the commands is gone (a test that crashed or was killed): a devcloud left running
        // would hold its output open and its ports taken for good.
        m_input->setEnabled(false);
        std::fputs("devcloud: the commands' input ended: stopping\n", stderr);
        QCoreApplication::quit();
        return;
    }
    m_pending.append(chunk, static_cast<int>(got));
    int end = 0;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end).trimmed();
        m_pending.remove(0, end + 1);
        run(line);
    }
    if (m_pending.size() > kMaxLineBytes)
        m_pending.clear();
}

void DevcloudControl::run(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() == 2 && words.at(0) == "drop-signaling") {
        const int dropped = m_live->dropSignalingAccount(QString::fromUtf8(words.at(1)));
        answer("dropped " + words.at(1) + ' ' + QByteArray::number(dropped));
    } else if (line == "quit") {
        QCoreApplication::quit();
    } else if (!line.isEmpty()) {
        answer("unknown command");
    }
}
