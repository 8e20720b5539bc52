#pragma once

#include <QString>

// Version details of the login reply, read by the version check.
struct KLAppVersionInfo
{
    QString externalLink; // where a newer version can be fetched
    QString versionDesc;
    QString versionName;
    int updateStatus = 0;
};
