/*
 * Drives the media SDK's file playout by setting and reading engine parameters. Each method
 * fetches the parameter interface anew through withParameters, for the length of one call, and
 * returns the SDK's result or a negative error of its own. No state is kept between calls, so the
 * code imposes no order on start, pause, resume and stop. When the interface can't be queried,
 * each call returns kNotInitialized and sends nothing to the SDK.
 */
#include "RtcAudioMixer.h"

#include "RtcEngine.h"
#include "RtcJsonText.h"

#include "RtcStandInEngine.h"

using agora::rtc::IEngineParameter;
using agora::rtc::InterfaceHandle;

namespace {

constexpr int kNotInitialized = -agora::rtc::kErrNotInitialized;
constexpr int kInvalidArgument = -agora::rtc::kErrInvalidArgument;

// Hands the queried interface to call and passes the lambda's result back unchanged; the handle
// lives only as long as this function.
template <class Call> int withParameters(RtcEngine* engine, Call&& call)
{
    InterfaceHandle<IEngineParameter> parameters;
    if (!parameters.queryInterface(engine->rtcEngine(), agora::rtc::kEngineParameterId))
        return kNotInitialized;
    return call(*parameters.get());
}

} // namespace

RtcAudioMixer::RtcAudioMixer(RtcEngine* engine) : m_engine(engine) {}

RtcAudioMixer::~RtcAudioMixer() = default;

void RtcAudioMixer::addjustMixAudioVolume(int volume)
{
    // The publish volume is set only when the playout volume was accepted. The result is dropped,
    // because the method returns nothing.
    withParameters(m_engine, [volume](IEngineParameter& parameters) {
        if (parameters.setInt("che.audio.set_file_as_playout_volume", volume) == 0)
            parameters.setInt("che.audio.set_file_as_playout_publish_volume", volume);
        return 0;
    });
}

int RtcAudioMixer::startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle)
{
    if (filePath == nullptr)
        return kInvalidArgument;
    // Escaped, so that quotes or backslashes in a path can neither break the text nor add members
    // to it; a text too long for the SDK is refused rather than cut.
    QByteArray json;
    // format returns false when the text does not fit. The call then fails with kInvalidArgument,
    // and the SDK is never reached.
    if (!RtcJsonText::format(&json, "{\"filePath\":%s,\"loopback\":%s,\"replace\":%s,\"cycle\":%d}",
                             RtcJsonText::quoted(QByteArray(filePath)).constData(), RtcJsonText::boolean(loopback),
                             RtcJsonText::boolean(replace), cycle))
        return kInvalidArgument;
    return withParameters(m_engine, [&json](IEngineParameter& parameters) {
        return parameters.setObject("che.audio.start_file_as_playout", json.constData());
    });
}

int RtcAudioMixer::stopAudioMixing()
{
    return withParameters(m_engine, [](IEngineParameter& parameters) {
        return parameters.setBool("che.audio.stop_file_as_playout", true);
    });
}

int RtcAudioMixer::pauseAudioMixing()
{
    return withParameters(m_engine, [](IEngineParameter& parameters) {
        return parameters.setBool("che.audio.pause_file_as_playout", true);
    });
}

int RtcAudioMixer::resumeAudioMixing()
{
    return withParameters(m_engine, [](IEngineParameter& parameters) {
        // Resuming writes the same key as pausing, set to false.
        return parameters.setBool("che.audio.pause_file_as_playout", false);
    });
}

int RtcAudioMixer::getAudioMixingDuration()
{
    return withParameters(m_engine, [](IEngineParameter& parameters) {
        int lengthMs = 0;
        const int result = parameters.getInt("che.audio.get_mixing_file_length_ms", lengthMs);
        // A zero result means lengthMs was filled. Any other result is returned as it is, so the
        // caller gets either a length in milliseconds or the SDK's error.
        return result == 0 ? lengthMs : result;
    });
}

int RtcAudioMixer::getAudioMixingCurrentPosition()
{
    return withParameters(m_engine, [](IEngineParameter& parameters) {
        int positionMs = 0;
        const int result = parameters.getInt("che.audio.get_mixing_file_played_ms", positionMs);
        // Same rule as the duration: the position in milliseconds on success, otherwise the SDK's
        // result.
        return result == 0 ? positionMs : result;
    });
}
