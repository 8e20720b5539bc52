#pragma once

#include "StageLinkExport.h"

#include <QtGlobal>

#include <functional>

class IHYLiveEngine;

// Hands out the process's live media engine. The program keeps one manager, through instance().
//
// Threads: the main thread only. Ownership: the engine is created on first demand and never freed.
class STAGELINK_EXPORT HYLiveEngineManager
{
public:
    enum HYLiveEngineType : qint32
    {
        HYLiveEngineNone = 0,
        HYLiveEngineAgora = 1, // the media SDK's engine
    };

    // Makes the engine for a kind other than none; null when the kind has no engine. The manager
    // owns what it returns.
    using EngineFactory = std::function<IHYLiveEngine*(HYLiveEngineType)>;

    HYLiveEngineManager();
    ~HYLiveEngineManager();
    HYLiveEngineManager(const HYLiveEngineManager&) = delete;
    HYLiveEngineManager& operator=(const HYLiveEngineManager&) = delete;

    static HYLiveEngineManager& instance()
    {
        static HYLiveEngineManager manager;
        return manager;
    }

    void setLiveEngineType(const HYLiveEngineType& type);
    // Null while the kind is none (even when an engine exists); otherwise the engine, made on the
    // first call.
    IHYLiveEngine* getLiveEngine();

    // Tests replace the engine the manager makes; an empty factory restores the media SDK's
    // engine. Takes effect only while no engine has been made yet.
    void setEngineFactory(EngineFactory factory);

private:
    HYLiveEngineType m_type;
    IHYLiveEngine* m_engine;
    EngineFactory m_factory;
};
