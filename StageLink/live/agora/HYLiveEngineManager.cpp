#include "HYLiveEngineManager.h"

#include "IHYLiveEngine.h"
#include "RtcEngine.h"

HYLiveEngineManager::HYLiveEngineManager() : m_type(HYLiveEngineNone), m_engine(nullptr) {}

// The engine stays: it lives until the process ends, and its media SDK's threads with it.
HYLiveEngineManager::~HYLiveEngineManager() = default;

void HYLiveEngineManager::setLiveEngineType(const HYLiveEngineType& type)
{
    m_type = type;
}

IHYLiveEngine* HYLiveEngineManager::getLiveEngine()
{
    if (m_type == HYLiveEngineNone)
        return nullptr;
    if (m_engine != nullptr)
        return m_engine;
    if (m_factory) {
        m_engine = m_factory(m_type);
        return m_engine;
    }
    if (m_type == HYLiveEngineAgora)
        m_engine = new RtcEngine();
    return m_engine;
}

void HYLiveEngineManager::setEngineFactory(EngineFactory factory)
{
    m_factory = std::move(factory);
}
