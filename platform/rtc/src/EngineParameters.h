#pragma once

#include "RtcStandInEngine.h"

#include <memory>

class EngineCore;

// The engine-parameter interface: parses what it is given and hands the values to the core.
class EngineParameters final : public agora::rtc::IEngineParameter
{
public:
    explicit EngineParameters(std::shared_ptr<EngineCore> core);

    void release() override;
    int setBool(const char* key, bool value) override;
    int setInt(const char* key, int value) override;
    int setString(const char* key, const char* value) override;
    int setObject(const char* key, const char* value) override;
    int setParameters(const char* parameters) override;
    int getBool(const char* key, bool& value) override;
    int getInt(const char* key, int& value) override;

private:
    ~EngineParameters() = default;

    std::shared_ptr<EngineCore> m_core;
};
