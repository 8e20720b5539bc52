#pragma once

#include <QString>

// A new devcloud data folder makes its sample pictures and courseware media first, with several ffmpeg
// runs: seconds of CPU for each fixture that starts devcloud in a folder of its own. The build makes
// them once (devcloud_sample_files) in the folder named by TOLVANE_TEST_DEVCLOUD_FILES, which CTest
// sets for every suite; a fixture copies them into its new data folder before devcloud starts, and
// devcloud finds them made. The files are the same devcloud would make, by the same code.
class DevcloudFilesSeed
{
public:
    // Copies the prepared files into dataDir/files unless that folder exists already. False when
    // nothing was copied (no prepared files, or dataDir has its own); devcloud then makes its own.
    static bool copyInto(const QString& dataDir);
};
