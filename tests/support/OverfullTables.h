#pragma once

#include <QByteArray>
#include <QList>
#include <QtEndian>

// An honest MP4 turned into one whose sample tables name far more samples than its bytes can hold: the
// count fields of its first track's tables are patched in place, so the file stays a few kilobytes
// and every box still nests as before. A reader that builds its index from such tables before looking
// at the file's size spends gigabytes and many seconds on it.
namespace OverfullTables {

// What is patched, each in the first track's sample table.
enum class Field
{
    SampleCount,     // stsz: every sample one byte, and that many of them
    TimeRun,         // stts: the first run of sample times
    SamplesPerChunk, // stsc: the samples of the first chunks
    ChunkCount,      // stco or co64: the entry count, far beyond the box
    Every,           // every count of samples above together (the chunk count kept as it is)
    FragmentRun      // trun: the first fragment's sample count (a fragmented movie)
};

// The samples every patched field names.
constexpr quint32 kSamples = 80000000;

// A box: 32-bit size, four-letter type, payload.
inline QByteArray box(const char* type, const QByteArray& payload)
{
    QByteArray out(4, '\0');
    qToBigEndian(quint32(8 + payload.size()), out.data());
    return out + QByteArray(type, 4) + payload;
}

// Offsets of the boxes of that type in the movie box and the containers on the way to the tables.
inline void findBoxes(const QByteArray& bytes, int from, int to, const QByteArray& type, QList<int>* found)
{
    for (int at = from; at + 8 <= to;) {
        const quint32 size = qFromBigEndian<quint32>(bytes.constData() + at);
        const QByteArray name = bytes.mid(at + 4, 4);
        if (size < 8 || qint64(at) + size > to)
            return;
        if (name == type)
            found->append(at);
        if (name == "moov" || name == "trak" || name == "mdia" || name == "minf" || name == "stbl" || name == "moof" ||
            name == "traf")
            findBoxes(bytes, at + 8, at + int(size), type, found);
        at += int(size);
    }
}

inline int firstBox(const QByteArray& bytes, const QByteArray& type)
{
    QList<int> found;
    findBoxes(bytes, 0, bytes.size(), type, &found);
    return found.isEmpty() ? -1 : found.first();
}

inline void put32(QByteArray* bytes, int at, quint32 value)
{
    qToBigEndian(value, bytes->data() + at);
}

// The movie with the field patched; empty when the movie has no such table.
inline QByteArray patched(QByteArray movie, Field field)
{
    const bool every = field == Field::Every;
    if (field == Field::SampleCount || every) {
        // size, type, version and flags, the size of every sample, the count.
        const int stsz = firstBox(movie, "stsz");
        if (stsz < 0)
            return QByteArray();
        put32(&movie, stsz + 12, 1);
        put32(&movie, stsz + 16, kSamples);
    }
    if (field == Field::TimeRun || every) {
        // ..., the entry count, then the first entry's sample count.
        const int stts = firstBox(movie, "stts");
        if (stts < 0)
            return QByteArray();
        put32(&movie, stts + 16, kSamples);
    }
    if (field == Field::SamplesPerChunk || every) {
        // ..., the entry count, then the first entry: first chunk, samples per chunk.
        const int stsc = firstBox(movie, "stsc");
        if (stsc < 0)
            return QByteArray();
        put32(&movie, stsc + 20, kSamples);
    }
    if (field == Field::ChunkCount) {
        int chunks = firstBox(movie, "stco");
        if (chunks < 0)
            chunks = firstBox(movie, "co64");
        if (chunks < 0)
            return QByteArray();
        put32(&movie, chunks + 12, kSamples);
    }
    if (field == Field::FragmentRun) {
        // size, type, version and flags, the sample count.
        const int trun = firstBox(movie, "trun");
        if (trun < 0)
            return QByteArray();
        put32(&movie, trun + 12, kSamples);
    }
    return movie;
}

} // namespace OverfullTables
