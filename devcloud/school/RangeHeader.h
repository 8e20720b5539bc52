#pragma once

#include <string>

// The "Range" header of a request as this server takes it. A Range header that is not a valid byte
// range set is ignored, so the request gets the whole file (RFC 7233); cpp-httplib instead answers
// 416 to whatever it cannot parse, before any handler runs. HttpsServer therefore takes such headers
// out of each request's head before the library reads it.
class RangeHeader
{
public:
    // True for "bytes=" and one or more ranges ("first-last" with first <= last, "first-", "-suffix")
    // separated by commas, each comma optionally followed by blanks; numbers are decimal digits that fit
    // in a signed 64-bit integer. Nothing else: no blanks elsewhere, no other unit, no escapes.
    static bool isValid(const std::string& value);

    // Removes the "Range" header lines of the request head at the start of received (the bytes up to
    // its blank line, as cpp-httplib splits them) when one of them is not valid or there are several.
    // Bytes after the head are left alone. Returns the number of lines removed.
    static int dropInvalid(std::string* received);
};
