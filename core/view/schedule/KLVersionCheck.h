#pragma once

#include <QString>

// The version check and the application id of the live start-up. Pure.
class KLVersionCheck
{
public:
    static constexpr const char* CurrentVersion = "3.4.3";

    // The last "_" piece of versionName read as a version number is strictly greater than the running one.
    static bool isNewer(const QString& versionName);
    // The second ":" field of the signalling token; false (and nothing read) when the token has none or the
    // field is empty.
    static bool applicationId(const QString& token, QString* appId);
};
