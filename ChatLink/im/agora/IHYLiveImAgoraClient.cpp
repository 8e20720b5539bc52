#include "IHYLiveImAgoraClient.h"
