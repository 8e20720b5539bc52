#pragma once

#include <QString>

namespace EngineSuite {

// As package preparation does: unpacks the package at zipPath into folder and copies the program's
// html folder (built beside the suite) over it, replacing what is there.
bool preparePackage(const QString& zipPath, const QString& folder);

} // namespace EngineSuite
