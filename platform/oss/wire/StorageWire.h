#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The object-storage protocol spoken between our storage client library (platform/oss) and devcloud's
// storage service. Both sides build and read it only through this file, so it is written once.
//
// Requests are path style: <base>/<bucket>/<key>, the key percent-encoded except for unreserved
// characters and "/". Every request carries the date header (seconds since the epoch) and
//     Authorization: TVS1 <access key id>:<signature>
// where signature = Base64(HMAC-SHA256(access key secret, stringToSign)) and stringToSign is
//     METHOD "\n" canonicalResource "\n" date
// canonicalResource being "/<bucket>/<key>" (decoded), then "?" and the query parameters sorted by name,
// each as "name=value" (decoded), joined by "&" (nothing after the path when there are none).
// The secret never travels; the service recomputes the signature and refuses dates outside the skew.
//
// Listings are text: one entry a line, fields separated by one space, the key last (keys may hold
// spaces but no control characters). A listing says whether more follows through its headers.
namespace storagewire {

constexpr char kAuthScheme[] = "TVS1";
constexpr char kDateHeader[] = "X-Tvs-Date";
constexpr char kRequestIdHeader[] = "X-Tvs-Request-Id";
constexpr char kErrorCodeHeader[] = "X-Tvs-Error-Code";
constexpr char kETagHeader[] = "ETag";
constexpr char kObjectSizeHeader[] = "X-Tvs-Object-Size";
// The MD5 of the object's whole content in hexadecimal, on stat and get when the service knows it. Unlike the
// ETag it is a digest of the content however the object was stored (a multipart object's ETag is not).
constexpr char kContentMd5Header[] = "X-Tvs-Content-Md5";
constexpr char kUploadIdHeader[] = "X-Tvs-Upload-Id";
constexpr char kTruncatedHeader[] = "X-Tvs-Truncated"; // "true" when another page follows
constexpr char kNextMarkerHeader[] = "X-Tvs-Next-Marker";
constexpr char kNextUploadIdMarkerHeader[] = "X-Tvs-Next-Upload-Id-Marker";

// Query parameters.
constexpr char kUploadsParam[] = "uploads";
constexpr char kUploadIdParam[] = "uploadId";
constexpr char kPartNumberParam[] = "partNumber";
constexpr char kPrefixParam[] = "prefix";
constexpr char kKeyMarkerParam[] = "key-marker";
constexpr char kUploadIdMarkerParam[] = "upload-id-marker";
constexpr char kPartNumberMarkerParam[] = "part-number-marker";
constexpr char kMaxUploadsParam[] = "max-uploads";
constexpr char kMaxPartsParam[] = "max-parts";

// Listings never hold more entries than this in one page.
constexpr int kMaxListPage = 1000;
constexpr int kMaxPartNumber = 10000;
// How far the request date may be from the service's clock.
constexpr std::int64_t kMaxClockSkewSecs = 900;

using Params = std::multimap<std::string, std::string>;

std::string canonicalResource(const std::string& bucket, const std::string& key, const Params& params);
std::string stringToSign(const std::string& method, const std::string& resource, std::int64_t dateSecs);
// Base64 of HMAC-SHA256(secret, text).
std::string signature(const std::string& secret, const std::string& text);
std::string authorizationValue(const std::string& accessKeyId, const std::string& signature);
// False when the value is not "TVS1 <id>:<signature>" with both parts non-empty.
bool parseAuthorization(const std::string& value, std::string* accessKeyId, std::string* signature);
// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(const std::string& a, const std::string& b);

// Lower-case letters, digits and "-", 3 to 63 characters, not starting or ending with "-".
bool isValidBucket(const std::string& bucket);
// 1 to 1023 bytes of UTF-8 without control characters, not starting with "/".
bool isValidKey(const std::string& key);

// Percent-encodes everything but unreserved characters (and "/" when keepSlash).
std::string percentEncode(const std::string& text, bool keepSlash);
// "/<bucket>/<key>" encoded, then the query built from params (encoded), ready for the request line.
std::string requestTarget(const std::string& basePath, const std::string& bucket, const std::string& key,
                          const Params& params);

struct PartEntry
{
    int number = 0;
    std::int64_t size = 0;
    std::string eTag;
};
std::string encodeParts(const std::vector<PartEntry>& parts);
bool decodeParts(const std::string& text, std::vector<PartEntry>* parts);

struct UploadEntry
{
    std::string uploadId;
    std::int64_t initiatedSecs = 0;
    std::string key;
};
std::string encodeUploads(const std::vector<UploadEntry>& uploads);
bool decodeUploads(const std::string& text, std::vector<UploadEntry>* uploads);

} // namespace storagewire
