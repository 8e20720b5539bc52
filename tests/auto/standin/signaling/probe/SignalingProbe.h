#pragma once

#include "TestEventLog.h"

#include <memory>

class AgoraAPI;

// One callback of an AgoraAPI as the probe saw it.
using ProbeEvent = TestEvent;

// Records every callback of one AgoraAPI on the main thread, for tests to wait on.
//
// Sets all fourteen callbacks of the instance (do it while the instance is logged out). The
// callbacks hand their events over through a guarded link that this probe cuts in its destructor,
// so an instance may outlive its probe; its callbacks then record nothing.
class SignalingProbe : public TestEventLog
{
    Q_OBJECT

public:
    explicit SignalingProbe(AgoraAPI& api);
    ~SignalingProbe() override;

private:
    struct Link;

    std::shared_ptr<Link> m_link;
};
