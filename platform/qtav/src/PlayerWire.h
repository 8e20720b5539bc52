#pragma once

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

// What the player library and its player process ("media-player") say to each other over a socket pair
// (SOCK_SEQPACKET: one message a packet). A message is its kind (one byte), then its fields: numbers
// little-endian, texts UTF-8 to the message's end. An open file travels beside a message (SCM_RIGHTS).
namespace PlayerWire {

// To the player process.
constexpr char kSettings = 'C';   // i32 open timeout ms, i64 sound output fails at ms, i32 resume seek delay
                                  // ms, then i64 stream error positions ms to the end
constexpr char kSource = 'S';     // text: a path or a URL
constexpr char kSourceFile = 'F'; // text: the file's name; the open file beside it (none: not an open file)
constexpr char kStart = 'G';      // i32 the command's number
constexpr char kPause = 'P';      // one byte: 1 paused, 0 playing
constexpr char kStop = 'X';
constexpr char kSeek = 'K';   // i64 ms, i32 the command's number
constexpr char kVolume = 'V'; // i32 per thousand
constexpr char kFrameTaken = 'A';

// From the player process. A run's reports carry the number of the start that began it (i32, first), a
// position the number of the last start or seek the process had taken: the program knows which of them
// are about what it asked for last, and drops the others, sent before its command got there.
constexpr char kReady = 'R';
constexpr char kOpened = 'O';
constexpr char kFinished = 'E';
constexpr char kFailed = 'Z';    // i32 run, text: why
constexpr char kPosition = 'p';  // i32 last start or seek, i64 ms
constexpr char kDuration = 'd';  // i32 run, i64 ms
constexpr char kFrame = 'I';     // i32 width, i32 height; the picture (RGB32 rows, width * 4 bytes each, in a
                                 // sealed memory file) beside it
constexpr char kFrameStop = 'T'; // the pipeline stopped its picture output

// The longest message either side sends or takes (a source's name or a reason, with room to spare).
constexpr int kMaxMessage = 64 * 1024;

inline void putI32(QByteArray* out, qint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out->append(bytes, 4);
}

inline void putI64(QByteArray* out, qint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out->append(bytes, 8);
}

// Reads a number at *at of message, moving on; false when the message is too short.
inline bool takeI32(const QByteArray& message, int* at, qint32* value)
{
    if (*at < 0 || message.size() - *at < 4)
        return false;
    *value = qFromLittleEndian<qint32>(message.constData() + *at);
    *at += 4;
    return true;
}

inline bool takeI64(const QByteArray& message, int* at, qint64* value)
{
    if (*at < 0 || message.size() - *at < 8)
        return false;
    *value = qFromLittleEndian<qint64>(message.constData() + *at);
    *at += 8;
    return true;
}

// Sends one message, with fd beside it when fd >= 0. Never blocks: false when the peer is gone or has not
// read what was sent before (its socket is full).
inline bool send(int socket, const QByteArray& message, int fd = -1)
{
    struct iovec part = {const_cast<char*>(message.constData()), size_t(message.size())};
    struct msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        struct cmsghdr* passed = CMSG_FIRSTHDR(&header);
        passed->cmsg_level = SOL_SOCKET;
        passed->cmsg_type = SCM_RIGHTS;
        passed->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(passed), &fd, sizeof(int));
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == ssize_t(message.size()))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Closes a descriptor the peer sent and nobody wanted, on a thread of its own: its last close may wait
// (a socket set to linger, a file on a user-space file system) for as long as its maker likes, and the
// caller's thread (the window's, in the program) must not.
inline void closeAside(int fd)
{
    if (fd < 0)
        return;
    std::thread([fd] { ::close(fd); }).detach();
}

enum class Received
{
    Message,
    Nothing, // nothing to read now
    End,     // the peer is gone
    Broken   // the peer broke the protocol: a message too long, more than one file beside it, a control
             // part cut short
};

// Takes one message, and the file beside it into *fd (-1 for none; any other file or extra descriptor
// is closed). Never blocks.
inline Received receive(int socket, QByteArray* message, int* fd)
{
    *fd = -1;
    message->resize(kMaxMessage + 1);
    struct iovec part = {message->data(), size_t(message->size())};
    struct msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        got = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        message->clear();
        return Received::Nothing;
    }
    bool broken = got <= 0 || got > kMaxMessage || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (struct cmsghdr* passed = CMSG_FIRSTHDR(&header); passed != nullptr; passed = CMSG_NXTHDR(&header, passed)) {
        if (passed->cmsg_level != SOL_SOCKET || passed->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (passed->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(passed) + i * sizeof(int), sizeof(int));
            // One file at most beside a message: any more break the protocol.
            if (*fd < 0 && !broken)
                *fd = received;
            else {
                broken = true;
                closeAside(received);
            }
        }
    }
    if (broken) {
        closeAside(*fd);
        *fd = -1;
        message->clear();
        return got <= 0 ? Received::End : Received::Broken;
    }
    message->resize(int(got));
    return Received::Message;
}

} // namespace PlayerWire
