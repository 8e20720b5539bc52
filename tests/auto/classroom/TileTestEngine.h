/*
 * Wraps a FakeMediaEngine: all engine calls except release are forwarded to the public fake
 * member, which records them, and release does nothing. setupRemoteVideo additionally remembers
 * the view for feedUid under viewMutex, and the feeder thread reads it under the same mutex.
 * startFeeding sets the uid and starts that thread, while stopFeeding, also run by the destructor,
 * stops it and joins it. Tests read delivered to learn how many frames reached a view.
 */
#pragma once

#include "AgoraFakes.h"
#include "HYLiveVideoFrame.h"
#include "IHYLiveVideoView.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

// The recording fake engine, plus what a render thread guarantees: each attached view gets frames from a
// thread of its own, handed over under a view lock, so detaching (setting a null view) returns only once
// no frame is being handed to the old view. Only one source (feedUid) is fed.
class TileTestEngine final : public IHYLiveEngine
{
public:
    // The feeder is joined here, before any member is destroyed. Otherwise the thread could go on
    // using this object, and destroying a still-joinable std::thread calls std::terminate.
    ~TileTestEngine() { stopFeeding(); }

    void init() override { fake.init(); }
    void join() override { fake.join(); }
    void leave() override { fake.leave(); }
    bool isLogin() override { return fake.isLogin(); }
    void release() override {}
    void muteLocalAudio(bool mute) override { fake.muteLocalAudio(mute); }
    void muteLocalVideo(bool mute) override { fake.muteLocalVideo(mute); }
    void setupLocalVideo(IHYLiveVideoView* view) override { fake.setupLocalVideo(view); }
    void setupRemoteVideo(IHYLiveVideoView* view, int uid) override
    {
        fake.setupRemoteVideo(view, uid);
        // Only a view for the fed uid is remembered, so startFeeding must come before the view is
        // attached. Taking viewMutex makes a detach wait until an onFrame already in progress on
        // the old view has returned.
        if (uid == feedUid) {
            QMutexLocker lock(&viewMutex);
            fedView = view;
        }
    }
    void muteRemoteAudio(int uid, bool mute) override { fake.muteRemoteAudio(uid, mute); }
    void muteRemoteVideo(int uid, bool mute) override { fake.muteRemoteVideo(uid, mute); }
    void setRecordVolume(int volume) override { fake.setRecordVolume(volume); }
    void setPlayBackVolume(int volume) override { fake.setPlayBackVolume(volume); }
    void setLogPath(const QString& path) override { fake.setLogPath(path); }
    void setVideoProfile(HYLiveVideoProfile profile) override { fake.setVideoProfile(profile); }
    void setInitParams(const HYLiveInitParams& params) override { fake.setInitParams(params); }
    void setJoinParams(const HYLiveJoinParams& params) override { fake.setJoinParams(params); }
    void setCaptureMode(int mode) override { fake.setCaptureMode(mode); }
    bool isInited() override { return fake.isInited(); }
    HYLiveInitParams& getInitParams() override { return fake.getInitParams(); }
    HYLiveJoinParams& getJoinParams() override { return fake.getJoinParams(); }
    IHYLiveDeviceManager* getDeviceManager() override { return fake.getDeviceManager(); }
    IHYLiveAudioMixer* getAudioMixer() override { return fake.getAudioMixer(); }
    IHYLiveMessageEngine* getMessageEngine() override { return fake.getMessageEngine(); }
    HYLiveObject* object() override { return fake.object(); }

    // Feeds small opaque red ARGB frames to the view attached for uid, without pause, until stopped.
    void startFeeding(int uid)
    {
        // Call only while no feeder runs, because assigning to a joinable std::thread terminates
        // the program. Resetting stop lets feeding start again after stopFeeding.
        feedUid = uid;
        stop = false;
        feeder = std::thread([this] {
            while (!stop) {
                // The frame is built before the lock is taken, so the mutex covers only the
                // handoff. The loop never sleeps, and frames are counted only while a view is
                // attached.
                auto frame = redFrame();
                QMutexLocker lock(&viewMutex);
                if (fedView) {
                    fedView->onFrame(frame);
                    ++delivered;
                }
            }
        });
    }
    void stopFeeding()
    {
        stop = true;
        if (feeder.joinable())
            feeder.join();
        // feedUid goes back to its initial value, so later setupRemoteVideo calls record no view.
        feedUid = -2;
    }

    static std::shared_ptr<HYLiveVideoFrame> redFrame()
    {
        auto frame = std::make_shared<HYLiveVideoFrame>();
        frame->width = 32;
        frame->height = 24;
        frame->pixelType = HYLiveVideoFrame::ARGB;
        // One row is 32 pixels of 4 bytes, which makes a 128-byte stride.
        frame->strides = {32 * 4};
        // The buffer is 32 * 24 * 4 = 3072 bytes, filled as 768 32-bit pixels of alpha 0xff and
        // red 0xff.
        auto* data = static_cast<unsigned char*>(malloc(32 * 24 * 4));
        auto* words = reinterpret_cast<quint32*>(data);
        for (int i = 0; i < 32 * 24; ++i)
            words[i] = 0xffff0000u;
        frame->planes = {data};
        return frame;
    }

    FakeMediaEngine fake;
    // Written by the feeder thread and read by the test thread, so it is atomic.
    std::atomic<int> delivered{0};

private:
    std::atomic<int> feedUid{-2};
    std::atomic<bool> stop{false};
    std::thread feeder;
    QMutex viewMutex;
    // Guarded by viewMutex and read only by the feeder while it holds that lock.
    IHYLiveVideoView* fedView = nullptr;
};
