/*
 * Maps material and recording states, fractions and byte counts to row texts and bar values,
 * keeping no state, so each result depends only on its arguments.
 */
#include "KLMaterialRowTexts.h"

#include <algorithm>
#include <cmath>

QString KLMaterialRowTexts::courseStatusText(int state)
{
    switch (state) {
    case 0: return QStringLiteral("waiting");
    case 3:
    case 6: return QStringLiteral("failed");
    case 5: return QStringLiteral("complete");
    default: return QStringLiteral("loading");
    }
}

int KLMaterialRowTexts::courseBarValue(int state, float progress, int maximum)
{
    // Failure and completion override progress: state 3 with progress 0.8 still shows 0.
    if (state == 3 || state == 6) {
        return 0;
    }
    if (state == 5) {
        return maximum;
    }
    // For example, maximum 100 with progress 0.456 gives 45.6, shown as 45; progress 1.2 gives
    // 120, capped at 100.
    const float scaled = static_cast<float>(maximum) * progress;
    if (!(scaled > 0.0f)) { // also NaN
        return 0;
    }
    if (scaled >= static_cast<float>(maximum)) {
        return maximum;
    }
    return static_cast<int>(scaled);
}

QString KLMaterialRowTexts::sizeText(qint64 bytes)
{
    // For example, 1572864 bytes is 1.5 MB; times 100 is 150, truncated and divided back to 1.5,
    // printed as "1.5M". Negative byte counts are treated as 0.
    const double megabytes = static_cast<double>(std::max<qint64>(bytes, 0)) / 1048576.0;
    const double truncated = static_cast<double>(static_cast<qint64>(megabytes * 100.0)) / 100.0;
    // 'g' with six significant digits drops trailing zeros, so 300.00 prints as "300".
    return QString::number(static_cast<double>(static_cast<float>(truncated)), 'g', 6) + QLatin1Char('M');
}

QString KLMaterialRowTexts::uploadPercentText(float progress)
{
    const float percent = 100.0f * progress;
    return QStringLiteral("%1%").arg(static_cast<double>(percent), 0, 'f', 2);
}

QString KLMaterialRowTexts::uploadStatusText(int state)
{
    switch (state) {
    case -1: return QStringLiteral("waiting");
    case 0: return QStringLiteral("uploading");
    case 1: return QStringLiteral("complete");
    case 2: return QStringLiteral("failed");
    default: return QString();
    }
}

QString KLMaterialRowTexts::deletePercentText(int deleted, int total)
{
    int percent = 100;
    if (total > 0) {
        // For example, 1 of 3 gives 33.33, rounded to 33; 2 of 3 gives 66.67, rounded to 67. A
        // deleted count above the total is capped at 100.
        const float ratio = static_cast<float>(deleted) / static_cast<float>(total) * 100.0f;
        percent = static_cast<int>(std::lround(std::clamp(ratio, 0.0f, 100.0f)));
    }
    return QStringLiteral("%1 %").arg(percent);
}
