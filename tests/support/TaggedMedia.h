#pragma once

#include "PackageMedia.h"

#include <QByteArray>
#include <QtEndian>

// The tags that audio taggers put around a file, which demuxers skip before they read the file's own
// structure: ID3v2 and APEv2 in front, ID3v1, APEv2 and Lyrics3 behind.
namespace TaggedMedia {

// An ID3v2 tag of the given major version holding one text frame of bodyBytes bytes; with a footer
// (flag 0x10) it ends with "3DI" and the header's fields again.
inline QByteArray id3v2(int version, int bodyBytes = 40, bool footer = false)
{
    QByteArray frame = version >= 3 ? QByteArray("TIT2") : QByteArray("TT2");
    const QByteArray text = '\0' + QByteArray(bodyBytes, 'a');
    if (version >= 3)
        frame += PackageMedia::be32(quint32(text.size())) + QByteArray(2, '\0');
    else
        frame += QByteArray(1, '\0') + char(text.size() >> 8) + char(text.size() & 0xff);
    frame += text;
    const quint32 size = quint32(frame.size());
    QByteArray sizeBytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        sizeBytes[i] = char((size >> (7 * (3 - i))) & 0x7f);
    const char flags = footer ? char(0x10) : char(0);
    QByteArray tag = QByteArray("ID3") + char(version) + char(0) + flags + sizeBytes + frame;
    if (footer)
        tag += QByteArray("3DI") + char(version) + char(0) + flags + sizeBytes;
    return tag;
}

// An ID3v1 tag: "TAG" and 125 bytes of fields.
inline QByteArray id3v1(const QByteArray& fields = QByteArray("a song"))
{
    return "TAG" + fields.left(125) + QByteArray(125 - qMin(125, fields.size()), '\0');
}

inline QByteArray le32(quint32 value)
{
    QByteArray out(4, '\0');
    qToLittleEndian(value, out.data());
    return out;
}

// An APEv2 tag of one item, with its header when withHeader and its footer always. The header's and
// footer's size counts the items and the footer.
inline QByteArray apeTag(bool withHeader = true)
{
    const QByteArray item = le32(6) + le32(0) + "Title" + '\0' + "a song";
    const quint32 size = quint32(item.size() + 32);
    const auto frame = [&](bool header) {
        const quint32 flags = (withHeader ? 0x80000000u : 0u) | (header ? 0x20000000u : 0u);
        return QByteArray("APETAGEX") + le32(2000) + le32(size) + le32(1) + le32(flags) + QByteArray(8, '\0');
    };
    return (withHeader ? frame(true) : QByteArray()) + item + frame(false);
}

// A Lyrics3 v2 block: "LYRICSBEGIN", one field, its length in six digits, "LYRICS200".
inline QByteArray lyrics3v2()
{
    const QByteArray block = "LYRICSBEGIN" + QByteArray("IND00002") + "00";
    return block + QByteArray::number(block.size()).rightJustified(6, '0') + "LYRICS200";
}

} // namespace TaggedMedia
