#pragma once

#include "TestEventLog.h"

#include <memory>

class HYLiveImClientObject;
class HYLiveImObject;

// One signal as the recorder saw it ("true"/"false" for bools).
using ImEvent = TestEvent;

// Records the signals of messaging engines and of the signalling client on one timeline.
//
// Signals emitted on the main thread are recorded at once (so a test can tell what came within a
// call); those of other threads are handed over queued through a link that the destructor cuts,
// so the process-wide client may outlive the recorder.
class ImSignalRecorder : public TestEventLog
{
    Q_OBJECT

public:
    ImSignalRecorder();
    ~ImSignalRecorder() override;

    void watch(HYLiveImObject& engine);
    void watch(HYLiveImClientObject& client);

private:
    struct Link;
    // Records the signal's arguments under name.
    template <typename Sender, typename... Args>
    void hook(Sender& sender, void (Sender::*signal)(Args...), const char* name);

    std::shared_ptr<Link> m_link;
};
