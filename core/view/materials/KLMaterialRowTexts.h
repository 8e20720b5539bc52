#pragma once

#include <QString>

// The texts and bar values that the materials tab's rows and the cache deletion dialog show, as pure
// functions of what they are given. Any thread.
class KLMaterialRowTexts
{
public:
    // Status text of a material in a preparation state (0 to 6): "waiting", "loading", "failed",
    // "complete"; an unknown state reads "loading".
    static QString courseStatusText(int state);
    // Value of a download bar running from 0 to maximum: maximum times progress truncated toward zero;
    // 0 for a failed material (3, 6), maximum for a complete one (5). Kept within 0..maximum.
    static int courseBarValue(int state, float progress, int maximum);

    // A file size in megabytes truncated to two decimals with "M": 1.5M, 300M, 0M.
    static QString sizeText(qint64 bytes);
    // An upload fraction (0 to 1) as a percentage with two decimals: "50.00%".
    static QString uploadPercentText(float progress);
    // Upload status text of a recording state (-1 waiting, 0 uploading, 1 complete, 2 failed); empty for
    // any other value, which leaves the shown text as it is.
    static QString uploadStatusText(int state);

    // Percentage of a folder deletion, "%1 %", rounded half away from zero and kept within 0 to 100; a
    // deletion with nothing to count (total 0) reads "100 %".
    static QString deletePercentText(int deleted, int total);
};
