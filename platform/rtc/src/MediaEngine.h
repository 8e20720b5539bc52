/*
 * Declares the media hub backed by one engine core, whose ownership it shares. Its private
 * destructor leaves release as the only way to destroy it.
 */
#pragma once

#include "RtcStandInMedia.h"

#include <memory>

class EngineCore;

// The media-engine interface: the frame observer's registration.
class MediaEngine final : public agora::media::IMediaHub
{
public:
    explicit MediaEngine(std::shared_ptr<EngineCore> core);

    void release() override;
    int registerVideoFrameObserver(agora::media::IVideoFrameObserver* observer) override;

private:
    ~MediaEngine() = default;

    std::shared_ptr<EngineCore> m_core;
};
