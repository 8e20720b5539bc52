#include "RangeHeader.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the digits at pos into *number; false when there are none or they do not fit.
bool readNumber(const std::string& text, std::size_t* pos, std::int64_t* number)
{
    const std::size_t start = *pos;
    std::int64_t value = 0;
    while (*pos < text.size() && isDigit(text[*pos])) {
        const int digit = text[*pos] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++*pos;
    }
    *number = value;
    return *pos > start;
}

bool readRange(const std::string& text, std::size_t* pos)
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    if (*pos < text.size() && text[*pos] == '-') {
        ++*pos;
        return readNumber(text, pos, &last); // the last n bytes
    }
    if (!readNumber(text, pos, &first) || *pos >= text.size() || text[*pos] != '-')
        return false;
    ++*pos;
    if (*pos >= text.size() || !isDigit(text[*pos]))
        return true; // from first to the end
    return readNumber(text, pos, &last) && first <= last;
}

bool equalsIgnoringCase(const std::string& text, std::size_t from, std::size_t to, const char* word)
{
    std::size_t i = from;
    for (; i < to && *word; ++i, ++word) {
        const char c = (text[i] >= 'A' && text[i] <= 'Z') ? char(text[i] - 'A' + 'a') : text[i];
        if (c != *word)
            return false;
    }
    return i == to && *word == '\0';
}

} // namespace

bool RangeHeader::isValid(const std::string& value)
{
    static const std::string unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0)
        return false;
    std::size_t pos = unit.size();
    for (;;) {
        if (!readRange(value, &pos))
            return false;
        if (pos == value.size())
            return true;
        if (value[pos] != ',')
            return false;
        ++pos;
        while (pos < value.size() && isBlank(value[pos]))
            ++pos;
    }
}

int RangeHeader::dropInvalid(std::string* received)
{
    // The head's lines as cpp-httplib reads them: up to each '\n'; a header is a line ending in
    // "\r\n" (others are skipped), and a line of only "\r\n" ends the head. The first is the request line.
    struct Line
    {
        std::size_t begin;
        std::size_t end; // after its '\n'
    };
    std::vector<Line> ranges;
    bool valid = true;
    std::size_t begin = received->find('\n');
    if (begin == std::string::npos)
        return 0;
    ++begin;
    for (;;) {
        const std::size_t newline = received->find('\n', begin);
        if (newline == std::string::npos)
            return 0; // no complete head: the library refuses it anyway
        const std::size_t end = newline + 1;
        const bool crlf = newline > begin && (*received)[newline - 1] == '\r';
        if (crlf && newline - 1 == begin)
            break;
        if (crlf) {
            std::size_t valueEnd = newline - 1;
            while (valueEnd > begin && isBlank((*received)[valueEnd - 1]))
                --valueEnd;
            const std::size_t colon = received->find(':', begin);
            if (colon < valueEnd && equalsIgnoringCase(*received, begin, colon, "range")) {
                std::size_t valueBegin = colon + 1;
                while (valueBegin < valueEnd && isBlank((*received)[valueBegin]))
                    ++valueBegin;
                // An empty value is no header to the library.
                if (valueBegin < valueEnd) {
                    ranges.push_back({begin, end});
                    valid = valid && isValid(received->substr(valueBegin, valueEnd - valueBegin));
                }
            }
        }
        begin = end;
    }
    if (valid && ranges.size() <= 1)
        return 0;
    for (auto line = ranges.rbegin(); line != ranges.rend(); ++line)
        received->erase(line->begin, line->end - line->begin);
    return int(ranges.size());
}
