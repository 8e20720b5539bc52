#pragma once

// Device kinds as the program sees them. The media library numbers them differently
// (HYLiveDeviceType: 1 microphone, 2 speaker, 3 camera); KLAgoraVideoManager maps between the two.
enum KLAgoraLiveDeviceType
{
    KLAgoraLiveDeviceSpeaker = 0,  // playback; config.ini "devices/audio"
    KLAgoraLiveDeviceMicphone = 1, // recording; config.ini "devices/micphone"
    KLAgoraLiveDeviceCamera = 2,   // config.ini "devices/camera"
};
