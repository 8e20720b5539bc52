/*
 * Text helpers of the storage wire protocol. They build the canonical resource and the signed
 * text, and sign it with HMAC-SHA256 in Base64. They form and parse the Authorization value, check
 * bucket and key names, and percent-encode request targets. Part and upload lists are carried as
 * one space-separated line per entry.
 */
#include "StorageWire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

namespace storagewire {

namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Only text that from_chars reads completely and within the range of T counts, so "12x", "" and
// overflowing text all fail.
template <typename T> bool parseNumber(const std::string& text, T* value)
{
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, *value);
    return result.ec == std::errc() && result.ptr == end;
}

// Splits "a b c rest with spaces" into count - 1 fields and the rest.
bool splitFields(const std::string& line, std::size_t count, std::vector<std::string>* fields)
{
    fields->clear();
    std::size_t from = 0;
    // Takes count - 1 fields ended by a space; the last field keeps any spaces, so "u1 100 my key"
    // with count 3 gives "u1", "100" and "my key".
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t space = line.find(' ', from);
        if (space == std::string::npos) {
            return false;
        }
        fields->push_back(line.substr(from, space - from));
        from = space + 1;
    }
    fields->push_back(line.substr(from));
    return true;
}

// A final newline adds no empty line, but "a\n\nb" yields an empty middle line, and empty text
// yields no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

} // namespace

std::string canonicalResource(const std::string& bucket, const std::string& key, const Params& params)
{
    std::string resource = "/" + bucket;
    if (!key.empty()) {
        resource += "/" + key;
    }
    std::vector<std::string> pairs;
    pairs.reserve(params.size());
    for (const auto& param : params) {
        pairs.push_back(param.first + "=" + param.second);
    }
    // Pairs are sorted as whole "name=value" strings, so uploadId=u and partNumber=2 give
    // "/b/k?partNumber=2&uploadId=u" whatever order params holds; nothing here is percent-encoded.
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        resource += (i == 0 ? "?" : "&") + pairs[i];
    }
    return resource;
}

std::string stringToSign(const std::string& method, const std::string& resource, std::int64_t dateSecs)
{
    // Both sides must build this text byte for byte alike, or the signatures differ.
    return method + "\n" + resource + "\n" + std::to_string(dateSecs);
}

std::string signature(const std::string& secret, const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &digestLength)) {
        return std::string();
    }
    // Base64 needs 4 characters per 3 bytes plus the terminator EVP_EncodeBlock writes: a 32-byte
    // SHA-256 digest gets room for 45 and a 44-character result.
    std::string encoded(4 * ((digestLength + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), digest, static_cast<int>(digestLength));
    encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
    return encoded;
}

std::string authorizationValue(const std::string& accessKeyId, const std::string& sig)
{
    return std::string(kAuthScheme) + " " + accessKeyId + ":" + sig;
}

bool parseAuthorization(const std::string& value, std::string* accessKeyId, std::string* sig)
{
    const std::string prefix = std::string(kAuthScheme) + " ";
    if (value.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string rest = value.substr(prefix.size());
    const std::size_t colon = rest.find(':');
    // Rejects a missing colon, an empty key id and an empty signature; only the first colon
    // splits.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) {
        return false;
    }
    *accessKeyId = rest.substr(0, colon);
    *sig = rest.substr(colon + 1);
    return true;
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    // Every position up to the longer length is compared and the differences are ORed, so the
    // running time does not depend on where the strings first differ. Unequal lengths always
    // mismatch.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool isValidBucket(const std::string& bucket)
{
    // A bucket name has 3 to 63 lower-case letters, digits or hyphens, with no hyphen at either
    // end.
    if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') {
        return false;
    }
    return std::all_of(bucket.begin(), bucket.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool isValidKey(const std::string& key)
{
    // A key has 1 to 1023 bytes, no leading slash and no control byte; any other byte, including
    // UTF-8, passes.
    if (key.empty() || key.size() > 1023 || key.front() == '/') {
        return false;
    }
    return std::none_of(key.begin(), key.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string percentEncode(const std::string& text, bool keepSlash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Every byte other than an unreserved character (and a slash when keepSlash is set)
        // becomes %XX in upper-case hex. So "a b/c" gives "a%20b/c" with keepSlash and "a%20b%2Fc"
        // without.
        if (isUnreserved(u) || (keepSlash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0f];
        }
    }
    return out;
}

std::string requestTarget(const std::string& basePath, const std::string& bucket, const std::string& key,
                          const Params& params)
{
    std::string target = basePath + "/" + percentEncode(bucket, false);
    if (!key.empty()) {
        // Slashes in the key stay literal; the bucket gets none.
        target += "/" + percentEncode(key, true);
    }
    bool first = true;
    for (const auto& param : params) {
        target += first ? "?" : "&";
        first = false;
        target += percentEncode(param.first, false);
        // A parameter with an empty value goes out as its bare name, as in "?uploads".
        if (!param.second.empty()) {
            target += "=" + percentEncode(param.second, false);
        }
    }
    return target;
}

std::string encodeParts(const std::vector<PartEntry>& parts)
{
    std::string text;
    for (const PartEntry& part : parts) {
        // Each part becomes one "number size eTag" line, which decodeParts reads back.
        text += std::to_string(part.number) + " " + std::to_string(part.size) + " " + part.eTag + "\n";
    }
    return text;
}

bool decodeParts(const std::string& text, std::vector<PartEntry>* parts)
{
    parts->clear();
    std::vector<std::string> fields;
    for (const std::string& line : lines(text)) {
        PartEntry part;
        // Any bad line, including an empty one or an ETag with a space, empties the output and
        // fails the whole decode.
        if (!splitFields(line, 3, &fields) || !parseNumber(fields[0], &part.number) ||
            !parseNumber(fields[1], &part.size) || fields[2].empty() || fields[2].find(' ') != std::string::npos) {
            parts->clear();
            return false;
        }
        part.eTag = fields[2];
        parts->push_back(part);
    }
    return true;
}

std::string encodeUploads(const std::vector<UploadEntry>& uploads)
{
    std::string text;
    for (const UploadEntry& upload : uploads) {
        // The key goes last because it may contain spaces, which splitFields keeps in the final
        // field.
        text += upload.uploadId + " " + std::to_string(upload.initiatedSecs) + " " + upload.key + "\n";
    }
    return text;
}

bool decodeUploads(const std::string& text, std::vector<UploadEntry>* uploads)
{
    uploads->clear();
    std::vector<std::string> fields;
    for (const std::string& line : lines(text)) {
        UploadEntry upload;
        // The upload id must not be empty and the key must pass isValidKey; one bad line empties
        // the whole list.
        if (!splitFields(line, 3, &fields) || fields[0].empty() || !parseNumber(fields[1], &upload.initiatedSecs) ||
            !isValidKey(fields[2])) {
            uploads->clear();
            return false;
        }
        upload.uploadId = fields[0];
        upload.key = fields[2];
        uploads->push_back(upload);
    }
    return true;
}

} // namespace storagewire
