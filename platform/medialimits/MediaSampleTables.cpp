#include "MediaSampleTables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t fourCc(const char (&name)[5])
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint32_t(uint8_t(name[3]));
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t be64(const uint8_t* p)
{
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Boxes that hold the tables, entered; every other box is passed over by its size.
constexpr uint32_t kContainers[] = {fourCc("moov"), fourCc("hoov"), fourCc("trak"), fourCc("mdia"),
                                    fourCc("minf"), fourCc("stbl"), fourCc("edts"), fourCc("moof"),
                                    fourCc("traf"), fourCc("mfra"), fourCc("mvex")};

// A movie header compressed with zlib: FFmpeg inflates it and indexes what it holds, which cannot be
// seen here without doing the same. Real recordings never have one.
constexpr uint32_t kCompressedMovie = fourCc("cmov");

// Far more boxes than a real file has (a few dozen per track, a dozen per fragment: a day of 1-second
// fragments of two tracks holds about 1.5 million), and few enough to walk in a fraction of a second.
// What opening a file costs is the media judge's to find out (MediaJudge); this walk only must not
// refuse an honest file, and must cost a bounded amount itself.
constexpr int kMaxBoxes = 2000000;
// Reads of the file at a new place (one per fragment, whose samples lie between its boxes): a day of
// 1-second fragments, each a read of kWindowBytes at most.
constexpr int kMaxWindowReads = 100000;
// Run tables (stts, ctts, stsc) read in all: 8 MB holds the time and offset runs of two hours of video
// at a variable frame rate, and reads in a few milliseconds.
constexpr int64_t kMaxTableBytes = 8 * 1024 * 1024;
// Boxes nest no deeper than this in what is entered (moov > trak > mdia > minf > stbl > table).
constexpr int kMaxDepth = 8;

bool readAt(int fd, int64_t at, void* out, size_t count)
{
    auto* to = static_cast<uint8_t*>(out);
    while (count > 0) {
        const ssize_t got = ::pread(fd, to, count, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        to += got;
        at += got;
        count -= size_t(got);
    }
    return true;
}

// The file read through a window of a fixed size: a movie's boxes lie close together, so their headers
// and small tables cost one read of the window instead of a read each.
class CachedFile
{
public:
    explicit CachedFile(int fd) : m_fd(fd) {}

    bool read(int64_t at, void* out, size_t count)
    {
        if (at < m_at || at + int64_t(count) > m_at + int64_t(m_filled)) {
            if (++m_reads > kMaxWindowReads) {
                exhausted = true;
                return false;
            }
            if (count > sizeof m_window)
                return readAt(m_fd, at, out, count);
            // The window from `at`, as much of it as the file has: a small one at first (a fragment's
            // boxes are a few hundred bytes), the whole one where the last read was just behind.
            const size_t want = at == m_at + int64_t(m_filled) || count > kFirstBytes ? sizeof m_window : kFirstBytes;
            ssize_t got;
            do {
                got = ::pread(m_fd, m_window, want, off_t(at));
            } while (got < 0 && errno == EINTR);
            m_at = at;
            m_filled = got > 0 ? size_t(got) : 0;
            if (m_filled < count)
                return readAt(m_fd, at, out, count);
        }
        std::memcpy(out, m_window + (at - m_at), count);
        return true;
    }

    bool exhausted = false; // more reads than kMaxWindowReads were wanted

private:
    static constexpr size_t kFirstBytes = 4096;
    int m_fd;
    int m_reads = 0;
    uint8_t m_window[64 * 1024];
    int64_t m_at = 0;
    size_t m_filled = 0;
};

// Reads fixed-size entries of a table one after another, a buffer's worth at a time.
class EntryReader
{
public:
    EntryReader(CachedFile& file, int64_t at, int64_t end, size_t entryBytes, int64_t* budget)
        : m_file(file), m_at(at), m_end(end), m_entryBytes(entryBytes), m_budget(budget)
    {
    }

    // The next entry, or null at the end of the box, on a read error, or past the reading budget
    // (exhausted then says so).
    const uint8_t* next()
    {
        if (m_pos + m_entryBytes > m_filled) {
            const int64_t left = m_end - m_at;
            if (left < int64_t(m_entryBytes))
                return nullptr;
            const size_t want = size_t(std::min<int64_t>(left, int64_t(sizeof m_buffer))) / m_entryBytes * m_entryBytes;
            *m_budget -= int64_t(want);
            if (*m_budget < 0) {
                exhausted = true;
                return nullptr;
            }
            if (!m_file.read(m_at, m_buffer, want))
                return nullptr;
            m_at += int64_t(want);
            m_filled = want;
            m_pos = 0;
        }
        const uint8_t* entry = m_buffer + m_pos;
        m_pos += m_entryBytes;
        return entry;
    }

    bool exhausted = false;

private:
    CachedFile& m_file;
    int64_t m_at;
    int64_t m_end;
    size_t m_entryBytes;
    int64_t* m_budget;
    uint8_t m_buffer[16 * 1024];
    size_t m_filled = 0;
    size_t m_pos = 0;
};

class TableWalk
{
public:
    TableWalk(int fd, int64_t start, int64_t end) : m_file(fd), m_start(start), m_end(end), m_holdBytes(end - start) {}

    bool run()
    {
        walk(m_start, m_end, 0);
        if (m_reason == nullptr && m_file.exhausted)
            refuse("too many places to read to check its sample tables");
        return m_reason == nullptr;
    }
    const char* reason() const { return m_reason; }

private:
    struct Box
    {
        uint32_t type = 0;
        int64_t body = 0; // first byte after the header
        int64_t end = 0;  // just past the box, cut at the end of what holds it as FFmpeg cuts it
    };

    // What an sample table box (stbl) told of its chunks, for its stsc.
    struct Chunks
    {
        uint64_t count = 0;
        int64_t stscBody = -1;
        int64_t stscEnd = -1;
    };

    bool refuse(const char* why)
    {
        if (m_reason == nullptr)
            m_reason = why;
        return false;
    }

    // False when the walk must end: no further box, or a refusal.
    bool readBox(int64_t at, int64_t end, Box* box)
    {
        if (end - at < 8)
            return false;
        if (++m_boxes > kMaxBoxes)
            return refuse("too many boxes to check its sample tables");
        uint8_t header[16];
        if (!m_file.read(at, header, 8))
            return false;
        uint64_t size = be32(header);
        box->type = be32(header + 4);
        box->body = at + 8;
        if (size == 1) {
            if (end - at < 16 || !m_file.read(at + 8, header + 8, 8))
                return false;
            size = be64(header + 8);
            box->body = at + 16;
            if (size < 16)
                return false;
        } else if (size == 0) {
            size = uint64_t(end - at);
        } else if (size < 8) {
            return false; // FFmpeg stops reading here too
        }
        box->end = size > uint64_t(end - at) ? end : at + int64_t(size);
        return true;
    }

    bool isContainer(uint32_t type) const
    {
        return std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers);
    }

    void walk(int64_t at, int64_t end, int depth)
    {
        Chunks chunks;
        Box box;
        while (m_reason == nullptr && readBox(at, end, &box)) {
            if (box.type == kCompressedMovie) {
                refuse("compressed movie header");
                return;
            }
            if (isContainer(box.type) && depth < kMaxDepth)
                walk(box.body, box.end, depth + 1);
            else
                table(box, &chunks);
            at = box.end;
        }
        if (m_reason == nullptr && chunks.stscBody >= 0)
            samplesOfChunks(chunks);
    }

    // The version and flags of a full box, and the 32-bit field after them (its count); false when the
    // box cannot hold them.
    bool countOf(const Box& box, int64_t offset, uint32_t* count, uint32_t* versionFlags = nullptr)
    {
        uint8_t head[4];
        if (box.end - box.body < offset + 4 || !m_file.read(box.body + offset, head, 4))
            return false;
        *count = be32(head);
        if (versionFlags != nullptr) {
            uint8_t vf[4];
            if (!m_file.read(box.body, vf, 4))
                return false;
            *versionFlags = be32(vf);
        }
        return true;
    }

    bool entriesFit(const Box& box, int64_t tableOffset, uint64_t count, uint64_t entryBytes)
    {
        const int64_t room = std::max<int64_t>(0, box.end - box.body - tableOffset);
        if (entryBytes != 0 && count > uint64_t(room) / entryBytes)
            return refuse("a sample table names more entries than its box holds");
        return true;
    }

    bool samplesFit(uint64_t* total, uint64_t more)
    {
        *total += more;
        if (more > uint64_t(m_holdBytes) || *total > uint64_t(m_holdBytes))
            return refuse("its sample tables name more samples than the file holds");
        return true;
    }

    void table(const Box& box, Chunks* chunks)
    {
        uint32_t count = 0;
        uint32_t versionFlags = 0;
        switch (box.type) {
        case fourCc("stsz"): {
            // version and flags, the size of every sample (0: a table follows), the count.
            uint32_t constantSize = 0;
            if (!countOf(box, 4, &constantSize) || !countOf(box, 8, &count))
                return;
            if (constantSize == 0 && !entriesFit(box, 12, count, 4))
                return;
            samplesFit(&m_samples, count);
            return;
        }
        case fourCc("stz2"): {
            uint8_t head[12];
            if (box.end - box.body < 12 || !m_file.read(box.body, head, 12))
                return;
            count = be32(head + 8);
            const uint64_t bits = uint64_t(count) * head[7];
            const int64_t room = std::max<int64_t>(0, box.end - box.body - 12);
            if (head[7] == 0 || (bits + 7) / 8 > uint64_t(room)) {
                refuse("a sample table names more entries than its box holds");
                return;
            }
            samplesFit(&m_samples, count);
            return;
        }
        case fourCc("stts"):
        case fourCc("ctts"): {
            if (!countOf(box, 4, &count) || !entriesFit(box, 8, count, 8))
                return;
            // Runs of samples: a count and a duration (or offset) each.
            EntryReader runs(m_file, box.body + 8, box.body + 8 + int64_t(count) * 8, 8, &m_tableBudget);
            uint64_t* total = box.type == fourCc("stts") ? &m_timed : &m_offsets;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* run = runs.next();
                if (run == nullptr)
                    break;
                if (!samplesFit(total, be32(run)))
                    return;
            }
            if (runs.exhausted)
                refuse("sample tables too large to check");
            return;
        }
        case fourCc("stsc"):
            if (!countOf(box, 4, &count) || !entriesFit(box, 8, count, 12))
                return;
            chunks->stscBody = box.body + 4;
            chunks->stscEnd = box.body + 8 + int64_t(count) * 12;
            return;
        case fourCc("stco"):
        case fourCc("co64"):
            if (!countOf(box, 4, &count) || !entriesFit(box, 8, count, box.type == fourCc("stco") ? 4 : 8))
                return;
            chunks->count += count;
            return;
        case fourCc("stss"):
        case fourCc("stps"):
            if (countOf(box, 4, &count))
                entriesFit(box, 8, count, 4);
            return;
        case fourCc("elst"):
            if (countOf(box, 4, &count, &versionFlags))
                entriesFit(box, 8, count, (versionFlags >> 24) == 1 ? 20 : 12);
            return;
        case fourCc("sbgp"): {
            // A grouping type parameter comes before the count in version 1.
            uint32_t vf = 0;
            if (!countOf(box, 0, &vf))
                return;
            const int64_t at = (vf >> 24) == 1 ? 12 : 8;
            if (countOf(box, at, &count))
                entriesFit(box, at + 4, count, 8);
            return;
        }
        case fourCc("saiz"): {
            // With flags bit 0, an aux type and parameter first; then a default size, the count, and a
            // table of a byte each when there is no default.
            uint32_t vf = 0;
            if (!countOf(box, 0, &vf))
                return;
            const int64_t at = (vf & 1) != 0 ? 12 : 4;
            uint8_t defaultSize = 0;
            if (box.end - box.body < at + 5 || !m_file.read(box.body + at, &defaultSize, 1))
                return;
            if (countOf(box, at + 1, &count) && defaultSize == 0)
                entriesFit(box, at + 5, count, 1);
            return;
        }
        case fourCc("senc"):
            if (countOf(box, 4, &count))
                samplesFit(&m_encrypted, count);
            return;
        case fourCc("trun"): {
            if (!countOf(box, 4, &count, &versionFlags))
                return;
            const uint32_t flags = versionFlags & 0xffffff;
            int64_t header = 8 + ((flags & 0x1) != 0 ? 4 : 0) + ((flags & 0x4) != 0 ? 4 : 0);
            uint64_t perSample = 0;
            for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
                perSample += (flags & bit) != 0 ? 4 : 0;
            if (entriesFit(box, header, count, perSample))
                samplesFit(&m_fragmentSamples, count);
            return;
        }
        case fourCc("tfra"): {
            // version and flags, track id, the lengths of three fields, the count; each entry a time and
            // an offset (64-bit in version 1) and the three fields.
            uint8_t head[16];
            if (box.end - box.body < 16 || !m_file.read(box.body, head, 16))
                return;
            count = be32(head + 12);
            const uint32_t lengths = be32(head + 8);
            const uint64_t entryBytes =
                (head[0] == 1 ? 16 : 8) + ((lengths >> 4) & 3) + 1 + ((lengths >> 2) & 3) + 1 + (lengths & 3) + 1;
            entriesFit(box, 16, count, entryBytes);
            return;
        }
        case fourCc("sidx"): {
            // The count (16 bits) sits after the earliest time and first offset, 32 or 64 bits each.
            uint8_t vf[4];
            if (box.end - box.body < 4 || !m_file.read(box.body, vf, 4))
                return;
            const int64_t at = 4 + 8 + (vf[0] == 0 ? 8 : 16) + 2;
            uint8_t references[2];
            if (box.end - box.body < at + 2 || !m_file.read(box.body + at, references, 2))
                return;
            entriesFit(box, at + 2, uint32_t(references[0]) << 8 | references[1], 12);
            return;
        }
        default: return;
        }
    }

    // The samples the chunks hold, as a demuxer counts them from stsc: each entry's samples per chunk
    // hold from its first chunk until the next entry's first chunk (an entry whose first chunk does not
    // come after the current one is never reached, and its predecessor holds on to the last chunk).
    void samplesOfChunks(const Chunks& chunks)
    {
        const int64_t entries = (chunks.stscEnd - chunks.stscBody - 4) / 12;
        EntryReader reader(m_file, chunks.stscBody + 4, chunks.stscEnd, 12, &m_tableBudget);
        const uint8_t* entry = reader.next();
        if (entry == nullptr) {
            if (reader.exhausted)
                refuse("sample tables too large to check");
            return;
        }
        uint64_t perChunk = be32(entry + 4);
        uint64_t chunk = 0; // the first chunk the current entry holds
        bool first = true;
        uint64_t total = 0;
        for (int64_t i = 1; i < entries; ++i) {
            const uint8_t* next = reader.next();
            if (next == nullptr)
                break;
            const uint64_t firstChunk = be32(next);
            // Taken over at chunk firstChunk - 1, if that chunk is still to come.
            const bool reached = firstChunk >= 1 && firstChunk - 1 < chunks.count &&
                                 (first ? firstChunk - 1 >= chunk : firstChunk - 1 > chunk);
            if (!reached)
                break;
            if (!samplesFit(&total, perChunk * (firstChunk - 1 - chunk)))
                return;
            chunk = firstChunk - 1;
            perChunk = be32(next + 4);
            first = false;
        }
        if (reader.exhausted) {
            refuse("sample tables too large to check");
            return;
        }
        if (chunks.count > chunk && !samplesFit(&total, perChunk * (chunks.count - chunk)))
            return;
        samplesFit(&m_chunkSamples, total);
    }

    CachedFile m_file;
    int64_t m_start;
    int64_t m_end;
    int64_t m_holdBytes;
    int m_boxes = 0;
    int64_t m_tableBudget = kMaxTableBytes;
    // Samples named, every track and fragment together, by each way of naming them.
    uint64_t m_samples = 0;
    uint64_t m_timed = 0;
    uint64_t m_offsets = 0;
    uint64_t m_chunkSamples = 0;
    uint64_t m_fragmentSamples = 0;
    uint64_t m_encrypted = 0;
    const char* m_reason = nullptr;
};

// The length of an ID3v2 tag at `at`, or 0: "ID3", version, flags, a 28-bit size in four 7-bit bytes;
// a footer adds 10 bytes.
int64_t id3v2Length(int fd, int64_t at, int64_t size)
{
    uint8_t head[10];
    if (size - at < 10 || !readAt(fd, at, head, 10))
        return 0;
    if (std::memcmp(head, "ID3", 3) != 0 || head[3] == 0xff || head[4] == 0xff ||
        ((head[6] | head[7] | head[8] | head[9]) & 0x80) != 0)
        return 0;
    const int64_t body = int64_t(head[6]) << 21 | int64_t(head[7]) << 14 | int64_t(head[8]) << 7 | head[9];
    return 10 + body + ((head[5] & 0x10) != 0 ? 10 : 0);
}

// Tags in front followed: FFmpeg reads any number, but no real file has more than a couple.
constexpr int kMaxTags = 8;

} // namespace

bool MediaSampleTables::fit(int fd, int64_t start, int64_t end, const char** reason)
{
    TableWalk walk(fd, start, end);
    if (walk.run())
        return true;
    if (reason != nullptr)
        *reason = walk.reason();
    return false;
}

bool MediaSampleTables::fitFile(int fd, const char** reason)
{
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        if (reason != nullptr)
            *reason = "unreadable";
        return false;
    }
    return fitFile(fd, int64_t(status.st_size), reason);
}

bool MediaSampleTables::fitFile(int fd, int64_t size, const char** reason)
{
    int64_t at = 0;
    for (int tags = 0; tags <= kMaxTags; ++tags) {
        if (!fit(fd, at, size, reason))
            return false;
        const int64_t length = id3v2Length(fd, at, size);
        if (length <= 0 || at + length >= size)
            break;
        at += length;
    }
    return true;
}
