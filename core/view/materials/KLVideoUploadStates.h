#pragma once

// The upload state of one local recording, as its row shows it. Stored as an int in
// KLVideoRecordInfo::state, so a row can be handed any value (unknown ones change nothing there).
enum class KLVideoUploadStates : int
{
    Waiting = -1,  // listed, not tried yet
    Uploading = 0, // an attempt runs
    Complete = 1,  // uploaded and reported (the recording then leaves the list)
    Failed = 2     // the last attempt failed
};
